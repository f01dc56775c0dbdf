/*
 * Listens on a loopback port the kernel picks and wraps each accepted connection in a
 * SocketTransport that is handed to the caller.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tivane::platform::tls::testing {

LoopbackListener::LoopbackListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero, so bind chooses a free port and getsockname reads it back into the
  // same struct.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() { close(fd_); }

std::unique_ptr<SocketTransport> LoopbackListener::Accept(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout gives 0 and an error -1; both return null.
  if (poll(&p, 1, timeout_ms) != 1) return nullptr;
  int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<SocketTransport>(c);
}

}  // namespace tivane::platform::tls::testing
