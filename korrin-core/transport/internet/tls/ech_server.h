#pragma once

// Servers whose configuration carries ECH keys. libssl cannot open an
// encrypted client hello, so such a listener serves through our own TLS 1.3
// server (platform/tls): the same certificate selection, ALPN, suites,
// groups, versions and key log; no retry configs are offered.
// What that server cannot do (TLS 1.2, session tickets, OCSP staples) is
// refused when the listener is set up, not dropped.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/result.h"
#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "platform/sync/sync.h"
#include "platform/tls/server.h"
#include "transport/internet/tls/config.pb.h"
#include "transport/internet/tls/net_transport.h"
#include "transport/internet/tls/tls_config.h"

namespace korrin::transport::internet::tls {

// The platform server's settings for a server configuration with ECH keys
// (config, as GetTLSConfig made it from c), or an error naming the setting
// that this server cannot honour together with ECH, or saying that the keys
// do not parse. The result keeps config (and so its served certificates and
// reload tasks) alive.
Result<std::shared_ptr<const ptls::ServerConfig>> ECHServerConfig(
    const Config& c, std::shared_ptr<const TLSConfig> config);

// A server connection over our own TLS server. Threads: as net::Conn (one
// reader, one writer, a closer); the first Read or Write runs the handshake
// if none ran.
class ECHServerConn final : public common::net::Conn {
 public:
  ECHServerConn(std::shared_ptr<common::net::Conn> conn,
                std::shared_ptr<const ptls::ServerConfig> config, common::clock::Clock& clk);
  ~ECHServerConn() override;

  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  error WriteMultiBuffer(common::buf::MultiBuffer mb);
  // Close-notify bounded in time (close_notify.h), then the connection's close.
  error Close() override;
  common::net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  common::net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return conn_->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return conn_->SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override { return conn_->SetWriteDeadline(t); }

  error Handshake() { return HandshakeContext(Context()); }
  error HandshakeContext(const Context& ctx);
  // The name the client asked for (the inner hello's when ECH was taken);
  // empty when the handshake failed.
  std::string HandshakeContextServerName(const Context& ctx);
  std::string NegotiatedProtocol() const;
  // Read only after the handshake.
  tls::ConnectionState ConnectionState() const;
  void SuppressCloseNotify() { suppress_.store(true); }
  const std::shared_ptr<common::net::Conn>& NetConn() const { return conn_; }

 private:
  error EnsureHandshake();

  const std::shared_ptr<common::net::Conn> conn_;
  const std::shared_ptr<NetTransport> transport_;  // the server reads and writes through it
  const std::unique_ptr<ptls::Server> server_;
  common::clock::Clock& clock_;
  std::atomic<bool> suppress_{false};
  std::atomic<bool> closed_{false};
  tivane::platform::sync::Mutex handshake_mu_;
  bool handshake_ran_ GUARDED_BY(handshake_mu_) = false;
  error handshake_err_ GUARDED_BY(handshake_mu_);
  std::atomic<bool> handshake_ok_{false};
};

// A server connection over conn; no handshake yet.
Result<std::shared_ptr<ECHServerConn>> ECHServer(
    std::shared_ptr<common::net::Conn> conn, std::shared_ptr<const ptls::ServerConfig> config,
    common::clock::Clock& clk = common::clock::System());

}  // namespace korrin::transport::internet::tls
