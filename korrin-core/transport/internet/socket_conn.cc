/*
 * Wraps socket descriptors as blocking-style stream and datagram connections. Each operation that
 * touches the descriptor first enters the shared SocketFD through a Use, then repeats a
 * non-blocking system call: a result or a real error returns, "would block" leads to SocketFD's
 * Wait, and the deadline is checked before each try. Stream reads, raw reads and WaitReadable
 * share a drained hint, set after a short read and cleared by the next one to look, which lets
 * that call wait before it tries. Closing and deadlines go to the SocketFD, which wakes the calls
 * that are waiting.
 */
#include "transport/internet/socket_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korrin::transport::internet {

namespace {

bool Again(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// A failed call gives an empty address rather than an error, so a socket that has no peer still
// yields a usable object.
net::SocketAddr SysAddr(int fd, net::SocketAddr::Kind kind, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  int rc = peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len);
  if (rc != 0) return {};
  return net::SocketAddrFromSys(kind, sa, len);
}

}  // namespace

net::SocketAddr LocalSocketAddr(int fd, net::SocketAddr::Kind kind) {
  return SysAddr(fd, kind, false);
}
net::SocketAddr PeerSocketAddr(int fd, net::SocketAddr::Kind kind) {
  return SysAddr(fd, kind, true);
}

int NewSocket(int family, int type, int protocol) {
  // Both flags go into the socket call itself, so there is no moment when another thread's fork
  // and exec could inherit the descriptor.
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

// The Use is held while fn runs, so a Close on another thread cannot release the descriptor under
// it.
error SocketRawConn::Control(const std::function<void(int fd)>& fn) {
  SocketFD::Use use(&s_);
  if (!use) return net::ErrClosed();
  fn(s_.fd());
  return nullptr;
}

// fn returns false to say the socket was not ready, which leads to a wait and another call. When
// the drained hint was set, the first turn skips fn and goes straight to the wait.
error SocketRawConn::Read(const std::function<bool(int fd)>& fn) {
  SocketFD::Use use(&s_);
  if (!use) return net::ErrClosed();
  bool wait = s_.TakeDrained();
  for (;;) {
    if (error e = s_.Expired(SocketFD::kRead)) return e;
    if (!wait && fn(s_.fd())) return nullptr;
    wait = false;
    if (error e = s_.Wait(SocketFD::kRead, POLLIN)) return e;
  }
}

// Writing has no drained hint, so fn is tried before any wait.
error SocketRawConn::Write(const std::function<bool(int fd)>& fn) {
  SocketFD::Use use(&s_);
  if (!use) return net::ErrClosed();
  for (;;) {
    if (error e = s_.Expired(SocketFD::kWrite)) return e;
    if (fn(s_.fd())) return nullptr;
    if (error e = s_.Wait(SocketFD::kWrite, POLLOUT)) return e;
  }
}

// raw_ keeps a reference into *s_, so s_ must stay declared before raw_ in the class: members are
// initialised in that order.
SocketConn::SocketConn(std::unique_ptr<SocketFD> s, net::SocketAddr local, net::SocketAddr remote)
    : s_(std::move(s)), raw_(*s_), local_(std::move(local)), remote_(std::move(remote)) {}

Result<std::shared_ptr<SocketConn>> SocketConn::New(int fd, net::SocketAddr::Kind kind,
                                                    clock::Clock& clk) {
  return New(SocketFD::New(fd, clk), kind);
}

Result<std::shared_ptr<SocketConn>> SocketConn::New(std::unique_ptr<SocketFD> s,
                                                    net::SocketAddr::Kind kind) {
  // The address is read before s is moved from on the next line.
  net::SocketAddr remote = PeerSocketAddr(s->fd(), kind);
  return New(std::move(s), kind, std::move(remote));
}

Result<std::shared_ptr<SocketConn>> SocketConn::New(std::unique_ptr<SocketFD> s,
                                                    net::SocketAddr::Kind kind,
                                                    net::SocketAddr remote) {
  net::SocketAddr local = LocalSocketAddr(s->fd(), kind);
  return std::make_shared<SocketConn>(std::move(s), std::move(local), std::move(remote));
}

io::IOResult SocketConn::Read(std::span<std::uint8_t> p) {
  SocketFD::Use use(s_.get());
  if (!use) return {0, net::ErrClosed()};
  // After a short read the socket is empty: wait first.
  if (s_->TakeDrained() && !p.empty()) {
    if (error e = s_->Expired(SocketFD::kRead)) return {0, e};
    if (error e = s_->Wait(SocketFD::kRead, POLLIN)) return {0, e};
  }
  for (;;) {
    if (error e = s_->Expired(SocketFD::kRead)) return {0, e};
    ssize_t n = ::recv(s_->fd(), p.data(), p.size(), 0);
    if (n > 0) {
      // Asked for 4096 bytes and given 1000, the read has emptied the socket, so the next one
      // waits first. A full buffer proves nothing, and the hint stays unset.
      if (static_cast<std::size_t>(n) < p.size()) s_->SetDrained();
      return {static_cast<std::size_t>(n), nullptr};
    }
    // recv also returns 0 for an empty buffer, which must not be taken for the end of the stream.
    if (n == 0) return {0, p.empty() ? nullptr : io::ErrEOF()};
    if (errno == EINTR) continue;
    if (!Again(errno)) return {0, SystemError("read", errno)};
    if (error e = s_->Wait(SocketFD::kRead, POLLIN)) return {0, e};
  }
}

error SocketConn::WaitReadable() {
  {
    SocketFD::Use use(s_.get());
    if (!use) return net::ErrClosed();
    if (s_->TakeDrained()) {
      if (error e = s_->Expired(SocketFD::kRead)) return e;
      return s_->Wait(SocketFD::kRead, POLLIN);
    }
  }
  return raw_.Read([](int fd) {
    std::uint8_t b;
    // MSG_PEEK leaves the byte queued for the next Read. End of stream (0) and real errors count
    // as readable, so that Read reports them; an interrupted call counts as not ready and goes on
    // to the wait.
    return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 ||
           (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  });
}

io::IOResult SocketConn::Write(std::span<const std::uint8_t> p) {
  SocketFD::Use use(s_.get());
  if (!use) return {0, net::ErrClosed()};
  std::size_t done = 0;
  while (done < p.size()) {
    if (error e = s_->Expired(SocketFD::kWrite)) return {done, e};
    ssize_t n = ::send(s_->fd(), p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      // The stream may take only part: if 6000 of 10000 bytes go, the next turn sends 4000 from
      // offset 6000. On failure, done tells the caller how much was already handed over.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (!Again(errno)) return {done, SystemError("write", errno)};
    if (error e = s_->Wait(SocketFD::kWrite, POLLOUT)) return {done, e};
  }
  return {done, nullptr};
}

error SocketConn::Close() { return s_->Close(); }

error SocketConn::Shutdown(int how) {
  SocketFD::Use use(s_.get());
  if (!use) return net::ErrClosed();
  if (::shutdown(s_->fd(), how) != 0) return SystemError("shutdown", errno);
  return nullptr;
}

error SocketConn::CloseWrite() { return Shutdown(SHUT_WR); }
error SocketConn::CloseRead() { return Shutdown(SHUT_RD); }

error SocketConn::Reset() {
  {
    SocketFD::Use use(s_.get());
    if (!use) return net::ErrClosed();
    // Linger on with a zero timeout makes closing a TCP socket drop unsent data and send a reset.
    // The option must be set before Close, and if setting it fails the socket is closed all the
    // same.
    const ::linger l{1, 0};
    (void)::setsockopt(s_->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  return s_->Close();
}

error SocketConn::SetDeadline(clock::TimePoint t) {
  // The read side is set first; if that fails, the write deadline is left as it was.
  if (error e = s_->SetDeadline(SocketFD::kRead, t)) return e;
  return s_->SetDeadline(SocketFD::kWrite, t);
}
error SocketConn::SetReadDeadline(clock::TimePoint t) { return s_->SetDeadline(SocketFD::kRead, t); }
error SocketConn::SetWriteDeadline(clock::TimePoint t) {
  return s_->SetDeadline(SocketFD::kWrite, t);
}

SocketPacketConn::SocketPacketConn(std::unique_ptr<SocketFD> s, net::SocketAddr local)
    : s_(std::move(s)), raw_(*s_), local_(std::move(local)) {}

Result<std::shared_ptr<SocketPacketConn>> SocketPacketConn::New(int fd, clock::Clock& clk) {
  net::SocketAddr local = LocalSocketAddr(fd, net::SocketAddr::Kind::UDP);
  auto s = SocketFD::New(fd, clk);
  return std::make_shared<SocketPacketConn>(std::move(s), std::move(local));
}

net::ReadFromResult SocketPacketConn::ReadFrom(std::span<std::uint8_t> p) {
  SocketFD::Use use(s_.get());
  if (!use) return {0, {}, net::ErrClosed()};
  for (;;) {
    if (error e = s_->Expired(SocketFD::kRead)) return {0, {}, e};
    sockaddr_storage ss{};
    // recvfrom overwrites len with the size of the sender's address, so it is set afresh on each
    // turn.
    socklen_t len = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    ssize_t n = ::recvfrom(s_->fd(), p.data(), p.size(), 0, sa, &len);
    // Zero is a valid empty datagram here, not an end of stream. No drained hint is set either,
    // since a short datagram says nothing about others queued behind it.
    if (n >= 0) {
      return {static_cast<std::size_t>(n),
              net::SocketAddrFromSys(net::SocketAddr::Kind::UDP, sa, len), nullptr};
    }
    if (errno == EINTR) continue;
    if (!Again(errno)) return {0, {}, SystemError("read", errno)};
    if (error e = s_->Wait(SocketFD::kRead, POLLIN)) return {0, {}, e};
  }
}

io::IOResult SocketPacketConn::WriteTo(std::span<const std::uint8_t> p,
                                       const net::SocketAddr& addr) {
  SocketFD::Use use(s_.get());
  if (!use) return {0, net::ErrClosed()};
  for (;;) {
    if (error e = s_->Expired(SocketFD::kWrite)) return {0, e};
    ssize_t n =
        ::sendto(s_->fd(), p.data(), p.size(), MSG_NOSIGNAL, addr.sockaddr_ptr(), addr.sockaddr_len());
    // A datagram is sent whole or not at all, so there is no remainder to loop over as in the
    // stream's Write.
    if (n >= 0) return {static_cast<std::size_t>(n), nullptr};
    if (errno == EINTR) continue;
    if (!Again(errno)) return {0, SystemError("write", errno)};
    if (error e = s_->Wait(SocketFD::kWrite, POLLOUT)) return {0, e};
  }
}

error SocketPacketConn::SetDeadline(clock::TimePoint t) {
  if (error e = s_->SetDeadline(SocketFD::kRead, t)) return e;
  return s_->SetDeadline(SocketFD::kWrite, t);
}
error SocketPacketConn::SetReadDeadline(clock::TimePoint t) {
  return s_->SetDeadline(SocketFD::kRead, t);
}
error SocketPacketConn::SetWriteDeadline(clock::TimePoint t) {
  return s_->SetDeadline(SocketFD::kWrite, t);
}

}  // namespace korrin::transport::internet
