/*
 * Serves TLS 1.3 with ECH keys through the platform's own server. ECHServerConfig refuses settings
 * which that server cannot honour and translates the others into a ServerConfig, whose certificate
 * callback holds on to the TLSConfig. ECHServer then wraps a connection in an ECHServerConn, which
 * passes data through a NetTransport to ptls::Server. The handshake runs at most once, under
 * handshake_mu_, either on request or from the first Read or Write; handshake_ok_ then tells the
 * other methods that the server's state may be read.
 */
#include "transport/internet/tls/ech_server.h"

#include <algorithm>

#include "common/errors/errors.h"
#include "platform/sync/sync.h"
#include "platform/tls/cipher_suite.h"
#include "platform/tls/constants.h"
#include "platform/tls/ech.h"
#include "platform/tls/server_key_exchange.h"
#include "transport/internet/tls/close_notify.h"
#include "transport/internet/tls/context_stop.h"

namespace korrin::transport::internet::tls {

namespace errors = common::errors;

namespace {

// The alert for a hello whose name no served certificate carries.
constexpr std::uint8_t kUnrecognizedName = 112;

// The low byte is one above the TLS 1.x number: 0x0303 gives 3 - 1, so "1.2".
std::string VersionText(std::uint16_t v) { return "1." + std::to_string((v & 0xff) - 1); }

error Refuse(const std::string& pair, const std::string& why) {
  return errors::New("ECH with ", pair, ": ", why);
}

// The configured TLS 1.3 suites in order; none configured: the server's own.
Result<std::vector<std::uint16_t>> Suites(const TLSConfig& config) {
  std::vector<std::uint16_t> out;
  bool any13 = false;
  for (std::uint16_t code : config.CipherSuites) {
    if ((code >> 8) != 0x13)
      continue;  // a TLS 1.2 suite: of no use to a TLS 1.3 server, as with libssl
    // any13 tells two empty results apart. A list of TLS 1.2 suites alone, such as 0xC02F, says
    // nothing about TLS 1.3 and gets the server's defaults; one that names 0x13xx suites, none of
    // them implemented, is an error.
    any13 = true;
    const ptls::CipherSuite* s = ptls::FindCipherSuite(code);
    if (s != nullptr && s->version == ptls::kTls13) out.push_back(code);
  }
  if (any13 && out.empty())
    return Refuse("these cipher suites", "this server implements none of them");
  if (out.empty()) return ptls::ServerConfig().cipher_suites;
  return out;
}

Result<std::vector<std::uint16_t>> Groups(const TLSConfig& config) {
  if (config.CurvePreferences.empty()) return ptls::ServerConfig().groups;
  std::vector<std::uint16_t> out;
  for (std::uint16_t g : config.CurvePreferences) {
    // Groups the server cannot answer are dropped and the configured order is kept; only an empty
    // remainder is an error.
    if (ptls::CanAnswerShare(g)) out.push_back(g);
  }
  if (out.empty()) return Refuse("these curve preferences", "this server answers none of them");
  return out;
}

}  // namespace

Result<std::shared_ptr<const ptls::ServerConfig>> ECHServerConfig(
    const Config& c, std::shared_ptr<const TLSConfig> config) {
  // GetTLSConfig only logs keys that do not parse; a listener does not start without them.
  auto keys = ptls::ParseEchKeySetList(
      ptls::ByteSpan(reinterpret_cast<const std::uint8_t*>(c.ech_server_keys().data()),
                     c.ech_server_keys().size()));
  if (!keys.ok()) return errors::New("Failed to unmarshal ECHKeySetList: ", keys.err().message());
  if (keys->empty() || config->EncryptedClientHelloKeys.empty())
    return errors::New("no ECH keys to serve with");
  // Zero means no bound was set and passes. A lower minimum is refused, not raised, since it
  // promises service to older clients that this server would turn away.
  if (config->MinVersion != 0 && config->MinVersion < ptls::kTls13) {
    return Refuse("a TLS " + VersionText(config->MinVersion) + " minimum",
                  "this server speaks only TLS 1.3");
  }
  if (config->MaxVersion != 0 && config->MaxVersion < ptls::kTls13) {
    return Refuse("a TLS " + VersionText(config->MaxVersion) + " maximum",
                  "encrypted client hello needs TLS 1.3");
  }
  if (!config->SessionTicketsDisabled) {
    return Refuse("session resumption", "this server issues no session tickets");
  }
  for (const Certificate& cert : c.certificate()) {
    if (cert.usage() == Certificate::ENCIPHERMENT && cert.ocsp_stapling() != 0) {
      return Refuse("OCSP stapling", "this server staples no OCSP responses");
    }
  }
  if (!config->GetCertificate) return errors::New("no certificate to serve");
  auto suites = Suites(*config);
  if (!suites.ok()) return suites.err();
  auto groups = Groups(*config);
  if (!groups.ok()) return groups.err();

  auto out = std::make_shared<ptls::ServerConfig>();
  out->cipher_suites = std::move(*suites);
  out->groups = std::move(*groups);
  out->alpn = config->NextProtos;
  out->ech_keys = config->EncryptedClientHelloKeys;
  // The configured keys are not offered as retry configurations: a client
  // whose config no key opens is refused without them.
  if (std::shared_ptr<ptls::KeyLogFile> file = config->KeyLog) {
    out->key_log = [file](std::string_view line) { file->Write(line); };
  }
  // The selector sees the name of the hello that is answered: the inner
  // one when ECH was taken, else the outer one with the public name.
  out->select_certificate =
      [config](const ptls::HelloExchange& h) -> ptls::Result<ptls::ServerCertificate> {
    auto got = config->GetCertificate(ClientHelloInfo{h.client_hello.server_name});
    if (!got.ok())
      return ptls::Error(ptls::Code::kHandshakeFailure, got.err()->Error(), kUnrecognizedName);
    // A name without a certificate was answered above with the unrecognized-name alert; a
    // certificate lacking its key or chain is a configuration error instead.
    if (!*got || !(*got)->PrivateKey || (*got)->Certificate.empty()) {
      return ptls::Error(ptls::Code::kConfig, "the certificate cannot be served");
    }
    return ptls::ServerCertificate{(*got)->Certificate, (*got)->PrivateKey};
  };
  return std::shared_ptr<const ptls::ServerConfig>(std::move(out));
}

// Members are built in declaration order: conn_ copies the pointer before transport_ takes it
// over, and server_ refers to a transport that is built before it and destroyed after it.
ECHServerConn::ECHServerConn(std::shared_ptr<common::net::Conn> conn,
                             std::shared_ptr<const ptls::ServerConfig> config,
                             common::clock::Clock& clk)
    : conn_(conn),
      transport_(std::make_shared<NetTransport>(std::move(conn))),
      server_(std::make_unique<ptls::Server>(*transport_, std::move(config))),
      clock_(clk) {}

ECHServerConn::~ECHServerConn() = default;

error ECHServerConn::HandshakeContext(const Context& ctx) {
  tivane::platform::sync::MutexLock lock(handshake_mu_);
  if (handshake_ran_) return handshake_err_;
  // Checked before handshake_ran_ is set, so a context that has already ended does not use up the
  // single attempt. After that the outcome is final: later callers get the stored result, whatever
  // their context.
  if (error e = ctx.Err()) return e;
  handshake_ran_ = true;
  // Must live until Handshake returns, because its watcher turns the end of ctx into the stop
  // request.
  ContextStop stop(ctx);
  ptls::HandshakeLimits limits;
  limits.deadline = ctx.Deadline();
  limits.stop = stop.token();
  ptls::Status s = server_->Handshake(limits);
  if (s.ok()) {
    handshake_ok_.store(true);
    return handshake_err_ = nullptr;
  }
  if (error e = ctx.Err())
    return handshake_err_ = errors::New("tls handshake: ", s.message())->Base(e);
  return handshake_err_ = errors::New("tls handshake: ", s.message());
}

error ECHServerConn::EnsureHandshake() {
  // Spares Read and Write the mutex once the handshake has succeeded; after a failure Handshake
  // returns the stored error.
  if (handshake_ok_.load()) return nullptr;
  return Handshake();
}

std::string ECHServerConn::HandshakeContextServerName(const Context& ctx) {
  if (HandshakeContext(ctx)) return {};
  return server_->state().server_name;
}

io::IOResult ECHServerConn::Read(std::span<std::uint8_t> p) {
  // An empty buffer returns at once without starting a handshake, whereas an empty Write does
  // start one.
  if (p.empty()) return {};
  if (error e = EnsureHandshake()) return {0, e};
  ptls::Result<size_t> r = server_->Read(p);
  if (!r.ok()) return {0, FromTLS(r.err())};
  return {*r, nullptr};
}

io::IOResult ECHServerConn::Write(std::span<const std::uint8_t> p) {
  if (error e = EnsureHandshake()) return {0, e};
  ptls::Status s = server_->Write(p);
  if (!s.ok()) return {0, FromTLS(s)};
  return {p.size(), nullptr};
}

error ECHServerConn::WriteMultiBuffer(common::buf::MultiBuffer mb) {
  return WriteCompacted(*this, std::move(mb));
}

error ECHServerConn::Close() {
  // The exchange lets one caller through; later or concurrent ones get ErrClosed and do not close
  // conn_ again.
  if (closed_.exchange(true)) return common::net::ErrClosed();
  // The shutdown callback holds the transport itself, not this, so it does not depend on the
  // connection object still existing.
  std::shared_ptr<NetTransport> t = transport_;
  return CloseWithNotify(
      clock_, suppress_.load() || !handshake_ok_.load(), [t] { t->Shutdown(); },
      [this]() -> error {
        ptls::Status s = server_->Close();
        if (s.ok() || s.code() == ptls::Code::kClosed) return nullptr;
        return FromTLS(s);
      },
      [this] { return conn_->Close(); });
}

std::string ECHServerConn::NegotiatedProtocol() const {
  if (!handshake_ok_.load()) return {};
  return server_->state().alpn;
}

tls::ConnectionState ECHServerConn::ConnectionState() const {
  tls::ConnectionState out;
  // Until a handshake has succeeded the default state is returned and state() is left alone, since
  // another thread may be filling it.
  if (!handshake_ok_.load()) return out;
  const ptls::ServerState& s = server_->state();
  out.Version = ptls::kTls13;
  out.HandshakeComplete = s.handshake_complete;
  out.CipherSuite = s.cipher_suite;
  out.NegotiatedProtocol = s.alpn;
  out.ServerName = s.server_name;
  out.ECHAccepted = s.ech_accepted;
  return out;
}

Result<std::shared_ptr<ECHServerConn>> ECHServer(std::shared_ptr<common::net::Conn> conn,
                                                 std::shared_ptr<const ptls::ServerConfig> config,
                                                 common::clock::Clock& clk) {
  if (!conn) return errors::New("no connection to serve");
  if (!config) return errors::New("no server configuration");
  return std::make_shared<ECHServerConn>(std::move(conn), std::move(config), clk);
}

}  // namespace korrin::transport::internet::tls
