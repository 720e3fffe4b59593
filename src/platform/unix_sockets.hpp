// The connected and listening Unix sockets of this network namespace as the
// kernel's socket diagnostics report them: which socket is connected to which,
// and the address each end is bound to. A server's end of an accepted
// connection carries the address of the socket it listens on, so the
// connections of one server can be told by that address.
//
// The server's end of a connection lives in the namespace of the client that
// connected, not in the server's: from a namespace other than the server's,
// only the connections made from there are seen, and the listening socket is
// not.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace qv::platform {

struct UnixSocketLink {
  std::uint64_t inode = 0;  // as /proc/<pid>/fd shows it ("socket:[inode]")
  std::uint64_t peer = 0;   // the socket at the other end; 0 for a listening one
  bool listening = false;
  // The bound address: a path, or an abstract name beginning with a NUL byte;
  // empty when the socket is not bound.
  std::string name;
};

// Every Unix socket of this network namespace that is connected to another or
// listens for connections. Fails with the operating-system error (where the
// kernel has no socket diagnostics for Unix sockets, for instance). Any
// thread.
Result<std::vector<UnixSocketLink>> list_unix_socket_links();

// Reads one buffer of the kernel's reply to that dump, adding the connected
// and listening sockets it describes to `links`. Returns true once the reply
// says the dump is complete, false when more is to come. Fails with EPROTO
// for a reply that does not parse, and with the error number the reply
// carries when it reports one (EPROTO when that is not a valid error number).
Result<bool> read_unix_diag_reply(std::span<const char> reply, std::vector<UnixSocketLink>& links);

}  // namespace qv::platform
