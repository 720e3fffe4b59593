/*
 * Sets up a client fixture together with a loopback HTTP server, and reads back two kinds of
 * state: what the client left on disk (its error log and transaction folders) and what the server
 * was asked for.
 */
#include "support/served_client.hpp"

#include <stdexcept>

namespace qv::test {

namespace fs = std::filesystem;

// Members are built in declaration order, so dir exists before client takes its path.
ServedClient::ServedClient() : client(dir.path()) {}

namespace {

const fs::path& made(const fs::path& folder) {
  // create_directories returns false when the folder is already there, and that case becomes an
  // exception, so the client always starts in a folder of its own.
  if (!fs::create_directories(folder)) throw std::runtime_error("exists already: " + folder.string());
  return folder;
}

}  // namespace

ServedClient::ServedClient(const fs::path& base) : client(made(base)) {}

ClientConfig ServedClient::config(bool retain) const {
  ClientConfig config = client.config(retain);
  config.manifest_url = server.url("/manifest.qvm");
  config.object_base_url = server.url("/");
  return config;
}

void ServedClient::serve(const PublishedRelease& release) { server.serve_folder(release.dir); }

std::string ServedClient::log() const {
  const fs::path path = client.root() / ".launcher/state/errors.txt";
  return fs::exists(path) ? read_file(path) : std::string();
}

std::vector<fs::path> ServedClient::transactions() const {
  std::vector<fs::path> found;
  const fs::path folder = client.root() / ".launcher/transactions";
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

std::size_t ServedClient::object_requests() const {
  std::size_t n = 0;
  // A bool adds as 0 or 1, so this counts the targets under /objects/.
  for (const auto& request : server.requests()) n += request.target.starts_with("/objects/");
  return n;
}

}  // namespace qv::test
