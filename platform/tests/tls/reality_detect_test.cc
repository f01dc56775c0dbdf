// Post-handshake records: the tickets our server sends in records of given
// lengths, what our client makes of them, the probe's failures and the
// table's bound. The probe against real sites is tested in the core, where
// a relay reads the records on the wire.

#include <gtest/gtest.h>

#include <thread>

#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "platform/tls/reality_detect.h"
#include "platform/tls/server.h"
#include "testutil/dial.h"
#include "testutil/loopback.h"
#include "testutil/pki.h"
#include "testutil/reality_hello.h"
#include "testutil/s_server.h"

namespace tivane::platform::tls {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::TestPki;

// The client's stream with the framing of every record it reads noted
// (outer type and length field), as an observer of the wire sees it.
class Tap final : public Transport {
 public:
  explicit Tap(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    auto n = inner_->Read(out);
    if (!n.ok()) return n;
    buf_.insert(buf_.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    while (buf_.size() >= 5 && buf_.size() >= 5 + (static_cast<size_t>(buf_[3]) << 8 | buf_[4])) {
      size_t len = static_cast<size_t>(buf_[3]) << 8 | buf_[4];
      records.push_back({buf_[0], len});
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(5 + len));
    }
    return n;
  }
  Status Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  void SetDeadline(Deadline d) override { inner_->SetDeadline(d); }
  void Shutdown() override { inner_->Shutdown(); }
  Status CloseWrite() override { return inner_->CloseWrite(); }

  std::vector<std::pair<uint8_t, size_t>> records;

 private:
  std::unique_ptr<Transport> inner_;
  Bytes buf_;
};

std::shared_ptr<ServerConfig> ServerConfigFor(const TestPki& pki, uint16_t suite) {
  auto cfg = std::make_shared<ServerConfig>();
  auto cert = LoadServerCertificate(testing::CertPem(pki.leaf.get()), testing::KeyPem(pki.leaf_key.get()));
  if (!cert.ok()) throw std::runtime_error(cert.err().ToString());
  cfg->certificate = *cert;
  cfg->cipher_suites = {suite};
  return cfg;
}

// Our server sends tickets of the given lengths, then "data"; our client
// must take the tickets in its stride, and the wire must show exactly the
// (clamped) lengths, each before the first application byte.
TEST(RealityTickets, RecordsHaveTheLengthsAndTheClientDiscardsThem) {
  TestPki pki;
  struct Case {
    const char* name;
    uint16_t suite;
    std::vector<uint16_t> lens;
    std::vector<size_t> want;
  } cases[] = {
      {"none", suite::kAes128GcmSha256, {}, {}},
      {"stock pair", suite::kAes128GcmSha256, {250, 250}, {250, 250}},
      {"smallest", suite::kAes256GcmSha384, {kMinTicketRecord}, {kMinTicketRecord}},
      {"padded past the ticket cap", suite::kChaCha20Poly1305Sha256, {1500, 4000}, {1500, 4000}},
      {"largest", suite::kAes128GcmSha256, {kMaxTicketRecord}, {kMaxTicketRecord}},
      {"clamped", suite::kAes128GcmSha256, {22, 20000}, {kMinTicketRecord, kMaxTicketRecord}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackListener listener;
    Status served;
    std::jthread server([&] {
      auto t = listener.Accept();
      if (!t) return;
      Server s(*t, ServerConfigFor(pki, c.suite));
      served = s.Handshake();
      if (served.ok()) served = SendTicketRecords(s, c.lens);
      static const uint8_t kData[] = {'d', 'a', 't', 'a'};
      if (served.ok()) served = s.Write(kData);
      uint8_t buf[16];
      (void)s.Read(buf);  // until the client closes
    });
    auto socket = SocketTransport::Connect("127.0.0.1", listener.port());
    ASSERT_TRUE(socket.ok());
    Tap tap(std::move(*socket));
    HelloOptions o;
    o.server_name = "localhost";
    auto hello = BuildClientHello(DefaultPreset(), o);
    ASSERT_TRUE(hello.ok());
    Client client(tap, testing::TrustingConfig(pki.ca_pem), std::move(*hello));
    ASSERT_TRUE(client.Handshake().ok());
    EXPECT_EQ(testing::ReadAtLeast(client, tap, 4), "data");
    (void)client.Close();
    server.join();
    ASSERT_TRUE(served.ok()) << served.ToString();
    EXPECT_EQ(client.tickets_received(), c.lens.size());
    // The last record is the data; the tickets come right before it.
    ASSERT_GE(tap.records.size(), c.want.size() + 1);
    std::vector<size_t> got;
    for (size_t i = tap.records.size() - 1 - c.want.size(); i + 1 < tap.records.size(); ++i) {
      EXPECT_EQ(tap.records[i].first, 23);
      got.push_back(tap.records[i].second);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(tap.records.back().second, 4u + 1 + 16);
  }
}

// The tickets go out before Serve hands the connection on, so a Vision-style
// switch to the raw stream after the first application record finds no
// ticket bytes among the buffered records on either side.
TEST(RealityTickets, ComeBeforeTheConnectionIsHandedOn) {
  ClearDetectedRecordLens();
  LoopbackListener listener;
  const std::string dest = "127.0.0.1:9";  // never dialed
  const uint16_t lens[] = {250, 1500};
  ASSERT_TRUE(StoreDetectedRecordLens(dest, "www.example.com", lens));
  auto [priv, pub] = testing::X25519KeyPair();
  RealityServerConfig cfg;
  cfg.dest = dest;
  cfg.server_names = {"www.example.com"};
  cfg.private_key = priv;
  cfg.short_ids = {ShortId{}};
  auto gateway = RealityServer::Create(cfg);
  ASSERT_TRUE(gateway.ok());
  Status served;
  Bytes server_buffered;
  std::jthread server([&] {
    auto conn = (*gateway)->Serve(listener.Accept());
    if (!conn.ok()) {
      served = conn.err();
      return;
    }
    static const uint8_t kTls[] = {'t', 'l', 's'}, kRaw[] = {'r', 'a', 'w'};
    served = (*conn)->tls().Write(kTls);
    if (served.ok()) served = (*conn)->raw().Write(kRaw);
    uint8_t buf[16];
    auto n = (*conn)->tls().Read(buf);  // the client's first record
    if (!n.ok()) served = n.err();
    server_buffered = (*conn)->tls().TakeBufferedRecords();
  });
  auto socket = SocketTransport::Connect("127.0.0.1", listener.port());
  ASSERT_TRUE(socket.ok());
  HelloOptions o;
  o.server_name = "www.example.com";
  auto hello = BuildClientHello(DefaultPreset(), o);
  ASSERT_TRUE(hello.ok());
  auto key = testing::SealSessionId(*hello, pub, {});
  Client client(**socket, testing::HmacLeafConfig(key, std::make_shared<bool>()), std::move(*hello));
  ASSERT_TRUE(client.Handshake().ok());
  static const uint8_t kUp[] = {'u', 'p'};
  ASSERT_TRUE(client.Write(kUp).ok());
  EXPECT_EQ(testing::ReadAtLeast(client, **socket, 3), "tls");
  EXPECT_EQ(client.tickets_received(), 2u);
  EXPECT_TRUE(client.TakePendingPlaintext().empty());
  Bytes raw = client.TakeBufferedRecords();
  uint8_t buf[16];
  while (raw.size() < 3) {
    auto n = (*socket)->Read(buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    raw.insert(raw.end(), buf, buf + *n);
  }
  EXPECT_EQ(std::string(raw.begin(), raw.end()), "raw");
  server.join();
  ASSERT_TRUE(served.ok()) << served.ToString();
  EXPECT_TRUE(server_buffered.empty());
  ClearDetectedRecordLens();
}

// Every way a probe can fail ends in its error within the limits and leaves
// no result; a later success for the same target is kept.
TEST(RealityDetect, FailuresEndInTimeAndStoreNothing) {
  ClearDetectedRecordLens();
  TestPki pki;
  LoopbackListener silent;  // accepts, never answers
  LoopbackListener plain;   // answers with no TLS at all
  std::jthread plain_site([&] {
    auto t = plain.Accept();
    if (!t) return;
    static const char kReply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    (void)t->Write({reinterpret_cast<const uint8_t*>(kReply), sizeof kReply - 1});
    uint8_t buf[4096];
    while (true) {
      auto n = t->Read(buf);
      if (!n.ok() || *n == 0) break;
    }
  });
  auto tls12 = testing::SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-tls1_2"}, pki.dir.path());
  struct Case {
    const char* name;
    std::string dest;
    std::string type;
    Code want;
  } cases[] = {
      {"refused", "127.0.0.1:" + std::to_string(testing::FreePort()), "tcp", Code::kIo},
      {"no such socket", pki.dir.path() + "/none.sock", "unix", Code::kIo},
      {"silent", "127.0.0.1:" + std::to_string(silent.port()), "tcp", Code::kTimeout},
      {"not TLS", "127.0.0.1:" + std::to_string(plain.port()), "tcp", Code::kUnexpectedMessage},
      {"TLS 1.2 only", "127.0.0.1:" + std::to_string(tls12->port()), "tcp", Code::kProtocolVersion},
  };
  DetectLimits limits{1000ms, 1000ms, 500ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RealityServerConfig cfg;
    cfg.dest = c.dest;
    cfg.type = c.type;
    cfg.server_names = {"www.example.com"};
    auto start = std::chrono::steady_clock::now();
    auto failures = DetectPostHandshakeRecordLens(cfg, limits);
    // Generous: the point is that it ends on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].server_name, "www.example.com");
    EXPECT_EQ(failures[0].error.code(), c.want) << failures[0].error.ToString();
    EXPECT_FALSE(DetectedRecordLens(c.dest, "www.example.com"));
  }
}

TEST(RealityDetect, TableIsBoundedAndKeyedByTargetAndName) {
  ClearDetectedRecordLens();
  const uint16_t two[] = {250, 251};
  ASSERT_TRUE(StoreDetectedRecordLens("a:443", "x", two));
  EXPECT_FALSE(DetectedRecordLens("a:443", "y"));
  EXPECT_FALSE(DetectedRecordLens("b:443", "x"));
  EXPECT_EQ(DetectedRecordLens("a:443", "x"), (std::vector<uint16_t>{250, 251}));
  const std::vector<uint16_t> many(kMaxPostHandshakeRecords + 3, 300);
  ASSERT_TRUE(StoreDetectedRecordLens("a:443", "x", many));
  EXPECT_EQ(DetectedRecordLens("a:443", "x")->size(), kMaxPostHandshakeRecords);

  for (size_t i = 1; i < kMaxDetectedTargets; ++i) ASSERT_TRUE(StoreDetectedRecordLens("a:443", std::to_string(i), two));
  // Full: a new key is refused, a known one still updated.
  EXPECT_FALSE(StoreDetectedRecordLens("a:443", "one too many", two));
  EXPECT_FALSE(DetectedRecordLens("a:443", "one too many"));
  EXPECT_TRUE(StoreDetectedRecordLens("a:443", "x", {}));
  EXPECT_EQ(DetectedRecordLens("a:443", "x"), std::vector<uint16_t>{});
  ClearDetectedRecordLens();
}

}  // namespace
}  // namespace tivane::platform::tls
