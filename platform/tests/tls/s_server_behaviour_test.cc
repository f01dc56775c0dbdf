// Key updates, refusals, bulk data and closing, against `openssl s_server`.

#include <fcntl.h>
#include <poll.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <ostream>

#include <thread>

#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "testutil/dial.h"
#include "testutil/pki.h"
#include "testutil/s_server.h"

namespace tivane::platform::tls {
namespace {

using testing::Dial;
using testing::KeyKind;
using testing::ReadAtLeast;
using testing::SServer;
using testing::TestPki;
using testing::TrustingConfig;

ByteSpan AsBytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::vector<std::string> ServerArgs(const TestPki& pki, std::vector<std::string> extra) {
  std::vector<std::string> a = {"-cert", pki.cert_path, "-key", pki.key_path};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(TlsServerKeyUpdate, FollowsTheServersUpdatesAndAnswersRequests) {
  TestPki pki;
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  auto d = Dial(server->port(), PlainSpec(), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  // A round trip first: the server is past its handshake and its tickets
  // are read, so that the socket turning readable below means a KeyUpdate.
  ASSERT_TRUE(d.client->Write(AsBytes("ready\n")).ok());
  ASSERT_TRUE(server->WaitFor("ready\n"));
  server->Send("go\n");
  ASSERT_EQ(ReadAtLeast(*d.client, *d.transport, 3), "go\n");
  // "k": the server updates its keys; "K": and asks us to update ours.
  for (const char* cmd : {"k\n", "K\n", "k\n"}) {
    server->Send(cmd);
    // The console must read the command alone: wait until its KeyUpdate
    // record reaches our socket before typing the next line.
    pollfd p{d.transport->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    std::string line = std::string("after ") + cmd;
    server->Send(line);
    ASSERT_EQ(ReadAtLeast(*d.client, *d.transport, line.size(), std::chrono::seconds(3)), line) << server->Output();
    std::string reply = std::string("reply to ") + cmd;
    ASSERT_TRUE(d.client->Write(AsBytes(reply)).ok());
    ASSERT_TRUE(server->WaitFor(reply)) << server->Output();
  }
  // Our own update, asking the server to update too.
  ASSERT_TRUE(d.client->SendKeyUpdate(true).ok());
  ASSERT_TRUE(d.client->Write(AsBytes("ours\n")).ok());
  ASSERT_TRUE(server->WaitFor("ours\n"));
  server->Send("theirs\n");
  EXPECT_EQ(ReadAtLeast(*d.client, *d.transport, 7), "theirs\n");
  EXPECT_EQ(server->Output().find("ERROR"), std::string::npos) << server->Output();
}

struct RefusalCase {
  const char* name;
  Code want;
  // Adjusts the client configuration; the PKI, the server and the name "localhost" are given.
  std::function<void(ClientConfig&, const TestPki&)> configure;
  long leaf_not_after = 86400;
  std::string sni = "localhost";
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusesWithAClearError) {
  const RefusalCase& c = GetParam();
  TestPki pki(KeyKind::kEcdsaP256, c.leaf_not_after);
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  ClientConfig config = TrustingConfig(pki.ca_pem, c.sni);
  c.configure(config, pki);
  auto d = Dial(server->port(), PlainSpec(), std::move(config), c.sni);
  EXPECT_EQ(d.status.code(), c.want) << d.status.ToString();
  if (c.want != Code::kOk) {
    EXPECT_FALSE(d.status.message().empty());
    uint8_t buf[16];
    EXPECT_FALSE(d.client->Read(buf).ok());  // no data after a refused handshake
  }
}

Sha256 LeafPin(const TestPki& pki) { return CertificateSha256(testing::CertDer(pki.leaf.get())); }

INSTANTIATE_TEST_SUITE_P(
    TlsServer, RefusalTest,
    ::testing::Values(
        RefusalCase{"untrusted_chain", Code::kUntrustedChain,
                    [](ClientConfig& c, const TestPki&) {
                      TestPki other(KeyKind::kEcdsaP256, 86400, "Stranger CA");
                      c.verify.roots = *RootStore::FromPem(other.ca_pem);
                    }},
        // Same CA name, other key: found by name, refused by signature.
        RefusalCase{"impostor_ca", Code::kUntrustedChain,
                    [](ClientConfig& c, const TestPki&) {
                      TestPki other;
                      c.verify.roots = *RootStore::FromPem(other.ca_pem);
                    }},
        RefusalCase{"wrong_name", Code::kNameMismatch, [](ClientConfig&, const TestPki&) {}, 86400, "other.example"},
        RefusalCase{"ip_in_san", Code::kOk, [](ClientConfig&, const TestPki&) {}, 86400, "127.0.0.1"},
        RefusalCase{"ip_not_in_san", Code::kNameMismatch, [](ClientConfig&, const TestPki&) {}, 86400, "127.0.0.2"},
        RefusalCase{"expired_leaf", Code::kCertificateExpired, [](ClientConfig&, const TestPki&) {}, -60},
        RefusalCase{"pin_mismatch", Code::kPinMismatch,
                    [](ClientConfig& c, const TestPki&) { c.verify.pinned_sha256 = {Sha256{1, 2, 3}}; }},
        // A pinned leaf stands on its own: no roots, no name, no dates.
        RefusalCase{"pinned_leaf_without_roots", Code::kOk,
                    [](ClientConfig& c, const TestPki& pki) {
                      c.verify.roots = nullptr;
                      c.verify.name = "not-the-name.example";
                      c.verify.pinned_sha256 = {Sha256{9}, LeafPin(pki)};
                    }},
        RefusalCase{"pinned_expired_leaf", Code::kOk,
                    [](ClientConfig& c, const TestPki& pki) { c.verify.pinned_sha256 = {LeafPin(pki)}; }, -60},
        RefusalCase{"no_roots_configured", Code::kConfig, [](ClientConfig& c, const TestPki&) { c.verify.roots = nullptr; }},
        RefusalCase{"callback_refuses", Code::kBadCertificate,
                    [](ClientConfig& c, const TestPki&) {
                      c.verify.callback = [](const PeerCertificates&) {
                        return Status(Code::kBadCertificate, "refused by the caller");
                      };
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that asks for a client certificate gets an empty one: fine when
// optional, a clear alert from the server when required.
TEST(TlsServerClientAuth, AnEmptyCertificateAnswersARequest) {
  TestPki pki;
  std::string ca = pki.dir.Write("ca.pem", pki.ca_pem);
  {
    auto server = SServer::Start(ServerArgs(pki, {"-tls1_3", "-verify", "1", "-CAfile", ca}), pki.dir.path());
    auto d = Dial(server->port(), PlainSpec(), TrustingConfig(pki.ca_pem));
    ASSERT_TRUE(d.status.ok()) << d.status.ToString();
    ASSERT_TRUE(d.client->Write(AsBytes("anonymous\n")).ok());
    EXPECT_TRUE(server->WaitFor("anonymous\n"));
  }
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3", "-Verify", "1", "-CAfile", ca}), pki.dir.path());
  auto d = Dial(server->port(), PlainSpec(), TrustingConfig(pki.ca_pem));
  // TLS 1.3: our handshake is done before the server refuses; the alert comes with the first read.
  Status s = d.status;
  if (s.ok()) {
    d.transport->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    uint8_t buf[16];
    auto r = d.client->Read(buf);
    ASSERT_FALSE(r.ok());
    s = r.err();
  }
  EXPECT_EQ(s.code(), Code::kPeerAlert) << s.ToString();
  EXPECT_EQ(s.alert(), 116);  // certificate_required
}

TEST(TlsServerPins, APinnedCaInTheChainIsTheOnlyAnchor) {
  TestPki pki;
  std::string chain = pki.dir.Write("chain.pem", pki.ca_pem);
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3", "-cert_chain", chain}), pki.dir.path());
  TestPki stranger;
  ClientConfig config = TrustingConfig(stranger.ca_pem);  // roots that do not matter
  config.verify.pinned_sha256 = {CertificateSha256(testing::CertDer(pki.ca.get()))};
  {
    auto ok = Dial(server->port(), PlainSpec(), config);
    EXPECT_TRUE(ok.status.ok()) << ok.status.ToString();
  }  // s_server serves one connection at a time
  config.verify.name = "other.example";  // the pinned CA still checks the name
  auto wrong = Dial(server->port(), PlainSpec(), config, "other.example");
  EXPECT_EQ(wrong.status.code(), Code::kNameMismatch) << wrong.status.ToString();
}

std::string Sha256Hex(const std::string& s) {
  uint8_t h[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), h, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t b : h) out += {d[b >> 4], d[b & 15]};
  return out;
}

// s_server -rev sends every line back reversed: 4 MiB each way while both
// directions run at once.
TEST(TlsServerBulk, FourMegabytesEachWayArriveIntact) {
  TestPki pki;
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3", "-rev"}), pki.dir.path());
  auto d = Dial(server->port(), PlainSpec(), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  constexpr size_t kLines = 4096;
  constexpr size_t kLineLen = 1023;
  std::string sent, expected;
  std::vector<uint8_t> rnd(kLineLen);
  for (size_t i = 0; i < kLines; ++i) {
    RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
    std::string line;
    for (uint8_t b : rnd) line.push_back(static_cast<char>('a' + b % 26));
    sent += line + "\n";
    expected += std::string(line.rbegin(), line.rend()) + "\n";
  }
  std::thread writer([&] {
    ByteSpan all = AsBytes(sent);
    for (size_t at = 0; at < all.size(); at += 40000) {
      ASSERT_TRUE(d.client->Write(all.subspan(at, std::min<size_t>(40000, all.size() - at))).ok());
    }
  });
  std::string got = ReadAtLeast(*d.client, *d.transport, expected.size(), std::chrono::seconds(60));
  writer.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_EQ(Sha256Hex(got), Sha256Hex(expected));
}

// What REALITY relies on: a hello patched after building is sent byte for
// byte (the server echoes the patched session id) and hashed as patched
// (else the handshake would fail).
TEST(TlsServerPatchedHello, ThePatchedHelloIsSentAndHashedAsPatched) {
  TestPki pki;
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  auto t = std::move(*SocketTransport::Connect("127.0.0.1", server->port()));
  auto hello = BuildClientHello(DefaultPreset(), {"localhost"});
  ASSERT_TRUE(hello.ok());
  std::array<uint8_t, 32> sid;
  for (size_t i = 0; i < sid.size(); ++i) sid[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 32> random;
  random.fill(0x42);
  hello->SetRandom(random);
  ASSERT_TRUE(hello->SetSessionId(sid).ok());
  Bytes patched = hello->raw();
  Client client(*t, TrustingConfig(pki.ca_pem), std::move(*hello));
  ASSERT_FALSE(client.hello().key_shares().empty());
  ASSERT_TRUE(client.Handshake().ok());
  EXPECT_EQ(Bytes(client.sent_client_hello().begin(), client.sent_client_hello().end()), patched);
  // The sent bytes stay for the caller; the shares' private keys are gone.
  EXPECT_TRUE(client.hello().key_shares().empty());
  EXPECT_FALSE(client.hello().X25519PrivateKey());
  ByteSpan sh = client.server_hello();
  ASSERT_GT(sh.size(), 39u + 32u);
  EXPECT_EQ(sh[38], 32);  // legacy_session_id_echo
  EXPECT_TRUE(std::equal(sid.begin(), sid.end(), sh.begin() + 39));
}

// What Vision drains after the handshake: the unread rest of a decrypted
// record, then the raw bytes of records not yet opened.
TEST(TlsServerTakeOver, UnreadPlaintextAndUnopenedRecordsAreHandedOver) {
  TestPki pki;
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  auto d = Dial(server->port(), PlainSpec(), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok());
  server->Send("0123456789abcdefghij\n");
  d.transport->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  uint8_t one[1];
  auto n = d.client->Read(one);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(one[0], '0');
  std::vector<uint8_t> rest = d.client->TakePendingPlaintext();
  EXPECT_EQ(std::string(rest.begin(), rest.end()), std::string("123456789abcdefghij\n"));
  EXPECT_TRUE(d.client->TakePendingPlaintext().empty());
  // Records received but not opened come out as they are, at a record boundary.
  std::vector<uint8_t> raw = d.client->TakeBufferedRecords();
  if (!raw.empty()) {
    EXPECT_EQ(raw[0], 23);
  }
  EXPECT_TRUE(d.client->records().buffered_input().empty());
}

// s_server -www answers one request and then sends close_notify.
TEST(TlsServerClose, ThePeersCloseNotifyEndsReading) {
  TestPki pki;
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3", "-www"}), pki.dir.path());
  auto d = Dial(server->port(), PlainSpec(), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  ASSERT_TRUE(d.client->Write(AsBytes("GET / HTTP/1.0\r\n\r\n")).ok());
  d.transport->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::string page;
  uint8_t buf[4096];
  Result<size_t> r = size_t{0};
  while ((r = d.client->Read(buf)).ok()) page.append(reinterpret_cast<char*>(buf), *r);
  EXPECT_EQ(r.err().code(), Code::kEof) << r.err().ToString();
  EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 100);
  EXPECT_EQ(d.client->Read(buf).err().code(), Code::kEof);  // and it stays so
}

}  // namespace
}  // namespace tivane::platform::tls
