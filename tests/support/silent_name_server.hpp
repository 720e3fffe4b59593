// Name look-ups that never answer, for a child process: the only name server
// it knows is a socket of its own that reads nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/mount_namespace.hpp"

namespace qv::test {

// For a child process only: listens on `address` (an IPv4 address of this
// machine, port 53) with a socket that stays open and never reads, then, in
// a private mount namespace, makes it the only name server, asked with the
// longest waits the resolver allows, and host names looked up in the hosts
// file and by that server alone. The files for it are written to `scratch`;
// the mounts that put them in place are added to `mounts` and must outlive
// the look-ups. Returns why not, where the machine refuses a step.
std::optional<std::string> silence_name_servers(const std::filesystem::path& scratch, const std::string& address,
                                                std::vector<ScopedMount>& mounts);

}  // namespace qv::test
