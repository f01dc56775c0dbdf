#pragma once

// The REALITY client connection: the fingerprinted TLS client over the raw
// connection, the auth key hidden in its session id, and the certificate
// check that tells the gateway from the site it poses as.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/base/result.h"
#include "common/buf/io.h"
#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "platform/tls/client.h"
#include "transport/internet/reality/config.pb.h"
#include "transport/internet/tls/context_stop.h"
#include "transport/internet/tls/net_transport.h"

namespace korrin::transport::internet::reality {

// The core error for a platform TLS failure: the shared identities of the
// TLS layer, else the failure's text as this package's own error.
error FromTls(const tivane::platform::tls::Error& e);

class UConn final : public common::net::Conn,
                    public common::net::HalfClosable,
                    public common::net::ReadWaitable,
                    public common::buf::Reader,
                    public common::buf::Writer {
 public:
  UConn(std::shared_ptr<common::net::Conn> raw, Config config);
  ~UConn() override;

  io::IOResult Read(std::span<std::uint8_t> p) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  error WaitReadable() override;
  // Every whole record already received, opened into new buffers (waits
  // only when none is).
  common::buf::ReadResult ReadMultiBuffer() override;
  // The buffers' bytes as full records, sent with one system call.
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  // close_notify unless SuppressCloseNotify ran; then the raw connection is closed.
  error Close() override;
  // close_notify, then the socket's own half close: TLS 1.3 lets the peer
  // go on writing.
  error CloseWrite() override;
  // No alert: the socket closes with a reset.
  error Reset() override;
  common::net::SocketAddr LocalAddr() const override { return raw_->LocalAddr(); }
  common::net::SocketAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  error SetDeadline(common::clock::TimePoint t) override { return raw_->SetDeadline(t); }
  error SetReadDeadline(common::clock::TimePoint t) override { return raw_->SetReadDeadline(t); }
  error SetWriteDeadline(common::clock::TimePoint t) override { return raw_->SetWriteDeadline(t); }

  void SuppressCloseNotify();
  // The server name of the finished handshake as an address, or none.
  std::optional<common::net::Address> HandshakeAddress();
  // The custom check the TLS client runs on the server's chain.
  error VerifyPeerCertificate(const tivane::platform::tls::PeerCertificates& chain);

  tivane::platform::tls::Client& tls() { return *client_; }
  common::net::Conn& raw() { return *raw_; }

  // Until the flow is verified: after that only a spider, which an
  // unverified flow starts, would read it.
  std::unique_ptr<const Config> config;
  std::string ServerName;
  std::array<uint8_t, 32> AuthKey{};
  bool Verified = false;

 private:
  friend Result<std::shared_ptr<UConn>> UClient(std::shared_ptr<common::net::Conn>, const Config&, const Context&,
                                                const common::net::Destination&);
  std::shared_ptr<common::net::Conn> raw_;
  tls::NetTransport transport_;
  std::unique_ptr<tivane::platform::tls::Client> client_;
  std::string local_addr_;  // for the debug lines
  std::atomic<bool> suppress_close_notify_{false};
};

// Dials REALITY over the connected raw stream: seals the session id,
// runs the handshake under ctx and checks the gateway's proof.
Result<std::shared_ptr<UConn>> UClient(std::shared_ptr<common::net::Conn> conn, const Config& config,
                                       const Context& ctx, const common::net::Destination& destination);

// True for the error of a dial whose connection the spider went on to use:
// the caller must leave that connection open.
bool SpiderTookOver(const error& e);

// Steps of the dial, for tests and the benchmark.
namespace internal {
// Patches the built hello: zero id, plaintext, seal; returns the auth key.
// fingerprint_label is the fingerprint's client and version ("Chrome133"),
// which the error for a hello without an X25519 share names.
Result<std::array<uint8_t, 32>> SealSessionId(tivane::platform::tls::ClientHello& hello, const Config& config,
                                              uint32_t unix_time, std::string_view fingerprint_label,
                                              const std::string& local_addr);
}  // namespace internal

}  // namespace korrin::transport::internet::reality
