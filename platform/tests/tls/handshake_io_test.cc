// What a peer sends during the handshake is answered alike by both ends:
// the same code, the same alert back, the same text with the peer named.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "platform/tls/server.h"
#include "testutil/dial.h"
#include "testutil/loopback.h"
#include "testutil/memory_transport.h"
#include "testutil/pki.h"

namespace tivane::platform::tls {
namespace {

using testing::MemoryTransport;

struct PeerInput {
  const char* name;
  Bytes records;         // what the peer sends where a hello is due
  Code want;
  std::string text;      // "%" stands for the peer: "the server" or "the client"
  bool alert_back;       // whether we answer with an alert
};
void PrintTo(const PeerInput& c, std::ostream* os) { *os << c.name; }

std::string Named(std::string text, const std::string& peer) {
  auto at = text.find('%');
  if (at != std::string::npos) text.replace(at, 1, peer);
  return text;
}

// The error and what went back on the wire, for our client and our server
// reading the same bytes where the peer's hello is due.
struct Outcome {
  Status status;
  Bytes written;
};

Outcome AsClient(const Bytes& records) {
  MemoryTransport t(records);
  auto hello = BuildClientHello(PlainSpec(), {"example.com"});
  Client c(t, ClientConfig{}, std::move(*hello));
  Status s = c.Handshake();
  Bytes w = t.written;
  w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(kRecordHeaderSize + c.sent_client_hello().size()));
  return {s, w};
}

Outcome AsServer(const Bytes& records) {
  MemoryTransport t(records);
  Server s(t, std::make_shared<ServerConfig>());
  Status st = s.Handshake();
  return {st, t.written};
}

class PeerInputTest : public ::testing::TestWithParam<PeerInput> {};

TEST_P(PeerInputTest, BothEndsAnswerAlike) {
  const PeerInput& c = GetParam();
  for (bool server : {false, true}) {
    SCOPED_TRACE(server ? "our server" : "our client");
    Outcome o = server ? AsServer(c.records) : AsClient(c.records);
    ASSERT_FALSE(o.status.ok());
    EXPECT_EQ(o.status.code(), c.want) << o.status.ToString();
    EXPECT_EQ(o.status.message(), Named(c.text, server ? "the client" : "the server"));
    if (c.alert_back) {
      // One plaintext fatal alert record of the code's alert.
      EXPECT_EQ(o.written, (Bytes{21, 3, 3, 0, 2, 2, AlertFor(c.want)}));
    } else {
      EXPECT_TRUE(o.written.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, PeerInputTest,
    ::testing::Values(
        PeerInput{"fatal_alert", {21, 3, 3, 0, 2, 2, 40}, Code::kPeerAlert,
                  "% sent alert handshake_failure (40)", false},
        PeerInput{"unknown_alert", {21, 3, 3, 0, 2, 2, 200}, Code::kPeerAlert, "% sent alert 200", false},
        PeerInput{"close_notify", {21, 3, 3, 0, 2, 1, 0}, Code::kIo, "% sent close_notify during the handshake",
                  false},
        PeerInput{"closed", {}, Code::kIo, "% closed the connection during the handshake", false},
        PeerInput{"bad_alert", {21, 3, 3, 0, 3, 2, 40, 0}, Code::kDecode, "bad alert", true},
        PeerInput{"application_data", {23, 3, 3, 0, 1, 'x'}, Code::kUnexpectedMessage,
                  "application data during the handshake", true},
        PeerInput{"empty_handshake_record", {22, 3, 3, 0, 0}, Code::kDecode, "empty plaintext record", true},
        PeerInput{"bad_change_cipher_spec", {20, 3, 3, 0, 1, 2}, Code::kUnexpectedMessage, "bad ChangeCipherSpec",
                  true},
        PeerInput{"cut_inside_a_record", {22, 3, 3, 0, 9, 2}, Code::kDecode, "the connection ended inside a record",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// A message of the wrong type: both ends name what they wanted and what came.
TEST(HandshakeMessageOrder, WrongMessageNamesBoth) {
  const Bytes finished = {22, 3, 3, 0, 8, hs::kFinished, 0, 0, 4, 1, 2, 3, 4};
  Outcome client = AsClient(finished);
  Outcome server = AsServer(finished);
  EXPECT_EQ(client.status.code(), Code::kUnexpectedMessage);
  EXPECT_EQ(client.status.message(), "expected ServerHello, got message type 20");
  EXPECT_EQ(server.status.code(), Code::kUnexpectedMessage);
  EXPECT_EQ(server.status.message(), "expected ClientHello, got message type 20");
}

// After the handshake a peer's fatal alert reads the same on both ends.
TEST(PostHandshakeAlert, BothEndsNameIt) {
  testing::TestPki pki;
  auto cfg = std::make_shared<ServerConfig>();
  cfg->certificate = *LoadServerCertificate(testing::CertPem(pki.leaf.get()), testing::KeyPem(pki.leaf_key.get()));
  for (bool server_sends : {false, true}) {
    SCOPED_TRACE(server_sends ? "the server sends" : "the client sends");
    testing::LoopbackListener l;
    Status server_read;
    std::jthread server([&] {
      auto t = l.Accept();
      if (!t) return;
      Server s(*t, cfg);
      if (!s.Handshake().ok()) return;
      const uint8_t alert[2] = {2, alert::kCertificateExpired};
      if (server_sends) {
        (void)s.records().WriteRecords(ContentType::kAlert, alert);
      } else {
        uint8_t b[16];
        auto n = s.Read(b);
        server_read = n.ok() ? Ok() : n.err();
      }
    });
    auto d = testing::Dial(l.port(), PlainSpec(), testing::TrustingConfig(pki.ca_pem));
    ASSERT_TRUE(d.status.ok()) << d.status.ToString();
    Status got;
    if (server_sends) {
      uint8_t b[16];
      auto n = d.client->Read(b);
      got = n.ok() ? Ok() : n.err();
    } else {
      const uint8_t alert[2] = {2, alert::kCertificateExpired};
      ASSERT_TRUE(d.client->records().WriteRecords(ContentType::kAlert, alert).ok());
      server.join();
      got = server_read;
    }
    EXPECT_EQ(got.code(), Code::kPeerAlert);
    EXPECT_EQ(got.message(), "the peer sent alert certificate_expired (45)");
    EXPECT_EQ(got.alert(), alert::kCertificateExpired);
  }
}

}  // namespace
}  // namespace tivane::platform::tls
