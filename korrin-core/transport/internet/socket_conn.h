#pragma once

#include <memory>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/net/packet_conn.h"
#include "common/net/socket_addr.h"
#include "transport/internet/raw_conn.h"
#include "transport/internet/socket_fd.h"

namespace korrin::transport::internet {

namespace net = common::net;

// The RawConn of a SocketFD.
class SocketRawConn final : public RawConn {
 public:
  explicit SocketRawConn(SocketFD& s) : s_(s) {}
  error Control(const std::function<void(int fd)>& fn) override;
  error Read(const std::function<bool(int fd)>& fn) override;
  error Write(const std::function<bool(int fd)>& fn) override;
  void ReadDrained() override { s_.SetDrained(); }
  void Rehome() override { s_.Rehome(); }

 private:
  SocketFD& s_;
};

// A connected stream socket (TCP or Unix) as a net::Conn, with blocking
// calls on non-blocking I/O: Read and Write wait in poll for the socket,
// their deadline or Close, whichever comes first (see SocketFD). Read returns
// ErrEOF once the peer has shut its side; Write sends everything or fails,
// and never raises SIGPIPE. The addresses are read once, at construction.
// It offers its descriptor to the buffer readers and writers too, so that a
// copy between sockets reads vectored and writes gathered, not 8 KiB a call.
class SocketConn final : public net::Conn,
                         public net::HalfClosable,
                         public HasRawConn,
                         public net::SyscallConn {
 public:
  // Adopts a connected, non-blocking socket; kind is TCP or Unix. fd is
  // closed on failure.
  static Result<std::shared_ptr<SocketConn>> New(int fd, net::SocketAddr::Kind kind,
                                                 clock::Clock& clk = clock::System());
  // The same for a socket already in a SocketFD (the dialer's, which waited
  // for its connect there).
  static Result<std::shared_ptr<SocketConn>> New(std::unique_ptr<SocketFD> s,
                                                 net::SocketAddr::Kind kind);
  // With the peer's address known already (the one dialled or accepted
  // from), which saves asking the system for it.
  static Result<std::shared_ptr<SocketConn>> New(std::unique_ptr<SocketFD> s,
                                                 net::SocketAddr::Kind kind,
                                                 net::SocketAddr remote);

  io::IOResult Read(std::span<std::uint8_t> p) override;
  // Returns once a byte, the end of the stream or an error is there for the
  // next Read, without reading: a reader that holds no buffer while the peer
  // is quiet. After a short read it only waits; otherwise it looks first.
  // It may return early (the next Read then waits); ErrClosed, ErrDeadline.
  error WaitReadable();
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  error Close() override;
  // Half-closes: the peer reads EOF; reads on this side go on.
  error CloseWrite() override;
  error CloseRead();
  // Closes with a reset (no lingering data, no FIN).
  error Reset() override;
  net::SocketAddr LocalAddr() const override { return local_; }
  net::SocketAddr RemoteAddr() const override { return remote_; }
  error SetDeadline(clock::TimePoint t) override;
  error SetReadDeadline(clock::TimePoint t) override;
  error SetWriteDeadline(clock::TimePoint t) override;
  RawConn& SyscallConn() override { return raw_; }
  RawConn& Raw() override { return raw_; }

  SocketConn(std::unique_ptr<SocketFD> s, net::SocketAddr local, net::SocketAddr remote);

 private:
  error Shutdown(int how);

  std::unique_ptr<SocketFD> s_;
  SocketRawConn raw_;
  const net::SocketAddr local_, remote_;
};

// A datagram socket (UDP) as a net::PacketConn, with the same waiting rules.
class SocketPacketConn final : public net::PacketConn, public HasRawConn {
 public:
  // Adopts a bound, non-blocking datagram socket; fd is closed on failure.
  static Result<std::shared_ptr<SocketPacketConn>> New(int fd,
                                                       clock::Clock& clk = clock::System());

  net::ReadFromResult ReadFrom(std::span<std::uint8_t> p) override;
  io::IOResult WriteTo(std::span<const std::uint8_t> p, const net::SocketAddr& addr) override;
  error Close() override { return s_->Close(); }
  net::SocketAddr LocalAddr() const override { return local_; }
  error SetDeadline(clock::TimePoint t) override;
  error SetReadDeadline(clock::TimePoint t) override;
  error SetWriteDeadline(clock::TimePoint t) override;
  RawConn& SyscallConn() override { return raw_; }

  SocketPacketConn(std::unique_ptr<SocketFD> s, net::SocketAddr local);

 private:
  std::unique_ptr<SocketFD> s_;
  SocketRawConn raw_;
  const net::SocketAddr local_;
};

// getsockname / getpeername as addresses of the given kind; none on failure.
net::SocketAddr LocalSocketAddr(int fd, net::SocketAddr::Kind kind);
net::SocketAddr PeerSocketAddr(int fd, net::SocketAddr::Kind kind);

// A new descriptor: close-on-exec and non-blocking always.
int NewSocket(int family, int type, int protocol);

}  // namespace korrin::transport::internet
