// TLS 1.2 with ECDHE and AEAD suites against `openssl s_server -tls1_2`, and
// ALPN in both versions.

#include <gtest/gtest.h>

#include <ostream>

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

// One row pins the server to a single suite and a single group, so the outcome is fixed. The
// strings are OpenSSL's names for the command line; id and group are the numbers expected in the
// client's state. The leaf's key must suit the suite: an ECDHE-ECDSA one needs an EC key, an
// ECDHE-RSA one an RSA key.
struct Tls12Case {
  const char* name;
  KeyKind leaf;
  const char* cipher;
  uint16_t id;
  const char* groups;
  uint16_t group;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's bytes.
void PrintTo(const Tls12Case& c, std::ostream* os) { *os << c.name; }

class Tls12Test : public ::testing::TestWithParam<Tls12Case> {};

TEST_P(Tls12Test, NegotiatesAndCarriesData) {
  const Tls12Case& c = GetParam();
  // Declared before the server so that it is destroyed after it: the process stops before the
  // folder with its certificate and output file is removed.
  TestPki pki(c.leaf);
  auto server = SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-tls1_2", "-cipher", c.cipher,
                                "-groups", c.groups},
                               pki.dir.path());
  auto d = Dial(server->port(), DefaultPreset(), TrustingConfig(pki.ca_pem));
  ASSERT_TRUE(d.status.ok()) << d.status.ToString();
  EXPECT_EQ(d.client->state().version, kTls12);
  EXPECT_EQ(d.client->state().cipher_suite, c.id);
  EXPECT_EQ(d.client->state().group, c.group);
  // The extension ties the master secret to the handshake transcript; in TLS 1.2 it has to be
  // negotiated, so it is checked separately.
  EXPECT_TRUE(d.client->state().extended_master_secret);
  // s_server prints the data it receives, so this line turning up in its output shows that client
  // records decrypt there. The case name ties the line to its row.
  std::string line = std::string("twelve ") + c.name + "\n";
  ASSERT_TRUE(d.client->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}).ok());
  EXPECT_TRUE(server->WaitFor(line));
  // The other direction: s_server sends what it reads on its standard input to the client, here 5
  // bytes with the newline.
  server->Send("back\n");
  EXPECT_EQ(ReadAtLeast(*d.client, *d.transport, 5), "back\n");
}

// The rows cover both leaf key types, three AEADs and three groups. The last argument names each
// instance after its row, as in TlsServer/Tls12Test.NegotiatesAndCarriesData/rsa_aes128;
// GoogleTest requires such names to be unique.
INSTANTIATE_TEST_SUITE_P(
    TlsServer, Tls12Test,
    ::testing::Values(
        Tls12Case{"ecdsa_aes128", KeyKind::kEcdsaP256, "ECDHE-ECDSA-AES128-GCM-SHA256",
                  suite::kEcdheEcdsaAes128GcmSha256, "X25519", group::kX25519},
        Tls12Case{"ecdsa_aes256_p256", KeyKind::kEcdsaP256, "ECDHE-ECDSA-AES256-GCM-SHA384",
                  suite::kEcdheEcdsaAes256GcmSha384, "P-256", group::kSecp256r1},
        Tls12Case{"rsa_aes128", KeyKind::kRsa2048, "ECDHE-RSA-AES128-GCM-SHA256", suite::kEcdheRsaAes128GcmSha256,
                  "X25519", group::kX25519},
        Tls12Case{"rsa_chacha_p384", KeyKind::kRsa2048, "ECDHE-RSA-CHACHA20-POLY1305",
                  suite::kEcdheRsaChaCha20Poly1305, "P-384", group::kSecp384r1}),
    [](const auto& info) { return std::string(info.param.name); });

// The only suite on offer here is AES-CBC with HMAC-SHA1. The dial must end in kUnsupported, so a
// caller can tell this from other failures.
TEST(TlsServer12Refusal, ACbcOnlyServerIsRefusedClearly) {
  TestPki pki(KeyKind::kRsa2048);
  auto server = SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, "-tls1_2", "-cipher",
                                "ECDHE-RSA-AES128-SHA"},
                               pki.dir.path());
  auto d = Dial(server->port(), DefaultPreset(), TrustingConfig(pki.ca_pem));
  EXPECT_EQ(d.status.code(), Code::kUnsupported) << d.status.ToString();
}

// The answer travels differently in each version, in EncryptedExtensions for TLS 1.3 and in the
// ServerHello for 1.2, so both are run against the same certificate.
TEST(TlsServerAlpn, TheServersChoiceIsReportedInBothVersions) {
  TestPki pki;
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    auto server = SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, version, "-alpn", "http/1.1"},
                                 pki.dir.path());
    auto d = Dial(server->port(), DefaultPreset(), TrustingConfig(pki.ca_pem));
    ASSERT_TRUE(d.status.ok()) << version << ": " << d.status.ToString();
    EXPECT_EQ(d.client->state().alpn, "http/1.1") << version;
  }
}

}  // namespace
}  // namespace tivane::platform::tls
