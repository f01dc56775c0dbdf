// UClient and the plain Client against `openssl s_server -tls1_3` on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "common/context/context.h"
#include "common/fiber/runtime.h"
#include "platform/sync/park.h"
#include "tls_test_util.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/ech.h"
#include "transport/internet/tls/uconn.h"

namespace korrin::transport::internet::tls {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string HexLines(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* d = "0123456789abcdef";
  std::string out;
  while (out.size() < bytes) {
    for (int i = 0; i < 64; ++i) out.push_back(d[rng() & 15]);
    out.push_back('\n');
  }
  return out;
}

std::shared_ptr<UConn> DialU(uint16_t port, const Config& c, const char* fingerprint = "") {
  auto cfg = GetTLSConfig(c);
  EXPECT_TRUE(cfg.ok()) << cfg.err()->Error();
  const Fingerprint* fp = GetFingerprint(fingerprint);
  EXPECT_NE(fp, nullptr);
  auto u = UClient(Dial(port), **cfg, *fp);
  EXPECT_TRUE(u.ok()) << u.err()->Error();
  return *u;
}

error Handshake10s(UConn& u) {
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 10s);
  error e = u.HandshakeContext(ctx);
  cancel();
  return e;
}

TEST(UClientSServerTest, DefaultFingerprintCarriesBulkDataBothWays) {
  pt::TestPki pki;
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  auto u = DialU(server->port(), TrustingConfig(pki));
  ASSERT_EQ(Handshake10s(*u), nullptr);
  EXPECT_EQ(u->ConnectionState().Version, 0x0304);
  EXPECT_EQ(u->ConnectionState().ServerName, "localhost");

  const std::string up = HexLines(2 << 20, 1), down = HexLines(2 << 20, 2);
  ASSERT_EQ(u->Write(Bytes("BEGIN-UPLOAD\n" + up + "END-UPLOAD\n")).err, nullptr);
  ASSERT_TRUE(server->WaitFor("END-UPLOAD\n", 30s));
  std::string out = server->Output();
  size_t begin = out.find("BEGIN-UPLOAD\n") + 13, end = out.find("END-UPLOAD\n");
  ASSERT_LT(begin, end);
  EXPECT_EQ(Sha256Hex(out.substr(begin, end - begin)), Sha256Hex(up));

  std::thread feeder([&] { server->Send(down); });
  std::string got = ReadUpTo(*u, down.size());
  feeder.join();
  EXPECT_EQ(got.size(), down.size());
  EXPECT_EQ(Sha256Hex(got), Sha256Hex(down));
  EXPECT_EQ(u->Close(), nullptr);
}

// A read parked on a quiet server for a while (its fiber's stack trimmed)
// lets go of both sides' cipher contexts; the server's next bytes are still
// read, and the client's next write still reaches the server, each side's
// context built again from its key. A fiber on the reader's worker looks at
// the record layer, so that nothing reads it beside the worker's release.
TEST(UClientSServerTest, AReadParkedLongGivesBackItsKeysAndStillCarriesBothWays) {
  pt::TestPki pki;
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  common::fiber::Runtime rt({.workers = 1, .trim_parked_after = 10ms});
  std::shared_ptr<UConn> u;
  std::atomic<bool> up{false}, released{false}, read_done{false};
  std::string got;
  error read_err, write_err;
  auto reader = rt.Spawn([&] {
    u = DialU(server->port(), TrustingConfig(pki));
    if (Handshake10s(*u) != nullptr) return;
    up = true;
    std::array<uint8_t, 64> b{};
    auto r = u->Read(b);
    read_err = r.err;
    got.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    read_done = true;
    write_err = u->Write(Bytes("pong after idle\n")).err;
  });
  ASSERT_TRUE(reader.ok());
  auto watcher = rt.Spawn([&] {
    for (int i = 0; i < 2000 && !released; ++i) {
      if (up) {
        auto& layer = u->Library().records();
        released = layer.read_keys_released() && layer.write_keys_released();
      }
      tivane::platform::sync::SleepFor(5ms);
    }
  });
  ASSERT_TRUE(watcher.ok());
  watcher->Join();
  ASSERT_TRUE(released.load()) << "the parked read kept its cipher contexts";
  EXPECT_FALSE(read_done.load());
  server->Send("after idle\n");
  reader->Join();
  EXPECT_EQ(read_err, nullptr);
  EXPECT_EQ(got, "after idle\n");
  EXPECT_EQ(write_err, nullptr);
  EXPECT_TRUE(server->WaitFor("pong after idle\n"));
  rt.Spawn([&] { (void)u->Close(); })->Join();
}

// One refusal for both clients: the fingerprinted one and the plain one.
struct RefusalCase {
  const char* what;
  std::function<void(Config&, const pt::TestPki& server, const pt::TestPki& other)> edit;
  const char* error;  // empty: the handshake succeeds
};

error HandshakePlain(uint16_t port, const Config& c) {
  auto cfg = GetTLSConfig(c);
  if (!cfg.ok()) return cfg.err();
  auto conn = Client(Dial(port), *cfg);
  if (!conn.ok()) return conn.err();
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 10s);
  error e = (*conn)->HandshakeContext(ctx);
  cancel();
  (void)(*conn)->Close();
  return e;
}

TEST(UClientSServerTest, VerificationRefusesWithAClearErrorOnBothClients) {
  const RefusalCase cases[] = {
      {"pinned hash of another certificate",
       [](Config& c, const pt::TestPki&, const pt::TestPki&) { c.add_pinned_peer_cert_sha256(std::string(32, 'x')); },
       "peer cert is unrecognized (against pinnedPeerCertSha256)"},
      {"wrong name", [](Config& c, const pt::TestPki&, const pt::TestPki&) { c.set_server_name("other.example"); },
       "hostname mismatch"},
      {"untrusted chain",
       [](Config& c, const pt::TestPki&, const pt::TestPki& other) {
         c.mutable_certificate(0)->set_certificate(other.ca_pem);
       },
       "self-signed certificate in certificate chain"},
      {"leaf pin accepts any name",
       [](Config& c, const pt::TestPki& server, const pt::TestPki&) {
         c.set_server_name("other.example");
         auto h = GenerateCertHash(pt::CertDer(server.leaf.get()));
         c.add_pinned_peer_cert_sha256(std::string(h.begin(), h.end()));
       },
       ""},
      {"pinned CA with the right name",
       [](Config& c, const pt::TestPki& server, const pt::TestPki&) {
         auto h = GenerateCertHash(pt::CertDer(server.ca.get()));
         c.add_pinned_peer_cert_sha256(std::string(h.begin(), h.end()));
       },
       ""},
      {"name list naming the leaf",
       [](Config& c, const pt::TestPki&, const pt::TestPki&) {
         c.set_server_name("other.example");
         c.add_verify_peer_cert_by_name("localhost");
       },
       ""},
  };
  pt::TestPki pki, other(pt::KeyKind::kEcdsaP256, 86400, "Other CA");
  // The server sends its CA too, so that a pinned CA is in the chain.
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3", "-cert_chain", pki.dir.Write("ca.pem", pki.ca_pem)}),
                                   pki.dir.path());
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = TrustingConfig(pki);
    c.edit(config, pki, other);
    auto u = DialU(server->port(), config);
    error fingerprinted = Handshake10s(*u);
    (void)u->Close();
    error plain = HandshakePlain(server->port(), config);
    for (const error& e : {fingerprinted, plain}) {
      if (*c.error == '\0') {
        EXPECT_EQ(e, nullptr) << e->Error();
      } else {
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->Error().find(c.error), std::string::npos) << e->Error();
      }
    }
  }
}

TEST(UClientSServerTest, WebsocketHandshakeForcesHttp11UnlessBothAreConfigured) {
  struct Case {
    const char* fingerprint;
    std::vector<std::string> alpn;
    const char* negotiated;
  } cases[] = {
      {"randomizednoalpn", {"http/1.1"}, "http/1.1"},  // the preset has no ALPN extension
      {"chrome", {"h2"}, "http/1.1"},
      {"chrome", {"h2", "http/1.1"}, "h2"},
  };
  pt::TestPki pki;
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3", "-alpn", "h2,http/1.1"}), pki.dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fingerprint) + " " + c.alpn.front());
    Config config = TrustingConfig(pki);
    for (const auto& p : c.alpn) config.add_next_protocol(p);
    auto u = DialU(server->port(), config, c.fingerprint);
    auto [ctx, cancel] = common::context::WithTimeout(Context(), 10s);
    ASSERT_EQ(u->WebsocketHandshakeContext(ctx), nullptr);
    cancel();
    EXPECT_EQ(u->NegotiatedProtocol(), c.negotiated);
    (void)u->Close();
  }
}

// What the server stapled, the path verification built and the channel
// binding reach the connection state, in both versions.
TEST(UClientSServerTest, ConnectionStateCarriesStaplesAndTheVerifiedChain) {
  pt::TestPki pki;
  // An OCSP response for the leaf from openssl's responder, and two SCTs
  // (opaque here) that s_server sends with the leaf.
  {
    BIO* out = BIO_new_file((pki.dir.path() + "/ca.key").c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_bio_PrivateKey(out, pki.ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(out);
  }
  const std::string ca = pki.dir.Write("ca.pem", pki.ca_pem);
  const std::string index = pki.dir.Write("index.txt", "");
  const std::string resp = pki.dir.path() + "/ocsp.der";
  ASSERT_EQ(std::system(("openssl ocsp -index " + index + " -rsigner " + ca + " -rkey " +
                         pki.dir.path() + "/ca.key -CA " + ca + " -issuer " + ca + " -cert " +
                         pki.cert_path + " -respout " + resp + " -ndays 1 >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ifstream rf(resp, std::ios::binary);
  const std::vector<std::uint8_t> ocsp((std::istreambuf_iterator<char>(rf)), {});
  ASSERT_FALSE(ocsp.empty());
  const std::vector<std::string> scts = {"sct-one", "sct-two"};
  std::string list;
  for (const auto& t : scts) list += std::string{char(t.size() >> 8), char(t.size())} + t;
  std::string data = std::string{char(list.size() >> 8), char(list.size())} + list;
  // SERVERINFOV2: context (ClientHello, TLS 1.2 ServerHello, TLS 1.3 Certificate), type 18, length,
  // data.
  std::string info = std::string("\x00\x00\x11\xc0\x00\x12", 6) +
                     std::string{char(data.size() >> 8), char(data.size())} + data;
  const std::string serverinfo =
      pki.dir.Write("serverinfo.pem", "-----BEGIN SERVERINFOV2 FOR CT-----\n" +
                                          ech_internal::EncodeStdBase64(info) +
                                          "\n-----END SERVERINFOV2 FOR CT-----\n");

  const std::vector<std::uint8_t> leaf = pt::CertDer(pki.leaf.get()),
                                  root = pt::CertDer(pki.ca.get());
  struct Case {
    const char* version;
    std::uint16_t code;
    bool scts;  // our client takes them from the leaf's TLS 1.3 entry only
  } cases[] = {{"-tls1_3", 0x0304, true}, {"-tls1_2", 0x0303, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto server = pt::SServer::Start(
        ServerArgs(pki, {c.version, "-status_file", resp, "-serverinfo", serverinfo}),
        pki.dir.path());
    auto u = DialU(server->port(), TrustingConfig(pki), "chrome");
    ASSERT_EQ(Handshake10s(*u), nullptr);
    ConnectionState st = u->ConnectionState();
    EXPECT_EQ(st.Version, c.code);
    EXPECT_FALSE(st.DidResume);
    EXPECT_TRUE(st.NegotiatedProtocolIsMutual);
    ASSERT_EQ(st.VerifiedChains.size(), 1u);
    EXPECT_EQ(st.VerifiedChains[0], (std::vector<std::vector<std::uint8_t>>{leaf, root}));
    ASSERT_EQ(st.OCSPResponse.size(), 1u);
    EXPECT_EQ(st.OCSPResponse[0], ocsp);
    if (c.scts) {
      ASSERT_EQ(st.SignedCertificateTimestamps.size(), 2u);
      EXPECT_EQ(std::string(st.SignedCertificateTimestamps[1].begin(),
                            st.SignedCertificateTimestamps[1].end()),
                "sct-two");
      EXPECT_TRUE(st.TLSUnique.empty());
    } else {
      EXPECT_EQ(st.TLSUnique.size(), 12u);
    }
    (void)u->Close();
  }
}

TEST(UClientSServerTest, ServerNameOfAFailedHandshakeIsEmpty) {
  pt::TestPki pki, other(pt::KeyKind::kEcdsaP256, 86400, "Other CA");
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  auto good = DialU(server->port(), TrustingConfig(pki));
  EXPECT_EQ(good->HandshakeContextServerName(Context()), "localhost");
  (void)good->Close();
  Config untrusting = TrustingConfig(pki);
  untrusting.mutable_certificate(0)->set_certificate(other.ca_pem);
  auto bad = DialU(server->port(), untrusting);
  EXPECT_EQ(bad->HandshakeContextServerName(Context()), "");
  (void)bad->Close();
}

TEST(UClientSServerTest, KeyLogIsWrittenOnlyWhenConfigured) {
  pt::TestPki pki;
  auto server = pt::SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  for (const char* setting : {"", "none", "keys.log"}) {
    SCOPED_TRACE(setting);
    Config config = TrustingConfig(pki);
    std::string path = pki.dir.path() + "/keys.log";
    if (*setting) config.set_master_key_log(std::string(setting) == "none" ? "none" : path);
    auto u = DialU(server->port(), config);
    ASSERT_EQ(Handshake10s(*u), nullptr);
    (void)u->Close();
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    EXPECT_EQ(exists, std::string(setting) == "keys.log");
    if (exists) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::ifstream f(path);
      std::stringstream ss;
      ss << f.rdbuf();
      EXPECT_NE(ss.str().find("CLIENT_TRAFFIC_SECRET_0 "), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korrin::transport::internet::tls
