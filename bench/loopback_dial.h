#pragma once

// A TCP connection to a loopback port as the core's own dialer leaves it:
// Nagle off, non-blocking, wrapped as the core's socket connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "transport/internet/socket_conn.h"

namespace tivane::bench {

inline std::shared_ptr<korrin::common::net::Conn> DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Small flights go out at once, as on the core's dialed sockets.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto c =
      korrin::transport::internet::SocketConn::New(fd, korrin::common::net::SocketAddr::Kind::TCP);
  return c.ok() ? *c : nullptr;
}

}  // namespace tivane::bench
