// The fields a REALITY client reads from a certificate's DER, against what
// libcrypto reads from the same certificate, and refusal of what is not DER.

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "platform/tls/cert_fields.h"
#include "platform/tls/cert_verifier.h"
#include "platform/tls/messages.h"
#include "testutil/pki.h"

namespace tivane::platform::tls {
namespace {

namespace pt = testing;

Bytes Of(const ASN1_STRING* s) {
  const uint8_t* p = ASN1_STRING_get0_data(s);
  return Bytes(p, p + ASN1_STRING_length(s));
}
Bytes Of(ByteSpan s) { return Bytes(s.begin(), s.end()); }

// A version 1 certificate: no version field, no extensions.
X509Ptr BareCert(EVP_PKEY* key) {
  X509Ptr x(X509_new());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bare"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  X509_sign(x.get(), key, nullptr);
  return x;
}

TEST(CertificateFieldsTest, ReadsWhatLibcryptoReads) {
  struct Case {
    const char* name;
    pt::KeyKind kind;
    bool bare;
  };
  for (const Case& c : {Case{"ed25519 leaf", pt::KeyKind::kEd25519, false},
                        Case{"p256 leaf", pt::KeyKind::kEcdsaP256, false},
                        Case{"rsa leaf", pt::KeyKind::kRsa2048, false},
                        Case{"ed25519 v1", pt::KeyKind::kEd25519, true}}) {
    SCOPED_TRACE(c.name);
    PkeyPtr key = pt::MakeKey(c.kind);
    X509Ptr x = c.bare
                    ? BareCert(key.get())
                    : pt::MakeCert({"leaf", {"a.example"}, {}, false}, key.get(), nullptr, nullptr);
    ASSERT_TRUE(x);
    const Bytes der = pt::CertDer(x.get());
    auto f = ReadCertificateFields(der);
    ASSERT_TRUE(f);

    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x.get());
    EXPECT_EQ(Of(f->signature), Of(sig));
    EXPECT_EQ(Of(f->public_key), Of(X509_get0_pubkey_bitstr(x.get())));
    EXPECT_EQ(IsEd25519Algorithm(f->spki_algorithm), c.kind == pt::KeyKind::kEd25519);
    ASSERT_EQ(f->first_extension.has_value(), X509_get_ext_count(x.get()) > 0);
    if (f->first_extension) {
      EXPECT_EQ(Of(*f->first_extension), Of(X509_EXTENSION_get_data(X509_get_ext(x.get(), 0))));
    }
  }
}

// Every cut of a certificate, anything after it, and the length forms DER
// forbids: none is read, and none reads past its input (ASan).
TEST(CertificateFieldsTest, RefusesWhatIsNotOneCertificateInDer) {
  PkeyPtr key = pt::MakeKey(pt::KeyKind::kEd25519);
  X509Ptr x = pt::MakeCert({"leaf", {"a.example"}, {}, false}, key.get(), nullptr, nullptr);
  const Bytes der = pt::CertDer(x.get());
  ASSERT_TRUE(ReadCertificateFields(der));
  for (size_t n = 0; n < der.size(); ++n) {
    Bytes cut(der.begin(), der.begin() + static_cast<long>(n));
    EXPECT_FALSE(ReadCertificateFields(cut)) << n << " bytes";
  }
  Bytes trailing = der;
  trailing.push_back(0);
  EXPECT_FALSE(ReadCertificateFields(trailing));

  // The outer length as 0x80 (indefinite) and as a long form padded with a zero byte.
  ASSERT_EQ(der[1] & 0x80, 0x80);
  const size_t n = der[1] & 0x7f;
  Bytes indefinite{0x30, 0x80};
  indefinite.insert(indefinite.end(), der.begin() + 2 + static_cast<long>(n), der.end());
  indefinite.insert(indefinite.end(), {0, 0});
  EXPECT_FALSE(ReadCertificateFields(indefinite));
  Bytes padded{0x30, static_cast<uint8_t>(0x81 + n), 0};
  padded.insert(padded.end(), der.begin() + 2, der.end());
  EXPECT_FALSE(ReadCertificateFields(padded));
}

// What the reader refuses, libcrypto still gets to parse, as before: a
// chain is refused only when neither takes a certificate.
TEST(CertificateFieldsTest, PeerCertificatesParsedOnFirstUse) {
  PkeyPtr key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
  X509Ptr x = pt::MakeCert({"leaf", {"a.example"}, {}, false}, key.get(), nullptr, nullptr);
  const Bytes der = pt::CertDer(x.get()), not_a_cert{0x30, 0x03, 0x02, 0x01, 0x01};
  CertificateMessage m;
  m.entries.push_back({der, {}});
  auto chain = ParsePeerCertificates(m);
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ((*chain)->parsed().size(), 1u);
  ASSERT_NE((*chain)->parsed()[0], nullptr);
  EXPECT_EQ(X509_cmp((*chain)->parsed()[0].get(), x.get()), 0);

  m.entries.push_back({not_a_cert, {}});
  auto bad = ParsePeerCertificates(m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().message(), "certificate 1 does not parse");
}

}  // namespace
}  // namespace tivane::platform::tls
