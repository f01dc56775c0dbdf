#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "common/net/conn.h"
#include "common/net/packet_conn.h"
#include "common/net/raw_conn.h"
#include "platform/sync/mutex.h"

namespace korrin::testutil {

// Test-only socket connection over a connected non-blocking descriptor, until
// the real socket connections take its place in tests. Waits are poll() on
// the socket and an eventfd; Close writes the eventfd, which wakes every
// waiter, and the descriptor is closed by whoever leaves it last, so its
// number is never freed (and reused) under a thread still inside a call.
// Deadlines are read when a wait begins.
class SocketConn : public common::net::Conn, public common::net::SyscallConn {
 public:
  // Takes ownership of fd, a connected socket; kind names its network.
  SocketConn(int fd, common::net::SocketAddr::Kind kind);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;
  int fd() const { return fd_; }

  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  error Close() override;
  common::net::SocketAddr LocalAddr() const override;
  common::net::SocketAddr RemoteAddr() const override;
  error SetDeadline(common::clock::TimePoint t) override;
  error SetReadDeadline(common::clock::TimePoint t) override;
  error SetWriteDeadline(common::clock::TimePoint t) override;
  common::net::RawConn& Raw() override { return raw_; }

  // Calls inside the descriptor right now; tests wait for a reader with it.
  int Inside();
  // The descriptor number while it is open, -1 after it was closed.
  int FdForTest();

 protected:
  class RawAccess final : public common::net::RawConn {
   public:
    explicit RawAccess(SocketConn& c) : c_(c) {}
    error Control(const std::function<void(int)>& f) override;
    error Read(const std::function<bool(int)>& f) override;
    error Write(const std::function<bool(int)>& f) override;

   private:
    SocketConn& c_;
  };

  bool Enter();
  void Leave();
  // Until fd is ready for events, Close or the deadline (ns of the steady
  // clock, 0 for none).
  error WaitFor(short events, std::int64_t deadline_ns);
  error RunWaiting(const std::function<bool(int)>& f, short events,
                   const std::atomic<std::int64_t>& deadline);

  tivane::platform::sync::Mutex mu_;
  // Closed and set to -1 under mu_ once closed_ is set and nobody is inside;
  // stable for every thread inside.
  int fd_;
  int wake_;             // eventfd, readable from Close on
  int inside_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<std::int64_t> read_deadline_{0};
  std::atomic<std::int64_t> write_deadline_{0};
  common::net::SocketAddr::Kind kind_;
  common::net::SocketAddr local_, remote_;
  RawAccess raw_{*this};
};

// A connected UDP socket, also usable as a datagram socket.
class UdpSocketConn final : public SocketConn, public common::net::PacketConn {
 public:
  explicit UdpSocketConn(int fd) : SocketConn(fd, common::net::SocketAddr::Kind::UDP) {}

  common::net::ReadFromResult ReadFrom(std::span<std::uint8_t> p) override;
  io::IOResult WriteTo(std::span<const std::uint8_t> p,
                       const common::net::SocketAddr& addr) override;
  error Close() override { return SocketConn::Close(); }
  common::net::SocketAddr LocalAddr() const override { return SocketConn::LocalAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return SocketConn::SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override {
    return SocketConn::SetReadDeadline(t);
  }
  error SetWriteDeadline(common::clock::TimePoint t) override {
    return SocketConn::SetWriteDeadline(t);
  }
};

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  std::uint16_t port() const { return port_; }
  // The next connection, as a blocking descriptor; -1 on failure.
  int AcceptFd();

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A blocking descriptor connected to 127.0.0.1:port over TCP; -1 on failure.
int ConnectTcpFd(std::uint16_t port);

// Two ends of one loopback TCP connection.
std::pair<std::shared_ptr<SocketConn>, std::shared_ptr<SocketConn>> TcpPair();
// Two connected UDP sockets on loopback.
std::pair<std::shared_ptr<UdpSocketConn>, std::shared_ptr<UdpSocketConn>> UdpPair();

// Entries of /proc/self/fd.
int CountOpenFds();
// Waits (up to 10 s) until fd has at least n bytes queued for reading.
bool WaitQueued(int fd, int n);

}  // namespace korrin::testutil
