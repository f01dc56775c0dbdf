// libssl contexts for Conn: versions, suites, groups, ALPN, roots and the
// carrier's checks, served certificates by SNI, the key log.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "common/errors/errors.h"
#include "platform/tls/client_hello.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/roots.h"

namespace korrin::transport::internet::tls {
namespace {

namespace errors = common::errors;

// ex_data slot of an SSL that points to its Conn.
int ConnIndex() {
  // The slot is registered once per process, on first use, and every SSL shares the same number.
  // C++ makes this initialisation safe when several threads dial at once.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

Conn* ConnOf(SSL* ssl) { return static_cast<Conn*>(SSL_get_ex_data(ssl, ConnIndex())); }

// Copies the presented chain for the carrier's checks: the leaf first, then the other certificates
// the peer sent in their order. The list of sent certificates can hold the leaf too, so entries
// equal to it are left out.
std::shared_ptr<const ptls::PeerCertificates> ChainOf(X509_STORE_CTX* store) {
  auto pc = std::make_shared<ptls::PeerCertificates>();
  auto add = [&](X509* x) {
    // The first call only measures the encoding and the second writes it. i2d_X509 advances the
    // pointer it is given, hence the separate p.
    int len = i2d_X509(x, nullptr);
    if (len <= 0) return;
    ptls::Bytes der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    // The store context keeps its own reference, so the X509Ptr needs one more to own.
    X509_up_ref(x);
    pc->Add(std::move(der), ptls::X509Ptr(x));
  };
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) add(leaf);
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* x = sk_X509_value(rest, i);
      if (X509_cmp(x, X509_STORE_CTX_get0_cert(store)) != 0) add(x);
    }
  }
  return pc;
}

// The whole check of the server's chain: the library's own (unless the
// configuration hands it to the carrier), then the carrier's.
int VerifyServer(X509_STORE_CTX* store, void*) {
  // libssl files the SSL under a fixed slot of the store context, which is the way from this
  // callback back to the Conn.
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Conn* conn = ConnOf(ssl);
  const TLSConfig& cfg = conn->config();
  // InsecureSkipVerify skips only the library's check of chain and name; the carrier's checks
  // below run in either case.
  if (!cfg.InsecureSkipVerify) {
    if (X509_verify_cert(store) != 1) {
      conn->SetVerifyError(std::string("x509: ") +
                           X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
      return 0;
    }
  }
  if (cfg.Carrier || cfg.VerifyPeerCertificate) {
    auto chain = ChainOf(store);
    // VerifyPeerCertificate runs only when the Carrier raised no error, so the first failure is
    // the one reported.
    error e = cfg.Carrier ? cfg.Carrier->verifyPeerCert(*chain, cfg.ServerName) : nullptr;
    if (!e && cfg.VerifyPeerCertificate) e = cfg.VerifyPeerCertificate(*chain);
    if (e) {
      conn->SetVerifyError(e->Error());
      // libssl knows only numeric verify codes, so it gets the general application one while the
      // Conn keeps the text.
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

void WriteKeyLog(const SSL* ssl, const char* line) {
  Conn* conn = ConnOf(const_cast<SSL*>(ssl));
  if (conn && conn->config().KeyLog) conn->config().KeyLog->Write(line);
}

// Builds the ALPN wire form, each name after one length byte: "h2" and "http/1.1" become 02 h2 08
// http/1.1, 12 bytes in all. A name that is empty or longer than 255 bytes has no valid length
// byte and is skipped.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const std::string& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<char>(p.size()));
    out += p;
  }
  return out;
}

int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
  Conn* conn = ConnOf(ssl);
  // Server preference: ours first, as listed.
  for (const std::string& mine : conn->config().NextProtos) {
    // Walks the client's length-prefixed names. For 02 h2 08 http/1.1, at goes 0, 3, 12 and stops
    // at inlen. A length that points past the end breaks off the scan.
    for (unsigned at = 0; at < inlen;) {
      unsigned len = in[at];
      if (at + 1 + len > inlen) break;
      if (len == mine.size() && std::equal(mine.begin(), mine.end(), in + at + 1)) {
        *out = in + at + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + len;
    }
  }
  // With no name in common the handshake goes on without ALPN instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

// Settings both sides share. It runs before the side's own settings, and its first error stops the
// setup.
error ApplyCommon(SSL_CTX* ctx, const TLSConfig& cfg) {
  SSL_CTX_set_min_proto_version(ctx, cfg.MinVersion ? cfg.MinVersion : TLS1_2_VERSION);
  if (cfg.MaxVersion) SSL_CTX_set_max_proto_version(ctx, cfg.MaxVersion);
  if (!cfg.CipherSuites.empty()) {
    std::string tls13, tls12;
    // SSL_CIPHER_find takes an SSL, not a context, so a short-lived one is made for the lookups.
    // Codes this libssl does not know are dropped from the list.
    SSL* probe = SSL_new(ctx);
    for (std::uint16_t code : cfg.CipherSuites) {
      unsigned char id[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
      const SSL_CIPHER* c = probe ? SSL_CIPHER_find(probe, id) : nullptr;
      if (!c) continue;
      // libssl sets TLS 1.3 suites and older ones through separate calls. The high byte tells them
      // apart: 0x1301 goes to tls13, 0xC02F to tls12. A list that stays empty leaves the library's
      // defaults for its versions.
      std::string& list = (code >> 8) == 0x13 ? tls13 : tls12;
      list += (list.empty() ? "" : ":") + std::string(SSL_CIPHER_get_name(c));
    }
    SSL_free(probe);
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
      return errors::New("unusable TLS 1.3 cipher suites");
    }
    if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
      return errors::New("unusable cipher suites");
    }
  }
  if (!cfg.CurvePreferences.empty()) {
    std::vector<int> nids;
    // Turns TLS group numbers into libssl's NIDs and keeps the order of preference. When no listed
    // group is known, the library's default groups stay.
    for (std::uint16_t g : cfg.CurvePreferences) {
      switch (g) {
        case 23: nids.push_back(NID_X9_62_prime256v1); break;
        case 24: nids.push_back(NID_secp384r1); break;
        case 25: nids.push_back(NID_secp521r1); break;
        case 29: nids.push_back(NID_X25519); break;
        default: break;  // hybrid groups: not in this libssl
      }
    }
    if (!nids.empty() && SSL_CTX_set1_groups(ctx, nids.data(), static_cast<long>(nids.size())) != 1) {
      return errors::New("unusable curve preferences");
    }
  }
  if (cfg.KeyLog) SSL_CTX_set_keylog_callback(ctx, WriteKeyLog);
  // The error queue belongs to the thread, and SSL_get_error consults it. Leftovers from this
  // setup could make a later read or write look failed.
  ERR_clear_error();
  return nullptr;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A session the server handed out goes to the shared cache under the dial's key.
int StoreSession(SSL* ssl, SSL_SESSION* session) {
  Conn* conn = ConnOf(ssl);
  if (conn == nullptr || !conn->config().ClientSessionCache || !SSL_SESSION_is_resumable(session)) return 0;
  // The cache gets a reference of its own, which AdoptSession takes over. It must match the 0
  // returned below, which tells libssl that its reference was not taken.
  SSL_SESSION_up_ref(session);
  conn->config().ClientSessionCache->Put(conn->session_key(), AdoptSession(session));
  return 0;  // libssl keeps its own reference
}

// The cached session for key, when it can still be offered; a stale one leaves the cache.
SessionPtr SessionToOffer(LRUClientSessionCache& cache, const std::string& key) {
  SessionPtr s = cache.Get(key);
  if (!s) return nullptr;
  // The lifetime counts in seconds from the session's start: one from 1000 with a timeout of 7200
  // is stale from 8200 on.
  bool expired = SSL_SESSION_get_time(s.get()) + SSL_SESSION_get_timeout(s.get()) <= std::time(nullptr);
  if (expired || !SSL_SESSION_is_resumable(s.get())) {
    // Another connection may have stored a newer session under this key since the Get, so only
    // this very session is removed.
    cache.RemoveIf(key, s.get());
    return nullptr;
  }
  return s;
}

std::vector<std::uint8_t> NameDer(const X509_NAME* name) {
  unsigned char* p = nullptr;
  // Given a null pointer, i2d_X509_NAME allocates the buffer itself, so it is copied out and
  // released with OPENSSL_free.
  int len = i2d_X509_NAME(name, &p);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(p, p + len);
  OPENSSL_free(p);
  return out;
}

CertificateRequestInfo RequestInfo(SSL* ssl) {
  CertificateRequestInfo info;
  info.Version = static_cast<std::uint16_t>(SSL_version(ssl));
  if (const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl)) {
    for (int i = 0; i < sk_X509_NAME_num(cas); ++i) info.AcceptableCAs.push_back(NameDer(sk_X509_NAME_value(cas, i)));
  }
  // Index -1 asks only for the number of the peer's signature algorithms; the loop then fetches
  // them one by one.
  int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    unsigned char sig = 0, hash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &sig, &hash);
    // Puts the two wire bytes back into one scheme number: hash 0x04 and signature 0x03 give
    // 0x0403.
    info.SignatureSchemes.push_back(static_cast<std::uint16_t>(hash << 8 | sig));
  }
  return info;
}

error UseClientCertificate(SSL* ssl, const ClientCertificate& cert) {
  if (!cert.PrivateKey) return errors::New("the client certificate has no private key");
  for (size_t i = 0; i < cert.Certificate.size(); ++i) {
    const unsigned char* p = cert.Certificate[i].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.Certificate[i].size()));
    // Entry 0 is the leaf, the others extend its chain. Both calls take their own reference, so x
    // is freed in every case, and a failed parse counts as 0.
    int ok = x ? (i == 0 ? SSL_use_certificate(ssl, x) : static_cast<int>(SSL_add1_chain_cert(ssl, x))) : 0;
    X509_free(x);
    if (ok != 1) return errors::New("client certificate ", i + 1, " cannot be used");
  }
  if (SSL_use_PrivateKey(ssl, cert.PrivateKey.get()) != 1 || SSL_check_private_key(ssl) != 1) {
    return errors::New("the private key does not match the client certificate");
  }
  return nullptr;
}

// Runs when the server asks for a certificate: the configuration's callback
// picks one; none sends an empty Certificate, an error ends the handshake.
int SelectClientCertificate(SSL* ssl, void*) {
  Conn* conn = ConnOf(ssl);
  if (conn == nullptr || !conn->config().GetClientCertificate) return 1;
  Result<std::shared_ptr<const ClientCertificate>> got = conn->config().GetClientCertificate(RequestInfo(ssl));
  // An error from the callback, a null certificate and an empty one are different cases: only the
  // error ends the handshake, the other two go on without a certificate.
  error e = got.ok() ? nullptr : got.err();
  if (!e && *got && !(*got)->Certificate.empty()) e = UseClientCertificate(ssl, **got);
  ERR_clear_error();
  if (!e) return 1;
  conn->SetCallbackError(e);
  return 0;
}

error ClientContext(SSL_CTX* ctx, const TLSConfig& cfg) {
  if (error e = ApplyCommon(ctx, cfg)) return e;
  if (cfg.SessionTicketsDisabled || !cfg.ClientSessionCache) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  } else {
    // Sessions live in the shared cache only, not in this per-dial context.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // libssl calls this for each new session, including TLS 1.3 tickets that arrive after the
    // handshake. It needs the client cache mode set above.
    SSL_CTX_sess_set_new_cb(ctx, StoreSession);
  }
  if (cfg.GetClientCertificate) SSL_CTX_set_cert_cb(ctx, SelectClientCertificate, nullptr);
  std::shared_ptr<const ptls::RootStore> roots = cfg.RootCAs;
  // The system roots are loaded only when the library's check will use them; configured roots take
  // precedence.
  if (!roots && !cfg.InsecureSkipVerify) {
    auto system = ptls::RootStore::System();
    if (!system.ok()) return errors::New(system.err().message());
    roots = *system;
  }
  if (roots) {
    // SSL_CTX_set_cert_store takes over one reference, so an extra one is added to keep the
    // RootStore's own store alive after the context is freed.
    X509_STORE_up_ref(roots->store());
    SSL_CTX_set_cert_store(ctx, roots->store());
  }
  // Peer verification stays on even under InsecureSkipVerify, because it is what lets a 0 from
  // VerifyServer end the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyServer, nullptr);
  std::string alpn = AlpnWire(cfg.NextProtos);
  if (!alpn.empty()) {
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
  }
  return nullptr;
}

// The selector's certificate for this hello, with its chain and key.
int ServeCertificate(SSL* ssl, void*) {
  Conn* conn = ConnOf(ssl);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A client that sent no server name reaches the selector with an empty one.
  auto got = conn->config().GetCertificate(ClientHelloInfo{sni ? sni : ""});
  error e = got.ok() ? nullptr : got.err();
  if (!e && !*got) e = errors::New("no certificates configured");
  if (!e) {
    const TLSCertificate& cert = **got;
    STACK_OF(X509)* chain = sk_X509_new_null();
    // Starts at 1 because the leaf is passed separately as cert.Leaf. An intermediate that does
    // not parse is left out of the chain.
    for (size_t i = 1; i < cert.Certificate.size(); ++i) {
      const unsigned char* p = cert.Certificate[i].data();
      if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.Certificate[i].size()))) sk_X509_push(chain, x);
    }
    // The final 1 lets the call replace a certificate already set on this SSL. The call takes its
    // own references, so the local chain is freed on success and failure alike.
    if (!cert.Leaf || SSL_use_cert_and_key(ssl, cert.Leaf.get(), cert.PrivateKey.get(), chain, 1) != 1) {
      e = errors::New("the certificate cannot be served");
    }
    sk_X509_pop_free(chain, X509_free);
  }
  ERR_clear_error();
  if (e) {
    conn->SetCallbackError(e);
    return 0;
  }
  // StapleOcsp runs later in the same handshake and reads the certificate from here, so the staple
  // belongs to the certificate actually served.
  conn->SetServedCertificate(*got);
  return 1;
}

// A client that asked for the certificate status gets the served
// certificate's staple, when it has one.
int StapleOcsp(SSL* ssl, void*) {
  Conn* conn = ConnOf(ssl);
  std::shared_ptr<const TLSCertificate> cert = conn->ServedCertificate();
  if (!cert || cert->OCSPStaple.empty()) return SSL_TLSEXT_ERR_NOACK;
  // On success libssl owns the buffer and frees it with its own allocator, so the staple must be
  // duplicated with OPENSSL_memdup. On failure it is still ours to free.
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(cert->OCSPStaple.data(), cert->OCSPStaple.size()));
  if (!copy || SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(cert->OCSPStaple.size())) != 1) {
    OPENSSL_free(copy);
    return SSL_TLSEXT_ERR_NOACK;
  }
  return SSL_TLSEXT_ERR_OK;
}

error ServerContext(SSL_CTX* ctx, const TLSConfig& cfg) {
  if (error e = ApplyCommon(ctx, cfg)) return e;
  if (!cfg.GetCertificate) return errors::New("no certificate to serve");
  SSL_CTX_set_cert_cb(ctx, ServeCertificate, nullptr);
  SSL_CTX_set_tlsext_status_cb(ctx, StapleOcsp);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  if (cfg.SessionTicketsDisabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // In TLS 1.3 the option above only switches to tickets backed by server state; a count of 0
    // stops them being sent.
    SSL_CTX_set_num_tickets(ctx, 0);
  }
  return nullptr;
}

// Builds one context and one SSL per connection, then hands both to the Conn. The context is
// configured before SSL_new because an SSL copies its settings at creation.
Result<std::shared_ptr<Conn>> Make(Conn::Side side, std::shared_ptr<common::net::Conn> conn,
                                   std::shared_ptr<const TLSConfig> cfg, common::clock::Clock& clk) {
  CtxPtr ctx(SSL_CTX_new(side == Conn::Side::kClient ? TLS_client_method() : TLS_server_method()));
  if (!ctx) return errors::New("tls: out of memory");
  error e = side == Conn::Side::kClient ? ClientContext(ctx.get(), *cfg) : ServerContext(ctx.get(), *cfg);
  if (e) return errors::New("tls: ")->Base(e);
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return errors::New("tls: out of memory");
  // Every configured root is an anchor, CA or not, as in the fingerprinted client.
  X509_VERIFY_PARAM_set_flags(SSL_get0_param(ssl), X509_V_FLAG_PARTIAL_CHAIN);
  if (side == Conn::Side::kClient && !cfg->ServerName.empty()) {
    // Server name indication carries host names only, so an address is not sent and is matched
    // against the certificate's IP entries instead. Brackets are stripped first: "[::1]" has 5
    // characters, and substr(1, 3) gives "::1".
    if (ptls::IsIpLiteral(cfg->ServerName)) {
      std::string bare = cfg->ServerName;
      if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, cfg->ServerName.c_str());
      // This sets the name that X509_verify_cert checks; the line above only sends it.
      SSL_set1_host(ssl, cfg->ServerName.c_str());
    }
  }
  SessionPtr offered;
  std::string key;
  if (side == Conn::Side::kClient && !cfg->SessionTicketsDisabled && cfg->ClientSessionCache) {
    // Must come before conn is moved into the Conn below, since the key may be the remote address.
    key = ClientSessionCacheKey(cfg->ServerName, conn->RemoteAddr().String());
    offered = SessionToOffer(*cfg->ClientSessionCache, key);
    // A session libssl refuses is not fatal: the dial goes on with a full handshake.
    if (offered && SSL_set_session(ssl, offered.get()) != 1) offered = nullptr;
  }
  ERR_clear_error();
  auto c = std::make_shared<Conn>(side, std::move(conn), ctx.release(), ssl, std::move(cfg), clk);
  // The callbacks find their Conn through this slot, so it is set before the Conn is returned and
  // a handshake can start. The pointer is plain and does not keep the Conn alive.
  SSL_set_ex_data(ssl, ConnIndex(), c.get());
  // The key is passed even when there is nothing to offer, because StoreSession files new sessions
  // under the Conn's session key.
  c->SetSession(std::move(key), std::move(offered));
  return c;
}

}  // namespace

Result<std::shared_ptr<Conn>> Client(std::shared_ptr<common::net::Conn> conn, std::shared_ptr<const TLSConfig> config,
                                     common::clock::Clock& clk) {
  // libssl has no ECH: going out without it would show the name it hides.
  if (config && !config->EncryptedClientHelloConfigList.empty()) {
    return errors::New("tls: encrypted client hello needs a fingerprinted client; this fingerprint has none");
  }
  return Make(Conn::Side::kClient, std::move(conn), std::move(config), clk);
}

Result<std::shared_ptr<Conn>> Server(std::shared_ptr<common::net::Conn> conn, std::shared_ptr<const TLSConfig> config,
                                     common::clock::Clock& clk) {
  // libssl cannot open an encrypted hello: its keys would go unused.
  if (config && !config->EncryptedClientHelloKeys.empty()) {
    return errors::New("tls: a configuration with ECH keys is served by ECHServer, not libssl");
  }
  return Make(Conn::Side::kServer, std::move(conn), std::move(config), clk);
}

}  // namespace korrin::transport::internet::tls
