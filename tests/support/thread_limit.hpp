// Making a child process that can start no thread at all, for tests of the
// work that must then run on the calling thread.
#pragma once

#include <optional>
#include <string>

namespace qv::test {

// For a child process only: lowers its limit on processes to 0 and, where it
// runs as root (which the limit does not bind), makes it the unprivileged
// user 65534 for good. Returns why not where the machine refuses a step or a
// thread still starts afterwards; nothing once no thread can start. Whatever
// the child must reach afterwards has to be open to every user.
std::optional<std::string> forbid_new_threads();

}  // namespace qv::test
