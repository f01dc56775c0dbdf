// The client against `openssl s_server` on loopback.

#include <gtest/gtest.h>

#include <ostream>

#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "platform/tls/randomized_hello.h"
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

// Runs the TLS client through real handshakes with an s_server process, checks what was negotiated
// and, in most tests, sends data both ways. Each test makes its own TestPki, passes the leaf's
// certificate and key to the server through ServerArgs, and dials with that PKI's CA as root. The
// parameterised suites vary the cipher suite, the key exchange group, the leaf's key type or the
// hello preset. Status is checked before state, and ExpectEcho comes last to show that the
// negotiated keys work in both directions.
std::vector<std::string> ServerArgs(const TestPki& pki, std::vector<std::string> extra) {
  std::vector<std::string> a = {"-cert", pki.cert_path, "-key", pki.key_path};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Data both ways over an established connection: ours is printed by the
// server, and what we type into the server's console reaches us.
void ExpectEcho(SServer& server, testing::Dialed& d, const std::string& tag) {
  // The two directions carry different prefixes, so a line sent back by mistake cannot pass for
  // the answer. The prefix also keeps the tag off the start of the console line, where s_server
  // reads some letters, such as "k", as commands.
  std::string line = "to-server-" + tag + "\n";
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(d.client->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}).ok());
  EXPECT_TRUE(server.WaitFor(line));
  std::string back = "to-client-" + tag + "\n";
  server.Send(back);
  EXPECT_EQ(ReadAtLeast(*d.client, *d.transport, back.size()), back);
}

struct SuiteCase {
  const char* openssl_name;
  uint16_t id;
};
// gtest finds this by overload and prints the name in failure messages instead of the raw bytes of
// the struct.
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.openssl_name; }

class SuiteTest : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(SuiteTest, NegotiatesAndCarriesData) {
  TestPki pki;
  // The server accepts this one TLS 1.3 suite, so the handshake completes only if the client
  // offers it and can run it.
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3", "-ciphersuites", GetParam().openssl_name}), pki.dir.path());
  auto d = Dial(server->port(), PlainSpec(), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  EXPECT_EQ(d.client->state().version, kTls13);
  EXPECT_EQ(d.client->state().cipher_suite, GetParam().id);
  ExpectEcho(*server, d, GetParam().openssl_name);
}

INSTANTIATE_TEST_SUITE_P(TlsServer, SuiteTest,
                         ::testing::Values(SuiteCase{"TLS_AES_128_GCM_SHA256", suite::kAes128GcmSha256},
                                           SuiteCase{"TLS_AES_256_GCM_SHA384", suite::kAes256GcmSha384},
                                           SuiteCase{"TLS_CHACHA20_POLY1305_SHA256", suite::kChaCha20Poly1305Sha256}));

// client_shares are the groups the first hello sends keys for. want_retry is true when the
// server's only group is not among them.
struct GroupCase {
  const char* name;
  const char* server_groups;
  std::vector<uint16_t> client_shares;
  uint16_t want_group;
  bool want_retry;
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class GroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupTest, AgreesOnTheServersGroup) {
  const GroupCase& c = GetParam();
  TestPki pki;
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3", "-groups", c.server_groups}), pki.dir.path());
  // A group without a share must still be listed as supported in the hello: for "retry_p384" the
  // server can ask for P-384 only because the client names it.
  auto d = Dial(server->port(), PlainSpec({}, c.client_shares), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  EXPECT_EQ(d.client->state().group, c.want_group);
  EXPECT_EQ(d.client->state().retried, c.want_retry);
  ExpectEcho(*server, d, c.name);
}

// "p256" and "retry_p256" face the same server and differ only in the client's shares. With a
// P-256 share the first hello is enough; with X25519 alone the server sends a HelloRetryRequest,
// and the group is still P-256 but retried is true.
INSTANTIATE_TEST_SUITE_P(
    TlsServer, GroupTest,
    ::testing::Values(GroupCase{"x25519", "X25519", {group::kX25519, group::kSecp256r1}, group::kX25519, false},
                      GroupCase{"p256", "P-256", {group::kX25519, group::kSecp256r1}, group::kSecp256r1, false},
                      GroupCase{"retry_p256", "P-256", {group::kX25519}, group::kSecp256r1, true},
                      GroupCase{"retry_p384", "P-384", {group::kX25519}, group::kSecp384r1, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct LeafCase {
  const char* name;
  KeyKind kind;
  std::vector<uint16_t> schemes;  // any of these
};
void PrintTo(const LeafCase& c, std::ostream* os) { *os << c.name; }

class LeafTest : public ::testing::TestWithParam<LeafCase> {};

TEST_P(LeafTest, VerifiesTheLeafsSignature) {
  TestPki pki(GetParam().kind);
  auto server = SServer::Start(ServerArgs(pki, {"-tls1_3"}), pki.dir.path());
  auto d = Dial(server->port(), PlainSpec(), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  EXPECT_NE(std::find(GetParam().schemes.begin(), GetParam().schemes.end(), d.client->state().peer_signature_scheme),
            GetParam().schemes.end());
  ASSERT_NE(d.client->state().peer_certificates, nullptr);
  // TLS sends the leaf first, so der[0] must equal the generated leaf byte for byte.
  EXPECT_EQ(d.client->state().peer_certificates->der[0], testing::CertDer(pki.leaf.get()));
}

// An RSA key can sign with any of three hashes, so the server's choice is left open. In TLS 1.3 an
// ECDSA scheme ties the curve to one hash, and Ed25519 has a single scheme.
INSTANTIATE_TEST_SUITE_P(
    TlsServer, LeafTest,
    ::testing::Values(LeafCase{"rsa", KeyKind::kRsa2048, {sig::kRsaPssRsaeSha256, sig::kRsaPssRsaeSha384, sig::kRsaPssRsaeSha512}},
                      LeafCase{"ecdsa_p256", KeyKind::kEcdsaP256, {sig::kEcdsaP256Sha256}},
                      LeafCase{"ecdsa_p384", KeyKind::kEcdsaP384, {sig::kEcdsaP384Sha384}},
                      LeafCase{"ed25519", KeyKind::kEd25519, {sig::kEd25519}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every preset against s_server: with its default groups (X25519 from the
// hello's shares) and with P-256 only (a HelloRetryRequest where the preset
// sends no P-256 share). Presets without TLS 1.3 meet a TLS 1.2 server and
// agree on the same groups through ServerKeyExchange.
class PresetHandshakeTest : public ::testing::TestWithParam<const HelloSpec*> {};

TEST_P(PresetHandshakeTest, CompletesWithSServer) {
  const HelloSpec& spec = *GetParam();
  bool tls13 =
      std::count(spec.supported_versions.begin(), spec.supported_versions.end(), kTls13) != 0;
  TestPki pki(KeyKind::kRsa2048);
  struct Groups {
    const char* arg;
    uint16_t want;
  };
  for (Groups g : {Groups{"X25519:P-256", group::kX25519}, Groups{"P-256", group::kSecp256r1}}) {
    std::vector<std::string> extra = {"-groups", g.arg};
    // Without this flag the server's version range stays open, so a TLS 1.3 preset has to
    // negotiate 1.3 by itself.
    if (!tls13) extra.push_back("-tls1_2");
    auto server = SServer::Start(ServerArgs(pki, extra), pki.dir.path());
    auto d = Dial(server->port(), spec, TrustingConfig(pki.ca_pem));
    ASSERT_TRUE(d.status.ok()) << g.arg << ": " << d.status.ToString();
    EXPECT_EQ(d.client->state().version, tls13 ? kTls13 : kTls12);
    EXPECT_EQ(d.client->state().group, g.want) << g.arg;
    bool has_p256_share = std::count(spec.key_shares.begin(), spec.key_shares.end(), group::kSecp256r1) != 0;
    // HelloRetryRequest exists only in TLS 1.3, so a 1.2 preset expects false in both turns. A 1.3
    // preset with just an X25519 share expects false in the first turn and true in the second.
    EXPECT_EQ(d.client->state().retried, tls13 && g.want == group::kSecp256r1 && !has_p256_share);
    ExpectEcho(*server, d, spec.name);
  }
}

TEST(TlsServerRandomized, RandomizedHellosComplete) {
  TestPki pki(KeyKind::kRsa2048);
  auto server = SServer::Start(ServerArgs(pki, {}), pki.dir.path());
  for (uint64_t seed : {11u, 12u, 13u, 14u}) {
    // Odd seeds pass false and even seeds true, so each setting runs twice. The connection ends
    // with the loop body, which frees the one server for the next seed.
    auto d = Dial(server->port(), RandomizedSpec(seed, TunedRandomizedWeights(), seed % 2 == 0),
                  TrustingConfig(pki.ca_pem));
    ASSERT_TRUE(d.status.ok()) << seed << ": " << d.status.ToString();
    EXPECT_EQ(d.client->state().version, kTls13);
  }
}

// The iOS 11/12 hellos offer NPN next to ALPN: a server that negotiates ALPN
// never answers NPN, and one that would pick NPN is refused plainly instead
// of failing at Finished.
TEST(TlsServerNpn, NpnOnlyServerIsRefusedClearlyAlpnServerIsNot) {
  TestPki pki(KeyKind::kRsa2048);
  const HelloSpec& ios = *FindPreset("ios_11_1");
  // NPN is not defined for TLS 1.3, hence the fixed version.
  auto npn =
      SServer::Start(ServerArgs(pki, {"-tls1_2", "-nextprotoneg", "http/1.1"}), pki.dir.path());
  auto refused = Dial(npn->port(), ios, TrustingConfig(pki.ca_pem));
  EXPECT_EQ(refused.status.code(), Code::kUnsupported) << refused.status.ToString();
  auto both =
      SServer::Start(ServerArgs(pki, {"-tls1_2", "-nextprotoneg", "http/1.1", "-alpn", "http/1.1"}),
                     pki.dir.path());
  auto d = Dial(both->port(), ios, TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  EXPECT_EQ(d.client->state().alpn, "http/1.1");
}

// Parameters are pointers, so the presets must outlive the tests, and both AllPresets() calls must
// yield the same range. Preset names become test names: they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(TlsServer, PresetHandshakeTest, ::testing::ValuesIn(AllPresets().begin(), AllPresets().end()),
                         [](const auto& info) { return info.param->name; });

}  // namespace
}  // namespace tivane::platform::tls
