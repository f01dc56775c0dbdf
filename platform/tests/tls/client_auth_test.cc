// Client certificates: the CertificateRequest parsers of both versions, and
// the scheme the client signs with, against `openssl s_server -Verify 1`
// restricted to a few schemes.

#include "platform/tls/client_auth.h"

#include <gtest/gtest.h>

#include "platform/bytes/byte_writer.h"
#include "platform/tls/constants.h"
#include "platform/tls/presets.h"
#include "testutil/dial.h"
#include "testutil/pki.h"
#include "testutil/s_server.h"

namespace tivane::platform::tls {
namespace {

using testing::KeyKind;
using testing::TestPki;

// One extension as Request13 writes it: the id and body go out as given, and only the body's
// two-byte length is added. A test can therefore hand the parser a body that is broken inside
// while the framing around it stays correct.
struct Ext {
  uint16_t id;
  Bytes body;
};

Bytes Schemes(std::initializer_list<uint16_t> schemes, int extra_byte = -1) {
  Bytes b;
  bytes::ByteWriter w(b);
  w.Prefixed(2, [&] {
    for (uint16_t s : schemes) w.U16(s);
    if (extra_byte >= 0) w.U8(static_cast<uint8_t>(extra_byte));
  });
  return b;
}

// Puts a two-byte length around the list and another around each name. Names({}) is 00 00, an
// empty list, while Names({{}}) is 00 02 00 00, a list with one empty name; the table treats these
// as separate cases.
Bytes Names(std::initializer_list<Bytes> names) {
  Bytes b;
  bytes::ByteWriter w(b);
  w.Prefixed(2, [&] {
    for (const Bytes& n : names) w.Prefixed(2, [&] { w.Bytes(n); });
  });
  return b;
}

// Builds the message body without its handshake header: the context under a one-byte length, then
// the extensions under a two-byte one. The trailing bytes come after both, so no length covers
// them and a parser sees them only if it checks that its input is used up.
Bytes Request13(const Bytes& context, const std::vector<Ext>& exts, const Bytes& trailing = {}) {
  Bytes b;
  bytes::ByteWriter w(b);
  w.Prefixed(1, [&] { w.Bytes(context); });
  w.Prefixed(2, [&] {
    for (const Ext& e : exts) {
      w.U16(e.id);
      w.Prefixed(2, [&] { w.Bytes(e.body); });
    }
  });
  w.Bytes(trailing);
  return b;
}

// Joins parts without adding any length, so each part must bring its own. In a 1.2 request {2, 1,
// 64} is the count 2 followed by two certificate type bytes.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kName = {0x30, 0x03, 0x31, 0x01, 0x00};  // the bytes are opaque to the parser

TEST(SessCertificateRequestTest, ParsersTakeWellFormedRequestsAndRefuseTheRest) {
  // Each accepted row carries exactly this list, which is why one expected value serves them all
  // after parsing.
  const Bytes sigs = Schemes({sig::kRsaPssRsaeSha256, sig::kEcdsaP256Sha256});
  struct Case {
    const char* what;
    bool tls13;
    Bytes body;
    bool ok;
  } cases[] = {
      {"1.3 full", true, Request13({7}, {{ext::kSignatureAlgorithms, sigs}, {ext::kCertificateAuthorities, Names({kName})}}), true},
      {"1.3 unknown extension ignored", true, Request13({}, {{0x1234, {1, 2}}, {ext::kSignatureAlgorithms, sigs}}), true},
      {"1.3 no signature_algorithms", true, Request13({}, {{ext::kCertificateAuthorities, Names({kName})}}), false},
      {"1.3 empty scheme list", true, Request13({}, {{ext::kSignatureAlgorithms, Schemes({})}}), false},
      {"1.3 odd scheme list", true, Request13({}, {{ext::kSignatureAlgorithms, Schemes({0x0804}, 1)}}), false},
      {"1.3 bytes after the scheme list", true, Request13({}, {{ext::kSignatureAlgorithms, Concat({sigs, {0}})}}), false},
      {"1.3 empty CA name", true, Request13({}, {{ext::kSignatureAlgorithms, sigs}, {ext::kCertificateAuthorities, Names({{}})}}), false},
      {"1.3 empty CA list", true, Request13({}, {{ext::kSignatureAlgorithms, sigs}, {ext::kCertificateAuthorities, Names({})}}), false},
      {"1.3 duplicate extension", true, Request13({}, {{ext::kSignatureAlgorithms, sigs}, {ext::kSignatureAlgorithms, sigs}}), false},
      {"1.3 trailing bytes", true, Request13({}, {{ext::kSignatureAlgorithms, sigs}}, {0}), false},
      {"1.2 full", false, Concat({{2, 1, 64}, sigs, Names({kName})}), true},
      {"1.2 no names", false, Concat({{1, 64}, sigs, Names({})}), true},
      {"1.2 no certificate types", false, Concat({{0}, sigs, Names({})}), false},
      {"1.2 empty scheme list", false, Concat({{1, 1}, Schemes({}), Names({})}), false},
      {"1.2 empty name", false, Concat({{1, 1}, sigs, Names({{}})}), false},
      {"1.2 names cut short", false, Concat({{1, 1}, sigs, {0, 9, 0, 7}}), false},
      {"1.2 trailing bytes", false, Concat({{1, 1}, sigs, Names({}), {0}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two parsers return the same type, so the checks below serve both versions.
    auto cr = c.tls13 ? ParseCertificateRequest13(c.body) : ParseCertificateRequest12(c.body);
    ASSERT_EQ(cr.ok(), c.ok) << (cr.ok() ? "parsed" : cr.err().ToString());
    // A refusal has to be a decoding error, and there is no parsed request to look at afterwards.
    if (!cr.ok()) {
      EXPECT_EQ(cr.err().code(), Code::kDecode);
      continue;
    }
    EXPECT_EQ(cr->signature_schemes, (std::vector<uint16_t>{sig::kRsaPssRsaeSha256, sig::kEcdsaP256Sha256}));
    CertificateRequestInfo info = RequestInfoOf(*cr, c.tls13 ? kTls13 : kTls12);
    // The label takes part in the test: rows whose name ends in "full" are the ones expected to
    // carry kName. Renaming such a row would silently drop its check of the CA names.
    if (std::string(c.what).ends_with("full")) {
      ASSERT_EQ(info.acceptable_cas.size(), 1u);
      EXPECT_EQ(info.acceptable_cas[0], kName);
    }
  }
}

// Makes a new key of the given kind and a leaf for it signed by the test CA. The chain holds the
// leaf alone, since the server is given the CA through -CAfile.
ClientCertificate CertificateUnder(const TestPki& pki, KeyKind kind) {
  PkeyPtr key = testing::MakeKey(kind);
  testing::CertSpec spec{"tivane client", {}, {}, false, -3600, 86400, "clientAuth"};
  X509Ptr leaf = testing::MakeCert(spec, key.get(), pki.ca.get(), pki.ca_key.get());
  ClientCertificate c;
  c.chain.push_back(testing::CertDer(leaf.get()));
  // The key moves from its unique owner to a shared one that frees it with EVP_PKEY_free. This has
  // to follow MakeCert, because key is empty after release().
  c.key = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  return c;
}

// The server accepts only `schemes`: a success shows the client picked one
// of them for its key.
TEST(SessClientAuthTest, SignsWithASchemeTheServerAcceptsOrSaysNoneFits) {
  struct Case {
    const char* what;
    const char* version;
    KeyKind kind;
    // Passed unchanged to s_server as -client_sigalgs, so it uses OpenSSL's scheme names,
    // separated by colons.
    const char* schemes;
    bool ok;
  } cases[] = {
      {"RSA, PSS SHA-384 only", "-tls1_3", KeyKind::kRsa2048, "rsa_pss_rsae_sha384", true},
      {"P-384 bound to its curve in 1.3", "-tls1_3", KeyKind::kEcdsaP384,
       "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384", true},
      {"Ed25519", "-tls1_3", KeyKind::kEd25519, "rsa_pss_rsae_sha256:ed25519", true},
      {"RSA PKCS#1 in 1.2", "-tls1_2", KeyKind::kRsa2048, "RSA+SHA256", true},
      {"P-384 with SHA-256 in 1.2", "-tls1_2", KeyKind::kEcdsaP384, "ECDSA+SHA256", true},
      {"ECDSA key, RSA schemes only", "-tls1_3", KeyKind::kEcdsaP256, "rsa_pss_rsae_sha256", false},
      {"P-384 key, P-256 scheme only in 1.3", "-tls1_3", KeyKind::kEcdsaP384, "ecdsa_secp256r1_sha256", false},
  };
  // One CA plays both parts: the client trusts it for the server, and the server checks the
  // client's leaf against it.
  TestPki pki;
  std::string ca_file = pki.dir.Write("client-ca.pem", pki.ca_pem);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientCertificate cert = CertificateUnder(pki, c.kind);
    // Version and schemes are command line arguments, so each case needs its own server.
    auto server = testing::SServer::Start({"-cert", pki.cert_path, "-key", pki.key_path, c.version, "-Verify", "1",
                                           "-CAfile", ca_file, "-client_sigalgs", c.schemes},
                                          pki.dir.path());
    ClientConfig config = testing::TrustingConfig(pki.ca_pem);
    // The callback ignores the request and returns the certificate even when no scheme fits it,
    // which leaves the refusal to the client's choice of scheme. It captures cert by reference;
    // cert lives until the end of this iteration, past the dial.
    config.get_client_certificate = [&](const CertificateRequestInfo&) -> Result<ClientCertificate> { return cert; };
    auto d = testing::Dial(server->port(), DefaultPreset(), std::move(config));
    if (!c.ok) {
      // The client itself has to report the mismatch, as a configuration error with its own text,
      // not as a handshake that the server broke off.
      ASSERT_FALSE(d.status.ok());
      EXPECT_EQ(d.status.code(), Code::kConfig);
      EXPECT_NE(d.status.message().find("fits none"), std::string::npos) << d.status.ToString();
      continue;
    }
    ASSERT_TRUE(d.status.ok()) << d.status.ToString();
    // In TLS 1.3 the client can finish its handshake before the server has checked the client's
    // certificate, so a good dial status is not enough. The line showing up at the server proves
    // that it accepted the signature.
    std::string line = std::string(c.what) + "\n";
    ASSERT_TRUE(d.client->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()}).ok());
    EXPECT_TRUE(server->WaitFor(line));
    // The answer tests the other direction too; "ok\n" is the three bytes that the read waits for.
    server->Send("ok\n");
    EXPECT_EQ(testing::ReadAtLeast(*d.client, *d.transport, 3), "ok\n");
  }
}

}  // namespace
}  // namespace tivane::platform::tls
