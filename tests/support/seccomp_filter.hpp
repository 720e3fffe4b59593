// A seccomp filter that answers one system call with an error, as the filters
// of some sandboxes do, for children that test how the system copes there.
#pragma once

#include <optional>
#include <string>

namespace qv::test {

// Installs, for every thread of the calling process and everything it starts
// later, a filter that answers the system call `number` with the error
// `error` and lets every other call through. It cannot be taken back: call it
// in a child. Returns why not, when the system refuses the filter.
//
// The process first gives up gaining privileges through the programs it
// executes (no_new_privs), which lets an unprivileged process install a
// filter; with `no_new_privs` false it keeps them, as a container runtime
// that installs the filter with the capability to (CAP_SYS_ADMIN) does.
std::optional<std::string> refuse_system_call(long number, int error, bool no_new_privs = true);

}  // namespace qv::test
