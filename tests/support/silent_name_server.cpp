/*
 * Checks the address and binds the silent socket before touching any mount. It then writes the two
 * configuration files to scratch and bind-mounts each over its /etc counterpart, stopping at the
 * first step the machine refuses.
 */
#include "support/silent_name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace qv::test {

namespace fs = std::filesystem;

std::optional<std::string> silence_name_servers(const fs::path& scratch, const std::string& address,
                                                std::vector<ScopedMount>& mounts) {
  sockaddr_in server_address{};
  server_address.sin_family = AF_INET;
  server_address.sin_port = htons(53);
  // inet_pton returns 1 only for a well-formed IPv4 address; 0 and -1 both end here.
  if (::inet_pton(AF_INET, address.c_str(), &server_address.sin_addr) != 1) {
    return fmt::format("not an IPv4 address: {}", address);
  }
  // Left open: queries queue up and nobody answers them.
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (server < 0 || ::bind(server, reinterpret_cast<const sockaddr*>(&server_address), sizeof server_address) != 0) {
    return fmt::format("cannot listen as a name server on {}: {}", address, std::strerror(errno));
  }
  // The mounts below go into a private namespace, so the rest of the machine keeps its own /etc
  // files.
  if (auto why = enter_private_mount_namespace()) return why;
  const fs::path resolv =
      write_file(scratch / "resolv.conf", fmt::format("nameserver {}\noptions timeout:30 attempts:5\n", address));
  const fs::path nsswitch = write_file(scratch / "nsswitch.conf", "hosts: files dns\n");
  for (const auto& [file, target] : {std::pair{resolv, "/etc/resolv.conf"}, std::pair{nsswitch, "/etc/nsswitch.conf"}}) {
    mounts.push_back(ScopedMount::bind(file, target));
    // A failed mount stays at the back of mounts with its error, and the mounts made before it
    // stay in place.
    if (!mounts.back()) return mounts.back().error();
  }
  return std::nullopt;
}

}  // namespace qv::test
