// Giving up root in a child process, for tests of what a player without
// privileges meets (files they cannot read, filters they cannot lift).
#pragma once

#include <optional>
#include <string>

namespace qv::test {

// For a child process only, run as root: becomes the user and group 65534
// for good, without supplementary groups. Returns why not where the system
// refuses a step (as it does to a process that is not root). Whatever the
// child must reach afterwards has to be open to every user.
std::optional<std::string> become_unprivileged_user();

}  // namespace qv::test
