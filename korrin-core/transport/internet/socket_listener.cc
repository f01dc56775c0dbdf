/*
 * Accepts connections on a listening socket and hands each out as a stream connection. Accept
 * tries accept4 first and waits for readiness only when the queue is empty, so a pending
 * connection costs no wait. TCP options go on the new descriptor before it is wrapped and
 * returned.
 */
#include "transport/internet/socket_listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "transport/internet/socket_conn.h"

namespace korrin::transport::internet {

// raw_ refers to *s_, so s_ must stay declared ahead of it in the class: members are initialised
// in declaration order.
SocketListener::SocketListener(std::unique_ptr<SocketFD> s, net::SocketAddr::Kind kind,
                               net::SocketAddr addr, KeepAlive accepted, clock::Clock& clk)
    : s_(std::move(s)),
      raw_(*s_),
      kind_(kind),
      addr_(std::move(addr)),
      keep_(accepted),
      clock_(clk) {}

Result<std::shared_ptr<SocketListener>> SocketListener::New(int fd, net::SocketAddr::Kind kind,
                                                            KeepAlive accepted,
                                                            clock::Clock& clk) {
  net::SocketAddr addr = LocalSocketAddr(fd, kind);
  auto s = SocketFD::New(fd, clk);
  return std::make_shared<SocketListener>(std::move(s), kind, std::move(addr), accepted,
                                          clk);
}

Result<std::shared_ptr<net::Conn>> SocketListener::Accept() {
  SocketFD::Use use(s_.get());
  if (!use) return net::ErrClosed();
  for (;;) {
    // Tested before every try, so a passed deadline ends the call even while connections are still
    // queued.
    if (error e = s_->Expired(SocketFD::kRead)) return e;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // ask for it.
    int fd =
        ::accept4(s_->fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (kind_ == net::SocketAddr::Kind::TCP) {
        SetNoDelay(fd);
        if (keep_.enable) (void)SetKeepAlive(fd, keep_);
      }
      auto c =
          SocketConn::New(SocketFD::New(fd, clock_), kind_,
                          net::SocketAddrFromSys(kind_, reinterpret_cast<sockaddr*>(&peer), len));
      if (!c.ok()) return c.err();
      return std::shared_ptr<net::Conn>(std::move(c).value());
    }
    int e = errno;
    // A connection that died in the queue is not the listener's failure.
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return SystemError("accept", e);
    if (error w = s_->Wait(SocketFD::kRead, POLLIN)) return w;
  }
}

}  // namespace korrin::transport::internet
