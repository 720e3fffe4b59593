// A publisher's release as the README tells an administrator to serve it: a
// release made by the test release builder lies in a folder served by a
// plain static file server (python3's http.server, which answers each GET
// with 200 and the file as it lies, ignores ranges and knows nothing of this
// launcher), and every launcher.json example of the README, its addresses
// pointed at that server and the test keys in place of the example keys,
// patches a fresh client through the real engine (engine_driver, a child
// process) and, where it names an update_url, stages the published launcher.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundations/config.hpp"
#include "core/foundations/progress.hpp"
#include "core/self_update/staging.hpp"
#include "support/child_process.hpp"
#include "support/object_builder.hpp"
#include "support/release_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_snapshot.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::TempDir;

// Where the README's examples publish, and the folder of the served site
// that stands for it.
constexpr std::string_view kExampleBase = "https://patch.example/qv/";
constexpr std::string_view kSiteFolder = "qv";

// The text of every ```json block of the README, in order.
std::vector<std::string> readme_json_examples() {
  const std::string readme = test::read_file(fs::path(QV_SOURCE_DIR) / "README.md");
  std::vector<std::string> blocks;
  const std::string open = "```json\n";
  for (std::size_t at = readme.find(open); at != std::string::npos; at = readme.find(open, at)) {
    at += open.size();
    const std::size_t end = readme.find("\n```", at);
    if (end == std::string::npos) break;
    blocks.push_back(readme.substr(at, end - at));
    at = end;
  }
  return blocks;
}

// An example address on the served site, or nothing when the example
// publishes somewhere else.
std::optional<std::string> served(const ordered_json& value, const std::string& base) {
  if (!value.is_string()) return std::nullopt;
  const std::string url = value.get<std::string>();
  if (!url.starts_with(kExampleBase)) return std::nullopt;
  return base + url.substr(kExampleBase.size());
}

// The example as a test installation of it: the same form, root and
// addresses (on the served site), the test keys, and loopback HTTP allowed.
ordered_json test_installation(ordered_json doc, const std::string& base, const test::ReleaseKeys& keys) {
  const auto point = [&](ordered_json& value) {
    auto url = served(value, base);
    EXPECT_TRUE(url) << value.dump() << " is not on " << kExampleBase;
    if (url) value = *url;
  };
  if (doc.is_object()) {
    for (const char* name : {"manifest_url", "object_base_url"}) point(doc.at(name));
    if (doc.contains("update_url") && !doc["update_url"].is_null()) point(doc["update_url"]);
    doc["public_key"] = keys.public_key;
    doc["manifest_key"] = keys.manifest_key;
    doc["allow_loopback_http"] = true;
  } else {
    point(doc.at(1));
    point(doc.at(2));
    doc[3] = keys.public_key;
    doc[4] = keys.manifest_key;
    if (doc.size() < 6) doc.push_back(false);  // retain_patch_artifacts as its default
    if (doc.size() < 7) doc.push_back(true);
    doc[6] = true;
  }
  return doc;
}

// python3 -m http.server on 127.0.0.1 with a port of its own, serving
// `folder` and logging its requests into `log`.
class StaticServer {
 public:
  StaticServer(const fs::path& folder, const fs::path& log)
      : child_(test::Child::start({"sh", "-c",
                                   "exec python3 -u -m http.server --bind 127.0.0.1 --directory \"$1\" 0 2>>\"$2\"",
                                   "sh", folder.string(), log.string()})) {
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    const auto line = child_.read_line(std::chrono::seconds(60));
    const std::string_view marker = " port ";
    const std::size_t at = line ? line->find(marker) : std::string::npos;
    if (at == std::string::npos) return;
    const char* digits = line->data() + at + marker.size();
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits, line->data() + line->size(), port);
    if (ec == std::errc() && end != digits && *end == ' ') base_ = fmt::format("http://127.0.0.1:{}/", port);
  }
  ~StaticServer() { child_.kill(SIGTERM); }
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;

  // "http://127.0.0.1:PORT/"; empty when the server did not start.
  const std::string& base() const { return base_; }

 private:
  test::Child child_;
  std::string base_;
};

TEST(Publisher, EveryReadmeConfigurationPatchesAClientFromAPlainStaticServer) {
  ::umask(022);
  TempDir dir;
  const fs::path site = dir / "site";
  const auto keys = test::ReleaseKeys::from_seed(41);
  test::PublishFolder publish(site / kSiteFolder, keys);
  const std::string game = "#!/bin/sh\necho game\n";
  const std::string data = test::noise_bytes((3u << 20) + 123, 9);  // several segments
  const std::string notes = "Release 7: the harbour opens.\n";
  publish.add_file("QVOnline.exe", test::bytes_source(game));
  publish.add_file("data/world.pak", test::bytes_source(data));
  publish.add_file("data/notes.txt", test::bytes_source(notes));
  publish.manifest().release = 7;
  publish.write_manifest();
  const std::string new_launcher = "a newer launcher\n" + test::noise_bytes(70000, 3);
  publish.write_launcher_update(5, test::bytes_source(new_launcher));
  const test::TreeSnapshot release = {{"QVOnline.exe", test::snapshot_file_entry(0755, game)},
                                      {"data/world.pak", test::snapshot_file_entry(0644, data)},
                                      {"data/notes.txt", test::snapshot_file_entry(0644, notes)}};

  const fs::path log = dir / "requests.log";
  StaticServer server(site, log);
  ASSERT_FALSE(server.base().empty()) << "python3 -m http.server did not start (scripts/setup installs python3)";
  const std::string base = server.base() + std::string(kSiteFolder) + "/";

  const auto examples = readme_json_examples();
  int configurations = 0;
  int staged = 0;
  for (std::size_t i = 0; i < examples.size(); ++i) {
    SCOPED_TRACE(fmt::format("README example {}:\n{}", i + 1, examples[i]));
    const ordered_json example = ordered_json::parse(examples[i], nullptr, false);
    // Other JSON the README may show (a record, a report, a fragment) is not a
    // configuration.
    const bool configuration = (example.is_object() && example.contains("manifest_url")) ||
                               (example.is_array() && example.size() >= 5 && example[1].is_string());
    if (!configuration) continue;
    ++configurations;
    const fs::path client = dir / fmt::format("client-{}", i + 1);
    fs::create_directories(client);
    test::write_file(client / "launcher.json", test_installation(example, base, keys).dump(2));

    const auto patched = test::run_child({QV_ENGINE_DRIVER, (client / "launcher.json").string(), "check-and-apply"});
    EXPECT_EQ(patched.exit_code, 0) << patched.output;
    EXPECT_NE(patched.output.find("release 7 applied"), std::string::npos) << patched.output;
    EXPECT_EQ(test::snapshot_tree(client, {.skip = {".launcher", "launcher.json"}}), release);

    if (!example.is_object() || !example.contains("update_url")) continue;
    auto config = load_config(client / "launcher.json");
    ASSERT_TRUE(config) << config.error().to_string();
    auto outcome = stage_launcher_update(*config, CancelFlag(), LineSink::discard(), 4);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_EQ(outcome->kind, SelfUpdateOutcome::Kind::Staged);
    EXPECT_EQ(test::read_file(outcome->transaction_dir / "Launcher.new.exe"), new_launcher);
    ++staged;
  }
  // The README shows the object form, the array form and the publisher's
  // configuration; the two objects name an update_url.
  EXPECT_EQ(configurations, 3);
  EXPECT_EQ(staged, 2);

  // Plain answers only: every request the server saw was a GET it answered
  // with 200, each fetched once: per client the manifest and its three
  // objects, per staging the launcher-update record and its object.
  const std::string requests = test::read_file(log);
  std::istringstream lines(requests);
  int gets = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"GET ") == std::string::npos) continue;
    EXPECT_NE(line.find(" HTTP/1.1\" 200 "), std::string::npos) << line;
    ++gets;
  }
  EXPECT_EQ(gets, configurations * 4 + staged * 2) << requests;
}

}  // namespace
}  // namespace qv
