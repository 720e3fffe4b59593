// Counting the threads of this process, and making a child process that can
// start no thread at all, for tests of the work that must then run on the
// calling thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qv::test {

// The number of threads of this process.
std::size_t thread_count();
// The number of threads of this process once those about to end have ended:
// waits up to 10 seconds for it to come down to `expected`. A thread that
// was joined can stay listed for a moment while the kernel finishes its
// exit; one that still runs stays, and the count shows it.
std::size_t settled_thread_count(std::size_t expected);

// For a child process only: lowers its limit on processes to 0 and, where it
// runs as root (which the limit does not bind), makes it the unprivileged
// user 65534 for good. Returns why not where the machine refuses a step or a
// thread still starts afterwards; nothing once no thread can start. Whatever
// the child must reach afterwards has to be open to every user.
std::optional<std::string> forbid_new_threads();

}  // namespace qv::test
