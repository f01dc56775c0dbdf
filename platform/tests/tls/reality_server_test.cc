// The REALITY server: authenticated clients get the HMAC leaf, everything
// else reaches the real site (`openssl s_server`) byte for byte.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <random>
#include <thread>

#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "platform/tls/reality_server.h"
#include "testutil/dial.h"
#include "testutil/loopback.h"
#include "testutil/pki.h"
#include "testutil/reality_hello.h"
#include "testutil/s_server.h"

namespace tivane::platform::tls {
namespace {

using testing::LoopbackListener;
using testing::SealFields;
using testing::TestPki;

// The one short id the gateways here accept. A client has to seal these same eight bytes to be let
// in.
constexpr ShortId kShortId = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr const char* kSite = "www.example.com";

// Unix time in seconds, in 32 bits. The table of refused hellos shifts it by 3600 either way, well
// outside the 60 seconds the gateway allows.
uint32_t Now() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Keeps both halves of the gateway's key: the server is set up with priv, and clients seal their
// hellos to pub.
struct Gateway {
  std::array<uint8_t, 32> priv, pub;
  std::shared_ptr<RealityServer> server;
  LoopbackListener listener;
};

// Fields assigned here replace what the caller put in cfg, and others, such as the rate limits or
// the ML-DSA key, pass through. Failure throws, because a helper that returns a value cannot use
// ASSERT.
std::unique_ptr<Gateway> MakeGateway(const std::string& dest, RealityServerConfig cfg = {}) {
  auto g = std::make_unique<Gateway>();
  std::tie(g->priv, g->pub) = testing::X25519KeyPair();
  cfg.dest = dest;
  cfg.server_names = {kSite};
  cfg.private_key = g->priv;
  cfg.short_ids = {kShortId};
  cfg.max_time_diff = std::chrono::seconds(60);
  // 26.10.31 passes this minimum and 25.9.0 does not.
  cfg.min_client_ver = ClientVersion{26, 0, 0};
  auto s = RealityServer::Create(std::move(cfg));
  if (!s.ok()) throw std::runtime_error(s.err().ToString());
  g->server = *s;
  return g;
}

// Comparing digests keeps a failure message to 32 bytes where the data runs to megabytes.
Bytes Sha256Of(ByteSpan b) {
  Bytes d(32);
  SHA256(b.data(), b.size(), d.data());
  return d;
}

// Dials the gateway with a Chrome hello sealed as `fields` says.
struct Dialed {
  // Declared before client, so it is destroyed after it: the client works on a reference to this
  // transport. Being on the heap, the transport also keeps its address when a Dialed is moved.
  std::unique_ptr<SocketTransport> transport;
  std::unique_ptr<Client> client;
  // Shared with the certificate check from HmacLeafConfig. It stays false when the caller passes a
  // config of its own.
  std::shared_ptr<bool> verified = std::make_shared<bool>(false);
  Status status;
};

// Problems before the handshake throw, while the handshake's own result comes back in status, so
// the caller decides what to expect. Without seal_with the hello is sealed to the gateway's own
// key.
Dialed DialGateway(const Gateway& g, const SealFields& fields, const std::string& sni = kSite,
                   std::optional<std::array<uint8_t, 32>> seal_with = std::nullopt,
                   std::optional<ClientConfig> config = std::nullopt) {
  Dialed d;
  auto t = SocketTransport::Connect("127.0.0.1", g.listener.port());
  if (!t.ok()) throw std::runtime_error(t.err().ToString());
  d.transport = std::move(*t);
  HelloOptions o;
  o.server_name = sni;
  auto hello = BuildClientHello(DefaultPreset(), o);
  if (!hello.ok()) throw std::runtime_error(hello.err().ToString());
  // The hello must be complete before it is sealed, and sealed before it is moved into the client
  // below.
  auto key = testing::SealSessionId(*hello, seal_with.value_or(g.pub), fields);
  ClientConfig cfg = config ? *config : testing::HmacLeafConfig(key, d.verified);
  d.client = std::make_unique<Client>(*d.transport, std::move(cfg), std::move(*hello));
  HandshakeLimits limits;
  // A gateway or site that never answers ends as a failed status after ten seconds instead of
  // hanging the test.
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  d.status = d.client->Handshake(limits);
  return d;
}

TEST(RealityServer, AuthenticatedClientGetsTheHmacLeafAndCarriesBulk) {
  auto g = MakeGateway("127.0.0.1:9");  // never dialed
  std::mt19937 rng(7);
  // 3 MiB each way, sent at the same time. The fixed seed gives the same bytes on each run.
  Bytes up(3 << 20), down(3 << 20);
  for (auto& b : up) b = static_cast<uint8_t>(rng());
  for (auto& b : down) b = static_cast<uint8_t>(rng());
  Bytes got_up;
  Status serve_status;
  RealitySession session;
  // The thread fills got_up, serve_status and session by reference, so they may be read only after
  // server.join().
  std::jthread server([&] {
    auto conn = g->server->Serve(g->listener.Accept());
    if (!conn.ok()) {
      serve_status = conn.err();
      return;
    }
    session = (*conn)->session();
    Server& s = (*conn)->tls();
    // Writing needs its own thread. If both ends wrote 3 MiB before reading, each could block on
    // full socket buffers with nobody draining them.
    std::jthread w([&] { (void)s.Write(down); });
    uint8_t buf[16384];
    // Stops on the byte count, not on a close. A read error leaves got_up short, and the digest
    // comparison then fails.
    while (got_up.size() < up.size()) {
      auto n = s.Read(buf);
      if (!n.ok()) break;
      got_up.insert(got_up.end(), buf, buf + *n);
    }
    // The writer must finish before Close, or the end of the download could be cut off.
    w.join();
    (void)s.Close();
  });
  SealFields f;
  f.short_id = kShortId;
  auto d = DialGateway(*g, f);
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  EXPECT_TRUE(*d.verified);
  // Chrome offers X25519MLKEM768 first, and the gateway takes it.
  EXPECT_EQ(d.client->state().group, group::kX25519MlKem768);
  // A failed ASSERT leaves only this lambda. The read loop below carries on, and the test is still
  // marked as failed.
  std::jthread w([&] { ASSERT_TRUE(d.client->Write(up).ok()); });
  Bytes got_down;
  uint8_t buf[16384];
  while (got_down.size() < down.size()) {
    auto n = d.client->Read(buf);
    if (!n.ok()) break;
    got_down.insert(got_down.end(), buf, buf + *n);
  }
  w.join();
  server.join();
  ASSERT_TRUE(serve_status.ok()) << serve_status.ToString();
  EXPECT_EQ(Sha256Of(got_down), Sha256Of(down));
  EXPECT_EQ(Sha256Of(got_up), Sha256Of(up));
  // The server learns these values from the sealed hello. The version was not set above, so
  // 26.10.31 is what SealFields holds by default.
  EXPECT_EQ(session.short_id, kShortId);
  EXPECT_EQ(session.client_version, (ClientVersion{26, 10, 31}));
}

// With an ML-DSA-65 key the leaf's one extension is the signature over the HMAC
// of the leaf key and both hellos as sent, here computed by OpenSSL's own HMAC.
TEST(RealityServer, MlDsa65KeySignsTheHellosInTheLeaf) {
  RealityServerConfig cfg;
  // One byte of 9 and 31 zeros: a fixed seed, so the key is the same on each run.
  const uint8_t seed[32] = {9};
  cfg.mldsa65_key = crypto::MlDsa65PrivateKey::FromSeed(seed);
  ASSERT_NE(cfg.mldsa65_key, nullptr);
  // cfg is passed by value, so its key is still here for the verification at the end.
  auto g = MakeGateway("127.0.0.1:9", cfg);
  RealitySession session;
  std::jthread server([&] {
    auto conn = g->server->Serve(g->listener.Accept());
    if (!conn.ok()) return;
    // Copied out because conn goes away with the thread, while the HMAC below needs the auth key.
    session = (*conn)->session();
    (void)(*conn)->tls().Close();
  });
  // The callback holds its own reference, so the bytes remain reachable however long the client
  // keeps its config.
  auto leaf_der = std::make_shared<Bytes>();
  ClientConfig cc;
  cc.min_version = kTls13;
  cc.extra_signature_schemes = {sig::kEd25519};
  // The callback accepts whatever leaf it is given and just records it. The real checks are made
  // by hand after the handshake.
  cc.verify.skip_chain_check = true;
  cc.verify.callback = [leaf_der](const PeerCertificates& chain) -> Status {
    unsigned char* der = nullptr;
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free. On an
    // error n is not positive, leaf_der stays empty and the parse below gives null.
    const int n = i2d_X509(chain.parsed()[0].get(), &der);
    if (n > 0) leaf_der->assign(der, der + n);
    OPENSSL_free(der);
    return Ok();
  };
  SealFields f;
  f.short_id = kShortId;
  auto d = DialGateway(*g, f, kSite, std::nullopt, cc);
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  // Joined before session is read, since the server thread writes it.
  server.join();

  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a separate one.
  const unsigned char* p = leaf_der->data();
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der->size())));
  ASSERT_NE(leaf, nullptr);
  ASSERT_EQ(X509_get_ext_count(leaf.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(leaf.get(), 0);
  char oid[64];
  // The final 1 asks for dotted numbers instead of a name, so the result does not depend on
  // whether this OpenSSL knows the OID.
  OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
  EXPECT_STREQ(oid, "2.16.840.1.101.3.4.3.18");
  // Not critical, so a verifier that does not know the extension may ignore it.
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  // A view into memory owned by leaf, which has to outlive the verifications below.
  const ByteSpan signature(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));

  uint8_t pub[32];
  size_t pub_len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(X509_get0_pubkey(leaf.get()), pub, &pub_len), 1);
  // Joins the pieces in the order given and returns their 64-byte HMAC-SHA512 under the session's
  // auth key. EVP_Q_mac returns null on failure.
  auto mac = [&](std::initializer_list<ByteSpan> pieces) {
    Bytes data;
    for (ByteSpan b : pieces) data.insert(data.end(), b.begin(), b.end());
    Bytes out(64);
    size_t len = 0;
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA512", nullptr, session.auth_key.data(), session.auth_key.size(),
                        data.data(), data.size(), out.data(), out.size(), &len),
              nullptr);
    return out;
  };
  const ByteSpan key = cfg.mldsa65_key->public_key();
  const ByteSpan pub_span(pub, pub_len);
  // The signed value covers the leaf's raw key, the ClientHello and the ServerHello, in that
  // order. Both hellos are taken from the client's side, so the two ends must have seen the same
  // bytes.
  EXPECT_TRUE(crypto::MlDsa65Verify(key, mac({pub_span, d.client->sent_client_hello(), d.client->server_hello()}),
                                    signature));
  // Not over the key alone, and not with the hellos swapped.
  EXPECT_FALSE(crypto::MlDsa65Verify(key, mac({pub_span}), signature));
  EXPECT_FALSE(crypto::MlDsa65Verify(key, mac({pub_span, d.client->server_hello(), d.client->sent_client_hello()}),
                                     signature));
}

// Every refused hello is relayed: the client completes a handshake with the
// real site (s_server's certificate, trusted through the test CA) and Serve
// reports why.
TEST(RealityServer, RefusedHellosReachTheRealSite) {
  TestPki pki;
  auto site = testing::SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-tls1_3"}, pki.dir.path());
  // A key pair the gateway does not know. Sealing to its public half gives a hello that the
  // gateway's private key cannot open.
  auto other = testing::X25519KeyPair();
  // Each row spoils one thing and keeps the rest good, so the reason reported can be tied to it.
  // want_reason is matched as a part of the message.
  struct Case {
    const char* name;
    SealFields fields;
    std::string sni;
    bool foreign_key;
    const char* want_reason;
  } cases[] = {
      {"short id", {{26, 10, 31}, 0, {8, 7, 6, 5, 4, 3, 2, 1}}, kSite, false, "short id"},
      {"old time", {{26, 10, 31}, Now() - 3600, kShortId}, kSite, false, "time differs"},
      {"future time", {{26, 10, 31}, Now() + 3600, kShortId}, kSite, false, "time differs"},
      {"old version", {{25, 9, 0}, 0, kShortId}, kSite, false, "client version"},
      {"server name", {{26, 10, 31}, 0, kShortId}, "localhost", false, "server name"},
      {"foreign key", {{26, 10, 31}, 0, kShortId}, kSite, true, "does not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = MakeGateway("127.0.0.1:" + std::to_string(site->port()));
    Status serve_status;
    std::jthread server([&] {
      auto conn = g->server->Serve(g->listener.Accept());
      // If the gateway took the client itself, this would be Ok() and the prefix check below would
      // fail.
      serve_status = conn.ok() ? Ok() : conn.err();
    });
    ClientConfig plain = testing::TrustingConfig(pki.ca_pem, "localhost");
    // The real site's name check is beside the point; the chain must be s_server's.
    plain.verify.name.clear();
    plain.verify.skip_chain_check = true;
    auto d = DialGateway(*g, c.fields, c.sni, c.foreign_key ? std::optional(other.second) : std::nullopt, plain);
    ASSERT_TRUE(d.status.ok()) << d.status.ToString();
    ASSERT_TRUE(d.client->state().peer_certificates);
    // With the chain and name checks off, this is what shows who answered: the leaf must match the
    // site's certificate byte for byte.
    EXPECT_EQ(d.client->state().peer_certificates->der[0], testing::CertDer(pki.leaf.get()));
    (void)d.client->Close();
    // The client goes first because it refers to the transport. Dropping the transport closes the
    // socket, which lets the relay end and the join below return.
    d.client.reset();
    d.transport.reset();
    server.join();
    // rfind with position 0 looks only at the start, so this tests that the message begins with
    // the prefix.
    EXPECT_EQ(serve_status.message().rfind(kFallbackPrefix, 0), 0u) << serve_status.ToString();
    EXPECT_NE(serve_status.message().find(c.want_reason), std::string::npos) << serve_status.ToString();
  }
}

// Non-TLS bytes go to the site unchanged, in both directions, through the rate limit.
TEST(RealityServer, RelaysPlainBytesThroughTheLimit) {
  // A bare listener stands in for the site, because the bytes it receives have to be compared
  // exactly.
  LoopbackListener site;
  Bytes request(200000);
  std::mt19937 rng(3);
  for (auto& b : request) b = static_cast<uint8_t>(rng());
  // A handshake record starts with 22, which a random first byte could happen to be.
  request[0] = 'G';  // not a handshake record
  RealityServerConfig cfg;
  // The two directions get different limits: upload sets all three values, download only the
  // middle one. Limiting may slow the 200,000 bytes but must not change or drop them.
  cfg.limit_fallback_upload = FallbackLimit{1000, 2'000'000, 4'000'000};
  cfg.limit_fallback_download = FallbackLimit{0, 2'000'000, 0};
  auto g = MakeGateway("127.0.0.1:" + std::to_string(site.port()), cfg);
  Bytes site_got;
  std::jthread site_thread([&] {
    auto t = site.Accept();
    if (!t) return;
    uint8_t buf[16384];
    // Ends when the client's half-close arrives through the relay. The reply is built after that,
    // so the download starts once the whole upload is in.
    for (;;) {
      auto n = t->Read(buf);
      if (!n.ok() || *n == 0) break;
      site_got.insert(site_got.end(), buf, buf + *n);
    }
    // Echo it back reversed so that the download direction is checked too.
    Bytes back(site_got.rbegin(), site_got.rend());
    (void)t->Write(back);
    (void)t->CloseWrite();
  });
  Status serve_status;
  std::jthread server([&] {
    auto conn = g->server->Serve(g->listener.Accept());
    serve_status = conn.ok() ? Ok() : conn.err();
  });
  auto t = SocketTransport::Connect("127.0.0.1", g->listener.port());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->Write(request).ok());
  // Closes the sending direction only, and the reply still comes back on the same connection.
  ASSERT_TRUE((*t)->CloseWrite().ok());
  Bytes back;
  uint8_t buf[16384];
  for (;;) {
    auto n = (*t)->Read(buf);
    if (!n.ok() || *n == 0) break;
    back.insert(back.end(), buf, buf + *n);
  }
  // Both threads write to locals that are compared below, so both are joined first.
  server.join();
  site_thread.join();
  EXPECT_EQ(Sha256Of(site_got), Sha256Of(request));
  Bytes want(request.rbegin(), request.rend());
  EXPECT_EQ(Sha256Of(back), Sha256Of(want));
  EXPECT_NE(serve_status.message().find("not a handshake record"), std::string::npos) << serve_status.ToString();
}

// A client that connects and says nothing: cancelling the serve returns at once.
TEST(RealityServer, CancelWhileWaitingForTheHello) {
  auto g = MakeGateway("127.0.0.1:9");
  // Connects before Accept is called on this same thread: the system completes the connection and
  // queues it. t stays open to the end of the test, so Serve sees silence and not a closed peer.
  auto t = SocketTransport::Connect("127.0.0.1", g->listener.port());
  ASSERT_TRUE(t.ok());
  std::stop_source stop;
  HandshakeLimits limits;
  limits.stop = stop.get_token();
  std::jthread canceller([&] {
    // Gives Serve time to reach its wait for the hello, so that the stop normally interrupts a
    // read in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto conn = g->server->Serve(g->listener.Accept(), limits);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.err().code(), Code::kCancelled);
}

TEST(RealityServer, RefusesUnusableConfigurations) {
  struct Case {
    const char* name;
    // Changes one setting on a config made fresh for each row, so the rows cannot affect each
    // other.
    std::function<void(RealityServerConfig&)> edit;
  } cases[] = {
      {"unknown network", [](RealityServerConfig& c) { c.type = "udp"; }},
      {"proxy protocol 3", [](RealityServerConfig& c) { c.xver = 3; }},
  };
  for (const Case& c : cases) {
    RealityServerConfig cfg;
    cfg.private_key = testing::X25519KeyPair().first;
    c.edit(cfg);
    auto s = RealityServer::Create(cfg);
    // The refusal comes from Create itself, before there is a server or a connection.
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.err().code(), Code::kConfig) << c.name;
  }
}

}  // namespace
}  // namespace tivane::platform::tls
