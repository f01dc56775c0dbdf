/*
 * Runs the client end of a TLS connection over a core connection. UClient turns a configuration
 * and a fingerprint into a hello and a platform client, and the UConn it returns drives handshake,
 * I/O and shutdown on them. The handshake methods meet in RunHandshake, which holds a mutex,
 * starts the handshake at most once and keeps its result for later callers. handshake_ok_
 * publishes success to Read, Write and CloseWrite without that mutex. Since Read and Write start a
 * plain handshake themselves, the websocket variant has to be called before them to have an
 * effect.
 */
#include "transport/internet/tls/uconn.h"

#include <algorithm>

#include "common/errors/errors.h"
#include "platform/sync/sync.h"
#include "platform/tls/constants.h"
#include "transport/internet/tls/close_notify.h"
#include "transport/internet/tls/context_stop.h"

namespace korrin::transport::internet::tls {

namespace errors = common::errors;

UConn::UConn(std::shared_ptr<common::net::Conn> conn, std::unique_ptr<ptls::Client> client,
             std::shared_ptr<NetTransport> transport, std::vector<std::string> alpn,
             ptls::HelloSpec spec, ptls::HelloOptions hello_options, common::clock::Clock& clk,
             bool ech)
    : conn_(std::move(conn)),
      transport_(std::move(transport)),
      client_(std::move(client)),
      alpn_(std::move(alpn)),
      spec_(std::move(spec)),
      hello_options_(std::move(hello_options)),
      clock_(clk),
      ech_(ech) {}

UConn::~UConn() = default;

// After a success the atomic load alone answers, so steady traffic takes no lock. After a failure
// the flag stays false, and each call goes through the mutex to fetch the stored error again.
error UConn::EnsureHandshake() {
  if (handshake_ok_.load()) return nullptr;
  return HandshakeContext(Context());
}

io::IOResult UConn::Read(std::span<std::uint8_t> p) {
  // An empty read returns at once and starts no handshake; an empty Write does start one.
  if (p.empty()) return {};
  if (error e = EnsureHandshake()) return {0, e};
  ptls::Result<size_t> r = client_->Read(p);
  if (!r.ok()) return {0, FromTLS(r.err())};
  return {*r, nullptr};
}

io::IOResult UConn::Write(std::span<const std::uint8_t> p) {
  if (error e = EnsureHandshake()) return {0, e};
  ptls::Status s = client_->Write(p);
  if (!s.ok()) return {0, FromTLS(s)};
  return {p.size(), nullptr};
}

error UConn::WriteMultiBuffer(common::buf::MultiBuffer mb) {
  return WriteCompacted(*this, std::move(mb));
}

error UConn::Close() {
  // The exchange lets exactly one caller through, even when two threads close together; later
  // callers get ErrClosed.
  if (closed_.exchange(true)) return common::net::ErrClosed();
  // The shutdown callback owns this copy, so it depends on the transport alone and not on this
  // object, unlike the two callbacks after it.
  std::shared_ptr<NetTransport> t = transport_;
  return CloseWithNotify(
      clock_, suppress_.load(), [t] { t->Shutdown(); },
      [this]() -> error {
        ptls::Status s = client_->Close();
        if (s.ok() || s.code() == ptls::Code::kClosed) return nullptr;
        return FromTLS(s);
      },
      [this] { return conn_->Close(); });
}

error UConn::CloseWrite() {
  // Sent even when Close is to send no alert: see Conn::CloseWrite.
  if (!handshake_ok_.load()) return common::net::CloseWrite(conn_.get());
  ptls::Status s = client_->CloseWrite();
  return s.ok() ? nullptr : FromTLS(s);
}

// Both flags are set before the socket is reset: suppress_ is what Close reads, and the client
// keeps its own. closed_ stays untouched, so a later Close still runs its sequence, without the
// alert.
error UConn::Reset() {
  suppress_.store(true);
  client_->SuppressCloseNotify();
  return common::net::Reset(conn_.get());
}

error UConn::RunHandshake(const Context& ctx, bool websocket) {
  tivane::platform::sync::MutexLock lock(handshake_mu_);
  if (handshake_ran_) return handshake_err_;
  // A context that has already ended, or a hello that can't be rebuilt below, returns before
  // handshake_ran_ is set, so a later call may still try.
  if (error e = ctx.Err()) return e;
  if (websocket) {
    if (error e = ForceWebsocketAlpn()) return e;
  }
  // From here the outcome is final: a failure, even one caused by this caller's deadline, is what
  // later callers get, whatever their context.
  handshake_ran_ = true;
  handshake_err_ = HandshakeLocked(ctx);
  handshake_ok_.store(handshake_err_ == nullptr);
  return handshake_err_;
}

error UConn::HandshakeLocked(const Context& ctx) {
  // Carries the context's cancellation into the token the client watches; it has to stay in scope
  // until Handshake returns.
  ContextStop stop(ctx);
  ptls::HandshakeLimits limits;
  limits.deadline = ctx.Deadline();
  limits.stop = stop.token();
  ptls::Status s = client_->Handshake(limits);
  if (s.ok()) return nullptr;
  // When the context has ended, its error becomes the base, so callers can tell a cancellation or
  // timeout from a TLS failure.
  if (error e = ctx.Err()) return errors::New("tls handshake: ", s.message())->Base(e);
  return errors::New("tls handshake: ", s.message());
}

error UConn::HandshakeContext(const Context& ctx) { return RunHandshake(ctx, false); }

// An empty result has two meanings: the handshake failed, or it succeeded with a configured name
// that is empty or an IP literal.
std::string UConn::HandshakeContextServerName(const Context& ctx) {
  if (HandshakeContext(ctx)) return {};
  return ConnectionState().ServerName;
}

error UConn::WebsocketHandshakeContext(const Context& ctx) { return RunHandshake(ctx, true); }

// Works on copies of the stored spec and options and then replaces the client's whole hello, so
// changes made earlier through Library().hello() are lost. Runs under handshake_mu_, before the
// handshake starts.
error UConn::ForceWebsocketAlpn() {
  static const std::vector<std::string> kBoth = {"h2", "http/1.1"};
  // The comparison is exact, order included: {"h2", "http/1.1"} is kept, while {"http/1.1", "h2"},
  // {"h2"} and an empty list all become {"http/1.1"}.
  std::vector<std::string> forced = alpn_ == kBoth ? kBoth : std::vector<std::string>{"http/1.1"};
  ptls::HelloSpec spec = spec_;
  ptls::HelloOptions options = hello_options_;
  if (ech_) {
    // The hellos under ECH carry the configuration's list, which becomes
    // "http/1.1" alone; the preset's extensions stay as they are.
    options.alpn = {"http/1.1"};
  } else {
    // A preset without ALPN would have no place for the list, so the extension is appended; one
    // that has it keeps its extension order.
    if (std::find(spec.extensions.begin(), spec.extensions.end(), ptls::ext::kAlpn) ==
        spec.extensions.end()) {
      spec.extensions.push_back(ptls::ext::kAlpn);
    }
    options.alpn = forced;
  }
  ptls::Result<ptls::ClientHello> hello = ptls::BuildClientHello(spec, options);
  if (!hello.ok()) return errors::New("tls: building the hello: ", hello.err().message());
  client_->hello() = std::move(*hello);
  return nullptr;
}

std::string UConn::NegotiatedProtocol() const { return client_->state().alpn; }

tls::ConnectionState UConn::ConnectionState() const {
  const ptls::ConnectionState& s = client_->state();
  tls::ConnectionState out;
  out.Version = s.version;
  out.HandshakeComplete = s.handshake_complete;
  out.DidResume = false;  // this client offers no session
  out.CipherSuite = s.cipher_suite;
  out.NegotiatedProtocol = s.alpn;
  out.NegotiatedProtocolIsMutual = true;
  out.ServerName = ptls::IsIpLiteral(hello_options_.server_name) ? "" : hello_options_.server_name;
  if (s.peer_certificates) out.PeerCertificates = s.peer_certificates->der;
  // The client reports a single path, so VerifiedChains holds one entry or none.
  if (!s.verified_chain.empty()) out.VerifiedChains.push_back(s.verified_chain);
  out.SignedCertificateTimestamps = s.signed_certificate_timestamps;
  if (!s.ocsp_response.empty()) out.OCSPResponse.push_back(s.ocsp_response);
  out.TLSUnique = s.tls_unique;
  out.ECHAccepted = s.ech_accepted;
  out.ECHRetryConfigList.assign(s.ech_retry_configs.begin(), s.ech_retry_configs.end());
  return out;
}

namespace {

// The callback is installed whenever there is a carrier or an extra check, also with
// InsecureSkipVerify. It captures its inputs by value, because it runs during the handshake, when
// config may be gone.
ptls::VerifyOptions VerifyFrom(const TLSConfig& config, std::shared_ptr<const ptls::RootStore> roots) {
  ptls::VerifyOptions v;
  v.roots = std::move(roots);
  v.name = config.ServerName;
  v.skip_chain_check = config.InsecureSkipVerify;
  std::shared_ptr<const RandCarrier> carrier = config.Carrier;
  auto extra = config.VerifyPeerCertificate;
  if (carrier || extra) {
    std::string name = config.ServerName;
    v.callback = [carrier, extra, name](const ptls::PeerCertificates& chain) -> ptls::Status {
      error e = carrier ? carrier->verifyPeerCert(chain, name) : nullptr;
      // The extra check runs only on a chain the carrier accepted, so it can narrow that decision
      // but not overturn a refusal.
      if (!e && extra) e = extra(chain);
      if (e) return ptls::Error(ptls::Code::kBadCertificate, e->Error());
      return ptls::Ok();
    };
  }
  return v;
}

// The configuration's callback in the platform client's terms. An error
// comes back as the handshake's error, with its text.
ptls::ClientCertificateCallback ClientCertificateAdapter(GetClientCertificateFunc get) {
  return [get = std::move(get)](const ptls::CertificateRequestInfo& req) -> ptls::Result<ptls::ClientCertificate> {
    CertificateRequestInfo info{req.acceptable_cas, req.signature_schemes, req.version};
    Result<std::shared_ptr<const ClientCertificate>> got = get(info);
    if (!got.ok()) return ptls::Error(ptls::Code::kConfig, "client certificate: " + got.err()->Error());
    ptls::ClientCertificate out;
    // A null certificate leaves out empty, which answers the server with no certificate instead of
    // failing the handshake.
    if (const std::shared_ptr<const ClientCertificate>& c = *got) {
      out.chain = c->Certificate;
      out.key = c->PrivateKey;
      out.leaf = c->Leaf;
    }
    return out;
  };
}

}  // namespace

Result<std::shared_ptr<UConn>> UClient(std::shared_ptr<common::net::Conn> conn, const TLSConfig& config,
                                       const Fingerprint& fingerprint, common::clock::Clock& clk) {
  Result<ptls::HelloSpec> spec = HelloSpecOf(fingerprint);
  if (!spec.ok()) return spec.err();
  std::shared_ptr<const ptls::RootStore> roots = config.RootCAs;
  // The system store is loaded only if the library's own check will need it; with that check off,
  // null roots are passed on.
  if (!roots && !config.InsecureSkipVerify) {
    auto system = ptls::RootStore::System();
    if (!system.ok()) return errors::New("tls: ", system.err().message());
    roots = *system;
  }
  ptls::HelloOptions options;
  options.server_name = config.ServerName;
  if (std::shared_ptr<const RandCarrier> carrier = config.Carrier) {
    // The lambda shares ownership of the carrier because UConn keeps these options and may build a
    // second hello from them later.
    options.random = [carrier](std::span<uint8_t> out) { carrier->Read(out); };
  }
  ptls::Result<ptls::ClientHello> hello = ptls::BuildClientHello(*spec, options);
  if (!hello.ok()) return errors::New("tls: building the hello: ", hello.err().message());
  ptls::ClientConfig cc;
  cc.verify = VerifyFrom(config, std::move(roots));
  // The file lives as long as the connection, whatever becomes of the configuration.
  if (std::shared_ptr<ptls::KeyLogFile> file = config.KeyLog) {
    cc.key_log = [file](std::string_view line) { file->Write(line); };
  }
  if (config.GetClientCertificate) cc.get_client_certificate = ClientCertificateAdapter(config.GetClientCertificate);
  if (!config.EncryptedClientHelloConfigList.empty()) {
    const std::string& list = config.EncryptedClientHelloConfigList;
    cc.ech_config_list = ptls::Bytes(list.begin(), list.end());
  }
  auto transport = std::make_shared<NetTransport>(conn);
  // The client gets the transport by reference, so the UConn must hold it too; transport_ is
  // declared before client_ and is therefore destroyed after it.
  auto client = std::make_unique<ptls::Client>(*transport, std::move(cc), std::move(*hello));
  return std::make_shared<UConn>(std::move(conn), std::move(client), std::move(transport),
                                 config.NextProtos, std::move(*spec), std::move(options), clk,
                                 !config.EncryptedClientHelloConfigList.empty());
}

}  // namespace korrin::transport::internet::tls
