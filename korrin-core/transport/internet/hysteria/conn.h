#pragma once

// The two connections the transport hands out: a proxied stream on one
// bidirectional QUIC stream (the client's first write is preceded by the
// frame type 0x401), and a UDP session on the connection's datagrams, whose
// first four bytes are the session id. The session manager of a connection
// receives its datagrams and routes them by id; on the server a new id makes
// a new session, up to a bound per connection.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/base/result.h"
#include "common/net/conn.h"
#include "common/net/packet_conn.h"
#include "common/protocol/account.h"
#include "platform/quic/connection.h"
#include "platform/sync/sync.h"

namespace korrin::transport::internet::hysteria {

namespace quic = tivane::platform::quic;
namespace net = common::net;
namespace clock = common::clock;

inline constexpr uint8_t kStreamFrameType[2] = {0x44, 0x01};  // 0x401 as a QUIC varint
inline constexpr size_t kSessionQueue = 1024;
// Sessions one authenticated client may hold open at once; datagrams for a
// new id beyond it are dropped until one closes.
inline constexpr size_t kMaxUdpSessions = 1024;

// The account that authenticated a connection; null for the shared secret.
using User = std::shared_ptr<const common::protocol::MemoryUser>;

net::SocketAddr ToSocketAddr(const quic::Address& a);
quic::Address FromSocketAddr(const net::SocketAddr& a);

// A datagram socket of the core (one the final masks wrapped, say) as the
// QUIC loop's path for its packets.
class PacketConnConduit final : public quic::PacketConduit {
 public:
  // With peer, every datagram is taken as the peer's, whatever address the
  // socket names (a stream of datagrams through another outbound has none).
  explicit PacketConnConduit(std::shared_ptr<net::PacketConn> conn,
                             std::optional<quic::Address> peer = {})
      : conn_(std::move(conn)), peer_(peer) {}
  void Send(std::span<const uint8_t> datagram, const quic::Address& to) override;
  quic::Result<size_t> Receive(std::span<uint8_t> out, quic::Address* from) override;
  quic::Address local() const override { return FromSocketAddr(conn_->LocalAddr()); }
  void Close() override { (void)conn_->Close(); }

 private:
  std::shared_ptr<net::PacketConn> conn_;
  std::optional<quic::Address> peer_;
};

// A datagram larger than the connection accepts: the writer may split it.
class DatagramTooLargeError final : public ErrorValue {
 public:
  explicit DatagramTooLargeError(size_t max_payload) : max_payload_(max_payload) {}
  size_t max_payload() const { return max_payload_; }

 protected:
  std::string Text() const override {
    return "datagram too large: at most " + std::to_string(max_payload_);
  }

 private:
  size_t max_payload_;
};
// The largest datagram payload accepted when e is, or wraps, that error; else 0.
size_t DatagramTooLargeLimit(const error& e);

class StreamConn final : public net::Conn {
 public:
  StreamConn(std::shared_ptr<quic::Connection> conn, int64_t stream, bool client, User user);
  ~StreamConn() override;
  io::IOResult Read(std::span<uint8_t> p) override;
  io::IOResult Write(std::span<const uint8_t> p) override;
  error Close() override;
  net::SocketAddr LocalAddr() const override { return local_; }
  net::SocketAddr RemoteAddr() const override { return remote_; }
  error SetDeadline(clock::TimePoint t) override;
  error SetReadDeadline(clock::TimePoint t) override;
  error SetWriteDeadline(clock::TimePoint t) override;
  const User& user() const { return user_; }
  const std::shared_ptr<quic::Connection>& connection() const { return conn_; }

 private:
  std::shared_ptr<quic::Connection> conn_;
  int64_t stream_;
  net::SocketAddr local_, remote_;
  bool client_;
  User user_;
  tivane::platform::sync::Mutex write_mu_, close_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<clock::TimePoint::rep> read_deadline_{0}, write_deadline_{0};
};

class SessionManager;

class UdpSession final : public net::Conn {
 public:
  UdpSession(std::shared_ptr<SessionManager> manager, uint32_t id, User user);
  // One whole datagram, session id included, cut to p's size.
  io::IOResult Read(std::span<uint8_t> p) override;
  // p is a whole datagram whose first four bytes become the session id.
  io::IOResult Write(std::span<const uint8_t> p) override;
  error Close() override;
  net::SocketAddr LocalAddr() const override { return local_; }
  net::SocketAddr RemoteAddr() const override { return remote_; }
  error SetDeadline(clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(clock::TimePoint) override { return nullptr; }
  const User& user() const { return user_; }
  uint32_t id() const { return id_; }
  std::chrono::steady_clock::time_point Time() const;
  void Update();

 private:
  friend class SessionManager;
  std::weak_ptr<SessionManager> manager_;
  uint32_t id_;
  User user_;
  net::SocketAddr local_, remote_;
  mutable tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar cv_;
  std::deque<quic::Bytes> queue_ GUARDED_BY(mu_);
  bool queue_closed_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point time_ GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
};

// The UDP sessions of one QUIC connection. The receive task (and on the
// server the idle sweep) run until the connection ends or Stop.
class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  using AddConn = std::function<void(std::shared_ptr<UdpSession>)>;
  // add_conn set: server side (new ids make sessions); empty: client side.
  static std::shared_ptr<SessionManager> Start(std::shared_ptr<quic::Connection> conn, AddConn add_conn,
                                               std::chrono::seconds idle, User user,
                                               size_t max_sessions = kMaxUdpSessions);
  ~SessionManager();
  // A new client session; "closed" once the connection's datagrams have ended.
  Result<std::shared_ptr<UdpSession>> NewSession();
  void Stop();
  size_t size() const;

 private:
  friend class UdpSession;
  SessionManager() = default;
  void Run();
  void Sweep();
  void Feed(uint32_t id, quic::Bytes datagram);
  void CloseSession(UdpSession& s);

  std::shared_ptr<quic::Connection> conn_;
  AddConn add_conn_;
  std::chrono::seconds idle_{60};
  User user_;
  size_t max_sessions_ = kMaxUdpSessions;
  mutable tivane::platform::sync::SharedMutex mu_;
  std::map<uint32_t, std::shared_ptr<UdpSession>> sessions_ GUARDED_BY(mu_);
  uint32_t next_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
  tivane::platform::sync::Mutex stop_mu_;
  tivane::platform::sync::CondVar stop_cv_;
  bool stopping_ GUARDED_BY(stop_mu_) = false;
  std::thread receiver_, sweeper_;
};

}  // namespace korrin::transport::internet::hysteria
