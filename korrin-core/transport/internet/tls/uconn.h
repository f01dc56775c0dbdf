#pragma once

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
#include "platform/tls/client.h"
#include "transport/internet/tls/fingerprint.h"
#include "transport/internet/tls/net_transport.h"
#include "transport/internet/tls/tls_config.h"

namespace korrin::transport::internet::tls {

// A TLS client connection whose hello imitates a browser's (platform/tls),
// over a core connection. The hello is built when the connection is made and
// may be patched through Library().hello() before the handshake (REALITY
// does so). Threads: as net::Conn (one reader, one writer, a closer);
// the first Read or Write runs the handshake if none ran.
class UConn final : public common::net::Conn, public common::net::HalfClosable {
 public:
  UConn(std::shared_ptr<common::net::Conn> conn, std::unique_ptr<ptls::Client> client,
        std::shared_ptr<NetTransport> transport, std::vector<std::string> alpn,
        ptls::HelloSpec spec, ptls::HelloOptions hello_options, common::clock::Clock& clk,
        bool ech = false);
  ~UConn() override;

  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  // Compacts mb, writes it and releases every buffer, written or not.
  error WriteMultiBuffer(common::buf::MultiBuffer mb);
  // Close-notify bounded in time (close_notify.h), then the connection's close.
  error Close() override;
  // close_notify (also when Close is to send none), then the socket's own
  // half close.
  error CloseWrite() override;
  // No alert: the socket closes with a reset.
  error Reset() override;
  common::net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  common::net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return conn_->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return conn_->SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override { return conn_->SetWriteDeadline(t); }

  error Handshake() { return HandshakeContext(Context()); }
  // The handshake under the context's deadline and cancellation.
  error HandshakeContext(const Context& ctx);
  // The server name of the finished handshake; empty when it failed.
  std::string HandshakeContextServerName(const Context& ctx);
  // The handshake offering ALPN "h2", "http/1.1" when that is exactly the
  // configured list, else "http/1.1" alone, also when the preset has no ALPN.
  // With an ECH configuration list, "http/1.1" alone, and only where the
  // preset's hello has an ALPN extension.
  error WebsocketHandshakeContext(const Context& ctx);
  std::string NegotiatedProtocol() const;
  tls::ConnectionState ConnectionState() const;

  // Close sends no close-notify from now on. Any thread.
  void SuppressCloseNotify() { suppress_.store(true); }

  // The library's connection: hello, key shares, take-over of buffered bytes.
  ptls::Client& Library() { return *client_; }
  const std::shared_ptr<common::net::Conn>& NetConn() const { return conn_; }

 private:
  error RunHandshake(const Context& ctx, bool websocket);
  error HandshakeLocked(const Context& ctx);
  // Rebuilds the hello with the forced ALPN list.
  error ForceWebsocketAlpn();
  // The first handshake runs it; later calls return its result.
  error EnsureHandshake();

  const std::shared_ptr<common::net::Conn> conn_;
  const std::shared_ptr<NetTransport> transport_;
  std::unique_ptr<ptls::Client> client_;
  const std::vector<std::string> alpn_;  // the configuration's list
  const ptls::HelloSpec spec_;
  const ptls::HelloOptions hello_options_;
  common::clock::Clock& clock_;
  const bool ech_;  // the configuration carries an ECH configuration list
  std::atomic<bool> suppress_{false};
  std::atomic<bool> closed_{false};
  tivane::platform::sync::Mutex handshake_mu_;
  bool handshake_ran_ GUARDED_BY(handshake_mu_) = false;
  error handshake_err_ GUARDED_BY(handshake_mu_);
  std::atomic<bool> handshake_ok_{false};
};

// A UConn over conn: the hello follows the fingerprint, verification, server
// name, key log, ALPN list and the client-certificate callback come from
// config. Versions, suites and curves are the preset's; session tickets and
// the session cache are not used, so no session is resumed. No handshake yet. Fails when this
// build has no preset for the fingerprint or the hello cannot be built.
Result<std::shared_ptr<UConn>> UClient(std::shared_ptr<common::net::Conn> conn, const TLSConfig& config,
                                       const Fingerprint& fingerprint,
                                       common::clock::Clock& clk = common::clock::System());

}  // namespace korrin::transport::internet::tls
