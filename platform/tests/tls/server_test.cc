// Our TLS 1.3 server against our client and against `openssl s_client`.

#include <gtest/gtest.h>

#include <ostream>
#include <openssl/sha.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "platform/tls/server.h"
#include "testutil/bytes_room.h"
#include "testutil/dial.h"
#include "testutil/loopback.h"
#include "testutil/pki.h"

namespace tivane::platform::tls {
namespace {

using testing::KeyKind;
using testing::LoopbackListener;
using testing::TestPki;
using testing::TrustingConfig;

std::shared_ptr<ServerConfig> ConfigFor(const TestPki& pki) {
  auto cfg = std::make_shared<ServerConfig>();
  auto cert = LoadServerCertificate(testing::CertPem(pki.leaf.get()), testing::KeyPem(pki.leaf_key.get()));
  if (!cert.ok()) throw std::runtime_error(cert.err().ToString());
  cfg->certificate = *cert;
  return cfg;
}

Bytes Sha256Of(ByteSpan b) {
  Bytes d(32);
  SHA256(b.data(), b.size(), d.data());
  return d;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

// Reads exactly n bytes or fails.
template <typename Conn>
Bytes ReadExactly(Conn& c, size_t n) {
  Bytes out;
  uint8_t buf[16384];
  while (out.size() < n) {
    auto r = c.Read(buf);
    if (!r.ok()) break;
    out.insert(out.end(), buf, buf + *r);
  }
  return out;
}

struct PairCase {
  const char* name;
  KeyKind leaf;
  std::vector<uint16_t> client_suites;
  std::vector<uint16_t> client_shares;
  std::vector<uint16_t> server_groups;
  uint16_t want_suite;
  uint16_t want_group;
  bool want_retry;
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class ServerPairTest : public ::testing::TestWithParam<PairCase> {};

// Handshake with our client, then a megabyte each way concurrently.
TEST_P(ServerPairTest, HandshakesAndCarriesBulkBothWays) {
  const PairCase& c = GetParam();
  TestPki pki(c.leaf);
  auto cfg = ConfigFor(pki);
  cfg->groups = c.server_groups;
  cfg->alpn = {"h2", "http/1.1"};
  LoopbackListener l;
  const Bytes up = RandomBytes(1 << 20, 1), down = RandomBytes(1 << 20, 2);
  Bytes server_got;
  Status server_status;
  std::string server_name;
  std::jthread server([&] {
    auto t = l.Accept();
    if (!t) return;
    Server s(*t, cfg);
    server_status = s.Handshake();
    if (!server_status.ok()) return;
    server_name = s.state().server_name;
    std::jthread writer([&] { (void)s.Write(down); });
    server_got = ReadExactly(s, up.size());
    writer.join();
    (void)s.Close();
  });
  auto spec = PlainSpec(c.client_suites, c.client_shares);
  auto d = testing::Dial(l.port(), spec, TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  EXPECT_EQ(d.client->state().cipher_suite, c.want_suite);
  EXPECT_EQ(d.client->state().group, c.want_group);
  EXPECT_EQ(d.client->state().retried, c.want_retry);
  std::jthread writer([&] { ASSERT_TRUE(d.client->Write(up).ok()); });
  Bytes client_got = ReadExactly(*d.client, down.size());
  writer.join();
  server.join();
  ASSERT_TRUE(server_status.ok()) << server_status.ToString();
  EXPECT_EQ(server_name, "localhost");
  EXPECT_EQ(Sha256Of(client_got), Sha256Of(down));
  EXPECT_EQ(Sha256Of(server_got), Sha256Of(up));
}

INSTANTIATE_TEST_SUITE_P(
    Server, ServerPairTest,
    ::testing::Values(
        PairCase{"ed25519_x25519", KeyKind::kEd25519, {}, {group::kX25519}, {group::kX25519},
                 suite::kAes128GcmSha256, group::kX25519, false},
        PairCase{"p256_aes256", KeyKind::kEcdsaP256, {suite::kAes256GcmSha384}, {group::kX25519},
                 {group::kX25519}, suite::kAes256GcmSha384, group::kX25519, false},
        PairCase{"rsa_chacha", KeyKind::kRsa2048, {suite::kChaCha20Poly1305Sha256}, {group::kX25519},
                 {group::kX25519}, suite::kChaCha20Poly1305Sha256, group::kX25519, false},
        PairCase{"hybrid", KeyKind::kEcdsaP256, {}, {group::kX25519MlKem768, group::kX25519},
                 {group::kX25519MlKem768, group::kX25519}, suite::kAes128GcmSha256, group::kX25519MlKem768, false},
        // The client's only share is P-256; the server wants X25519 and asks again.
        PairCase{"retry", KeyKind::kEcdsaP256, {}, {group::kSecp256r1}, {group::kX25519},
                 suite::kAes128GcmSha256, group::kX25519, true}),
    [](const auto& info) { return std::string(info.param.name); });

// `openssl s_client`, a peer nobody here wrote, verifies our chain and
// CertificateVerify, sends a line and gets our answer before our close_notify.
TEST(ServerWithSClient, VerifiesAndExchangesData) {
  for (KeyKind kind : {KeyKind::kEd25519, KeyKind::kEcdsaP256, KeyKind::kRsa2048}) {
    TestPki pki(kind);
    auto cfg = ConfigFor(pki);
    LoopbackListener l;
    std::string out = pki.dir.path() + "/s_client.out";
    std::string cmd = "echo ping-from-s_client | timeout 20 openssl s_client -connect 127.0.0.1:" +
                      std::to_string(l.port()) + " -servername localhost -tls1_3 -CAfile " + pki.dir.path() +
                      "/ca.pem -verify_return_error -ign_eof > " + out + " 2>&1";
    pki.dir.Write("ca.pem", pki.ca_pem);
    std::jthread client([&] { (void)std::system(cmd.c_str()); });
    auto t = l.Accept();
    ASSERT_TRUE(t);
    Server s(*t, cfg);
    ASSERT_TRUE(s.Handshake().ok());
    std::string line;
    uint8_t buf[256];
    while (line.find('\n') == std::string::npos) {
      auto n = s.Read(buf);
      ASSERT_TRUE(n.ok()) << n.err().ToString();
      line.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(line, "ping-from-s_client\n");
    std::string reply = "pong-from-server\n";
    ASSERT_TRUE(s.Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}).ok());
    (void)s.Close();
    client.join();
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("Verify return code: 0 (ok)"), std::string::npos) << ss.str();
    EXPECT_NE(ss.str().find("pong-from-server"), std::string::npos) << ss.str();
  }
}

// Multi-buffer writes: 8 KiB pieces, eight to a call, the way the core hands
// them over (one piece a little short now and then).
template <typename Conn>
Status WriteInPieces(Conn& c, const Bytes& data,
                     const std::function<void(size_t)>& after_call = {}) {
  for (size_t at = 0, call = 0; at < data.size(); ++call) {
    std::vector<ByteSpan> pieces;
    for (int i = 0; i < 8 && at < data.size(); ++i) {
      size_t n = std::min<size_t>(8192 - (call + i) % 3, data.size() - at);
      pieces.push_back(ByteSpan(data).subspan(at, n));
      at += n;
    }
    Status s = c.WriteGathered(pieces);
    if (!s.ok()) return s;
    if (after_call) after_call(call);
  }
  return Ok();
}

// Burst reads until the stream ends; the error that ended it. Records are
// opened into 8 KiB pieces, the first one what a flow's last buffer has
// left, as a multi-buffer read opens them.
template <typename Conn>
Status ReadInBursts(Conn& c, Bytes& got, size_t want = SIZE_MAX) {
  while (got.size() < want) {
    const size_t before = got.size();
    Result<size_t> r = Error(Code::kInternal, "unread");
    {
      testing::BytesRoom room(got, 8192, got.size() % 8192);
      r = c.ReadAvailable(room);
    }
    if (r.ok() && got.size() != before + *r)
      return Error(Code::kInternal, "committed bytes miscounted");
    if (!r.ok()) return r.err();
    if (*r == 0) return Error(Code::kInternal, "a burst read returned nothing");
  }
  return Ok();
}

// Both ways at once in bursts, the client asking for key updates mid-stream,
// each side half-closing after its last write: every byte arrives in order
// before the peer's end, on both sides.
TEST(ServerBursts, CarryBulkAcrossKeyUpdatesAndHalfCloses) {
  TestPki pki(KeyKind::kEcdsaP256);
  auto cfg = ConfigFor(pki);
  LoopbackListener l;
  const Bytes up = RandomBytes(3 << 20, 3), down = RandomBytes(3 << 20, 4);
  Bytes server_got;
  Status server_write, server_end;
  std::jthread server([&] {
    auto t = l.Accept();
    if (!t) return;
    Server s(*t, cfg);
    if (!s.Handshake().ok()) return;
    std::jthread writer([&] {
      server_write = WriteInPieces(s, down);
      if (server_write.ok()) server_write = s.CloseWrite();
    });
    server_end = ReadInBursts(s, server_got);
    writer.join();
    (void)s.Close();
  });
  auto d = testing::Dial(l.port(), PlainSpec(), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  Status client_write;
  std::jthread writer([&] {
    client_write = WriteInPieces(*d.client, up, [&](size_t call) {
      if (call % 16 == 5) (void)d.client->SendKeyUpdate(true);
    });
    if (client_write.ok()) client_write = d.client->CloseWrite();
  });
  Bytes client_got;
  Status client_end = ReadInBursts(*d.client, client_got);
  writer.join();
  server.join();
  EXPECT_TRUE(client_write.ok()) << client_write.ToString();
  EXPECT_TRUE(server_write.ok()) << server_write.ToString();
  EXPECT_EQ(client_end.code(), Code::kEof) << client_end.ToString();
  EXPECT_EQ(server_end.code(), Code::kEof) << server_end.ToString();
  EXPECT_EQ(client_got.size(), down.size());
  EXPECT_EQ(server_got.size(), up.size());
  EXPECT_EQ(Sha256Of(client_got), Sha256Of(down));
  EXPECT_EQ(Sha256Of(server_got), Sha256Of(up));
}

// After a bulk burst the peer goes quiet: the next read waits holding no
// buffer, and neither side keeps the bulk's read or write buffer.
TEST(ServerBursts, AQuietConnectionKeepsNoBulkBuffers) {
  TestPki pki(KeyKind::kEcdsaP256);
  auto cfg = ConfigFor(pki);
  LoopbackListener l;
  const Bytes bulk = RandomBytes(1 << 20, 5);
  const Bytes ping = {'p', 'i', 'n', 'g'};
  std::promise<void> drained;
  size_t server_out = SIZE_MAX;
  std::jthread server([&] {
    auto t = l.Accept();
    if (!t) return;
    Server s(*t, cfg);
    if (!s.Handshake().ok()) return;
    if (!WriteInPieces(s, bulk).ok()) return;
    server_out = s.records().output_capacity();
    drained.get_future().wait();
    (void)s.Write(ping);
    (void)s.Close();
  });
  auto d = testing::Dial(l.port(), PlainSpec(), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  Bytes got;
  ASSERT_TRUE(ReadInBursts(*d.client, got, bulk.size()).ok());
  ASSERT_EQ(got.size(), bulk.size());
  drained.set_value();
  ASSERT_TRUE(ReadInBursts(*d.client, got, bulk.size() + ping.size()).ok());
  EXPECT_EQ(Bytes(got.end() - 4, got.end()), ping);
  EXPECT_EQ(d.client->records().input_capacity(), 0u);
  server.join();
  EXPECT_EQ(server_out, 0u);
}

// A quiet connection is awaited without being read: the wait ends once the
// peer writes and leaves its bytes to the reads; with plaintext left over
// from a read, or the peer's close, it ends at once. A wait that blocked
// where it should not fails on the transport's deadline instead of hanging.
TEST(ServerBursts, WaitReadableEndsWithThePeersBytesAndLeavesThemToRead) {
  TestPki pki(KeyKind::kEcdsaP256);
  auto cfg = ConfigFor(pki);
  LoopbackListener l;
  const std::string text = "hello world";
  std::promise<void> go, done;
  std::atomic<bool> written{false};
  std::jthread server([&] {
    auto t = l.Accept();
    if (!t) return;
    Server s(*t, cfg);
    if (!s.Handshake().ok()) return;
    go.get_future().wait();
    written = true;
    (void)s.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    done.get_future().wait();
    (void)s.Close();
  });
  auto d = testing::Dial(l.port(), PlainSpec(), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  d.transport->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::jthread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    go.set_value();
  });
  Status waited = d.client->WaitReadable();
  ASSERT_TRUE(waited.ok()) << waited.ToString();
  EXPECT_TRUE(written.load());
  uint8_t head[5];
  auto r = d.client->Read(head);
  ASSERT_TRUE(r.ok()) << r.err().ToString();
  ASSERT_EQ(*r, sizeof head);
  EXPECT_EQ(std::string(head, head + *r), "hello");
  // The rest of the record is held as plaintext: no wait for the socket.
  waited = d.client->WaitReadable();
  ASSERT_TRUE(waited.ok()) << waited.ToString();
  uint8_t tail[32];
  r = d.client->Read(tail);
  ASSERT_TRUE(r.ok()) << r.err().ToString();
  EXPECT_EQ(std::string(tail, tail + *r), " world");
  done.set_value();
  waited = d.client->WaitReadable();
  ASSERT_TRUE(waited.ok()) << waited.ToString();
  EXPECT_EQ(d.client->Read(tail).err().code(), Code::kEof);
}

// `openssl s_client` sends a file in records of its own making, which our
// server takes in bursts, and takes our gathered records (it refuses any
// over the plaintext limit) until our close_notify.
TEST(ServerWithSClient, TakesBurstsAndGatheredRecords) {
  TestPki pki(KeyKind::kEcdsaP256);
  auto cfg = ConfigFor(pki);
  LoopbackListener l;
  Bytes sent = RandomBytes(1 << 20, 6), answer = RandomBytes(1 << 20, 7);
  pki.dir.Write("in.bin", std::string(sent.begin(), sent.end()));
  std::string out = pki.dir.path() + "/out.bin";
  std::string cmd = "timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(l.port()) +
                    " -servername localhost -tls1_3 -quiet < " + pki.dir.path() + "/in.bin > " +
                    out + " 2>" + pki.dir.path() + "/err.txt";
  std::jthread client([&] { (void)std::system(cmd.c_str()); });
  auto t = l.Accept();
  ASSERT_TRUE(t);
  Server s(*t, cfg);
  ASSERT_TRUE(s.Handshake().ok());
  Bytes got;
  Status read = ReadInBursts(s, got, sent.size());
  ASSERT_TRUE(read.ok()) << read.ToString();
  EXPECT_EQ(Sha256Of(got), Sha256Of(sent));
  ASSERT_TRUE(WriteInPieces(s, answer).ok());
  (void)s.Close();
  client.join();
  std::ifstream f(out, std::ios::binary);
  std::string printed((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(printed.size(), answer.size());
  EXPECT_EQ(Sha256Of(Bytes(printed.begin(), printed.end())), Sha256Of(answer));
}

// Hellos the server cannot answer: a clear error, an alert to the peer, no hang.
TEST(ServerRefuses, UnusableHellos) {
  TestPki pki;
  auto cfg = ConfigFor(pki);
  struct Case {
    const char* name;
    const char* args;
    Code want;
  } cases[] = {
      {"tls12 only", "-tls1_2", Code::kProtocolVersion},
      {"no common group", "-tls1_3 -groups P-384", Code::kHandshakeFailure},
      {"no common suite", "-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256", Code::kHandshakeFailure},
  };
  for (const Case& c : cases) {
    LoopbackListener l;
    std::string cmd = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(l.port()) + " " + c.args +
                      " < /dev/null > /dev/null 2>&1";
    std::jthread client([&] { (void)std::system(cmd.c_str()); });
    auto t = l.Accept();
    ASSERT_TRUE(t);
    Server s(*t, cfg);
    HandshakeLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Status st = s.Handshake(limits);
    EXPECT_EQ(st.code(), c.want) << c.name << ": " << st.ToString();
  }
}

// Bytes that are not TLS at all.
TEST(ServerRefuses, GarbageAndEarlyEnd) {
  TestPki pki;
  auto cfg = ConfigFor(pki);
  for (std::string input : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("\x16\x03\x01\x00\x05\x01\x00\x00", 8)}) {
    LoopbackListener l;
    std::jthread client([&] {
      auto t = SocketTransport::Connect("127.0.0.1", l.port());
      if (!t.ok()) return;
      (void)(*t)->Write({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
      (void)(*t)->CloseWrite();
      uint8_t b[64];
      while (true) {
        auto n = (*t)->Read(b);
        if (!n.ok() || *n == 0) break;
      }
    });
    auto t = l.Accept();
    ASSERT_TRUE(t);
    Server s(*t, cfg);
    Status st = s.Handshake();
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.code(), Code::kInternal) << st.ToString();
  }
}

}  // namespace
}  // namespace tivane::platform::tls
