#include "platform/unix_sockets.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

// A listening socket at `name` (a path, or an abstract name with its leading
// NUL) and one connection to it, accepted; every descriptor closed at the end.
class Connection {
 public:
  explicit Connection(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    client_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = listener_ >= 0 && client_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          ::listen(listener_, 1) == 0 && ::connect(client_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    if (ok_) server_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ok_ = ok_ && server_ >= 0;
  }
  ~Connection() {
    for (const int fd : {server_, client_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return ok_; }

 private:
  int listener_ = -1;
  int client_ = -1;
  int server_ = -1;
  bool ok_ = false;
};

// The server's end of a connection and the listening socket carry the address
// exactly as it was bound, for a path (which the kernel keeps with its
// terminating NUL) and for an abstract name alike, so the two spellings of one
// server compare.
TEST(UnixSockets, TheServersEndCarriesTheBoundAddressAsItWasBound) {
  test::TempDir dir;
  const std::string path = (dir.path() / "server").string();
  const std::string abstract = std::string(1, '\0') + path;
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name.front() == '\0' ? "abstract" : "path");
    const Connection connection(name);
    ASSERT_TRUE(connection.ok());
    const auto links = list_unix_socket_links();
    if (!links) GTEST_SKIP() << "no socket diagnostics here: " << links.error().to_string();
    int connected = 0;
    int listening = 0;
    for (const auto& link : *links) {
      if (link.name != name) continue;
      connected += link.peer != 0 ? 1 : 0;
      listening += link.listening ? 1 : 0;
    }
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(listening, 1);
  }
}

// A reply that reports an error carries a negated error number; a hostile or
// broken one may carry any integer, INT_MIN included, which has no positive
// counterpart.
TEST(UnixSockets, ErrorRepliesGiveTheirNumberOrEproto) {
  struct Case {
    int carried;
    int expected;
  };
  for (const Case& c : {Case{-EACCES, EACCES}, Case{INT_MIN, EPROTO}, Case{0, EPROTO}, Case{7, EPROTO},
                        Case{-100000, EPROTO}}) {
    SCOPED_TRACE(c.carried);
    struct {
      nlmsghdr header;
      nlmsgerr error;
    } reply{};
    reply.header.nlmsg_len = sizeof reply;
    reply.header.nlmsg_type = NLMSG_ERROR;
    reply.error.error = c.carried;
    std::vector<UnixSocketLink> links;
    const auto read = read_unix_diag_reply(std::span(reinterpret_cast<const char*>(&reply), sizeof reply), links);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().os_code(), c.expected);
  }
}

}  // namespace
}  // namespace qv::platform
