#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "platform/sync/sync.h"
#include "transport/internet/tls/net_transport.h"
#include "transport/internet/tls/tls_config.h"

namespace korrin::transport::internet::tls {

// A plain TLS connection (OpenSSL's libssl) over a core connection, client
// or server, verified as the configuration says. libssl runs over memory
// buffers under one lock; socket reads and writes happen outside it, writes
// in the order libssl produced them. Threads: as net::Conn (one reader, one
// writer, a closer). The first Read or Write runs the handshake if none ran.
class Conn final : public common::net::Conn, public common::net::HalfClosable {
 public:
  enum class Side { kClient, kServer };
  Conn(Side side, std::shared_ptr<common::net::Conn> conn, SSL_CTX* ctx, SSL* ssl,
       std::shared_ptr<const TLSConfig> config, common::clock::Clock& clk);
  ~Conn() override;

  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  error WriteMultiBuffer(common::buf::MultiBuffer mb);
  error Close() override;
  // close_notify (also when Close is to send none), then the socket's own
  // half close: TLS 1.3 lets the peer go on writing, and this side reading.
  error CloseWrite() override;
  // No alert: the socket closes with a reset.
  error Reset() override;
  common::net::SocketAddr LocalAddr() const override { return wire_->conn().LocalAddr(); }
  common::net::SocketAddr RemoteAddr() const override { return wire_->conn().RemoteAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return wire_->conn().SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return wire_->conn().SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override { return wire_->conn().SetWriteDeadline(t); }

  error Handshake() { return HandshakeContext(Context()); }
  error HandshakeContext(const Context& ctx);
  // The server name of the finished handshake (for a server: the one the
  // client sent); empty when the handshake failed.
  std::string HandshakeContextServerName(const Context& ctx);
  std::string NegotiatedProtocol() const;
  tls::ConnectionState ConnectionState() const;
  void SuppressCloseNotify() { suppress_.store(true); }
  const std::shared_ptr<common::net::Conn>& NetConn() const { return wire_->shared_conn(); }
  // For a reader leaving the TLS layer for the socket: the plaintext libssl
  // opened but has not handed out, then the received bytes it has not
  // opened yet. The reading thread only.
  std::vector<std::uint8_t> TakePendingPlaintext();
  std::vector<std::uint8_t> TakeBufferedRecords();

  // libssl's callbacks, which run inside its calls and so under mu_.
  // For the verification callback: the reason a chain was refused.
  void SetVerifyError(std::string text);
  // For the client-certificate callback: its error fails the handshake.
  void SetCallbackError(error e);
  const TLSConfig& config() const { return *config_; }
  // Server: the certificate the selector chose for this handshake.
  void SetServedCertificate(std::shared_ptr<const TLSCertificate> c) {
    mu_.AssertHeld();
    served_ = std::move(c);
  }
  std::shared_ptr<const TLSCertificate> ServedCertificate() const {
    mu_.AssertHeld();
    return served_;
  }
  // Client: the session cache key and the session offered on this dial
  // (null: none). Set before the handshake, then only read.
  void SetSession(std::string key, SessionPtr offered);
  const std::string& session_key() const { return session_key_; }

 private:
  enum class Op { kHandshake, kRead, kWrite, kShutdown };
  // Runs one libssl call to its end: feeds socket bytes when it wants them,
  // sends what it produced. Returns its result (> 0) or an error.
  Result<int> Drive(Op op, std::span<std::uint8_t> in, std::span<const std::uint8_t> out);
  // What libssl has produced for the socket, taken out of its buffer.
  std::string TakeOutputLocked() REQUIRES(mu_);
  error FeedFromWire();
  // After the handshake: an offered session the server did not take leaves the cache.
  void ForgetRefusedSession(bool handshake_ok);

  const Side side_;
  const std::shared_ptr<NetTransport> wire_;
  SSL_CTX* const ctx_;
  SSL* const ssl_ GUARDED_BY(mu_);
  BIO* rbio_ GUARDED_BY(mu_);
  BIO* wbio_ GUARDED_BY(mu_);
  const std::shared_ptr<const TLSConfig> config_;
  common::clock::Clock& clock_;
  mutable tivane::platform::sync::Mutex mu_;    // libssl state
  tivane::platform::sync::Mutex wire_mu_;       // socket writes, taken under mu_
  tivane::platform::sync::Mutex read_mu_;       // socket reads
  // What a socket read lands in before libssl takes it: in the connection
  // and not on the reader's (fiber) stack.
  std::vector<std::uint8_t> wire_buf_ GUARDED_BY(read_mu_);
  tivane::platform::sync::Mutex handshake_mu_;  // one handshake
  std::string verify_error_ GUARDED_BY(mu_);    // written inside libssl calls
  error callback_err_ GUARDED_BY(mu_);          // written inside libssl calls
  std::shared_ptr<const TLSCertificate> served_ GUARDED_BY(mu_);  // libssl calls
  std::string session_key_;
  SessionPtr offered_session_;
  bool handshake_done_ GUARDED_BY(handshake_mu_) = false;
  error handshake_err_ GUARDED_BY(handshake_mu_);
  std::atomic<bool> suppress_{false};
  std::atomic<bool> write_closed_{false};  // close_notify went out with CloseWrite
  std::atomic<bool> closed_{false};
};

// A client or server connection over conn; no handshake yet. Fails when the
// configuration cannot be applied (a served certificate, a cipher list).
Result<std::shared_ptr<Conn>> Client(std::shared_ptr<common::net::Conn> conn,
                                     std::shared_ptr<const TLSConfig> config,
                                     common::clock::Clock& clk = common::clock::System());
Result<std::shared_ptr<Conn>> Server(std::shared_ptr<common::net::Conn> conn,
                                     std::shared_ptr<const TLSConfig> config,
                                     common::clock::Clock& clk = common::clock::System());

}  // namespace korrin::transport::internet::tls
