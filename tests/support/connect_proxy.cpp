/*
 * Tunnels each accepted client to a port on 127.0.0.1. The acceptor hands every connection to
 * serve on its own threads. serve reads the CONNECT head, opens the loopback connection, and
 * answers 200 or 502. It then copies bytes both ways until either side closes or the acceptor
 * stops. tunnels_ counts only the tunnels that were established.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace qv::test {

ConnectProxy::ConnectProxy() : acceptor_([this](int client) { serve(client); }) {}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void ConnectProxy::serve(int client) {
  std::string head;
  char buffer[16384];
  // Reading stops at the blank line that ends the head, at 8192 bytes, or when the peer closes or
  // errors; sscanf then works on whatever arrived.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // "CONNECT {host}:PORT HTTP/1.1": whatever the host is called, the tunnel
  // leads to that port on this machine, where every test server listens.
  unsigned port = 0;
  int upstream = -1;
  char host[256] = {};
  // The host is read up to a colon or blank and then ignored, e.g. "CONNECT files.test:8443
  // HTTP/1.1" gives port 8443.
  const bool asked = std::sscanf(head.c_str(), "CONNECT %255[^: ]:%u ", host, &port) == 2;
  if (asked && port > 0 && port < 65536) {
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(upstream);
      upstream = -1;
    }
  }
  if (upstream < 0) {
    // 47 is the length of this reply without its terminating zero.
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 47);
    ::close(client);
    return;
  }
  ++tunnels_;
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  send_all(client, ok, sizeof ok - 1);
  // Bytes after the CONNECT head belong to the tunnel.
  const std::size_t end = head.find("\r\n\r\n") + 4;
  // For example, a 40-byte head followed by 10 bytes in the same reads gives end 40, and those 10
  // bytes go upstream first.
  if (end < head.size()) send_all(upstream, head.data() + end, head.size() - end);
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  while (!acceptor_.stopping()) {
    // The 100 ms timeout makes the loop check stopping() again at least ten times a second, even
    // when both sides are idle.
    if (::poll(fds, 2, 100) < 0) break;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // fds[1 - i] is the other side. End of stream, a receive error or a failed send on either
      // side closes both sockets.
      if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) closed = true;
    }
    if (closed) break;
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace qv::test
