// Certificates made on the spot: checked by `openssl verify` and by reading
// the fields back.

#include "common/protocol/tls/cert/cert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <cstdio>

#include "common/clock/fake_clock.h"
#include "pki.h"

namespace korrin::common::protocol::tls::cert {
namespace {

namespace pt = tivane::platform::tls::testing;

tivane::platform::tls::X509Ptr Parse(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return tivane::platform::tls::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::time_t TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

std::time_t Now(clock::Clock& c) { return std::chrono::system_clock::to_time_t(c.WallNow()); }

// Runs `openssl verify` on a PEM file against a CA file; its output.
std::string OpensslVerify(const std::string& ca, const std::string& leaf) {
  std::string cmd = "openssl verify -CAfile " + ca + " -purpose sslserver " + leaf + " 2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char buf[512];
  while (f && fgets(buf, sizeof buf, f)) out += buf;
  if (f) pclose(f);
  return out;
}

// A key's DER in one of the three forms a parent key may take.
std::vector<std::uint8_t> KeyDer(EVP_PKEY* key, const char* form) {
  unsigned char* p = nullptr;
  int n = 0;
  if (std::string(form) == "PKCS#8") {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    n = i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
  } else {
    n = i2d_PrivateKey(key, &p);  // SEC 1 for EC, PKCS#1 for RSA
  }
  std::vector<std::uint8_t> out(p, p + n);
  OPENSSL_free(p);
  return out;
}

TEST(CertGenerateTest, SignedByParentInEveryKeyFormVerifiesWithOpenssl) {
  struct Case {
    const char* what;
    pt::KeyKind ca_kind;
    const char* form;
  } cases[] = {
      {"EC CA, SEC 1 key", pt::KeyKind::kEcdsaP256, "SEC1"},
      {"EC CA, PKCS#8 key", pt::KeyKind::kEcdsaP256, "PKCS#8"},
      {"RSA CA, PKCS#1 key", pt::KeyKind::kRsa2048, "PKCS#1"},
      {"RSA CA, PKCS#8 key", pt::KeyKind::kRsa2048, "PKCS#8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pt::TempDir dir;
    tivane::platform::tls::PkeyPtr ca_key = pt::MakeKey(c.ca_kind);
    tivane::platform::tls::X509Ptr ca = pt::MakeCert({.common_name = "Issuing CA", .ca = true}, ca_key.get(), nullptr, nullptr);
    Certificate parent{pt::CertDer(ca.get()), KeyDer(ca_key.get(), c.form)};
    auto made = Generate(&parent, {CommonName("a.example"), DNSNames({"a.example", "b.example"})});
    ASSERT_TRUE(made.ok()) << made.err()->Error();
    auto [cert_pem, key_pem] = made->ToPEM();
    EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    std::string out = OpensslVerify(dir.Write("ca.pem", pt::CertPem(ca.get())), dir.Write("leaf.pem", cert_pem));
    EXPECT_NE(out.find(": OK"), std::string::npos) << out;

    tivane::platform::tls::X509Ptr leaf = Parse(made->Certificate);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(X509_check_host(leaf.get(), "b.example", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ca(leaf.get()), 0);
    // The key is PKCS#8 and belongs to the certificate.
    const unsigned char* p = made->PrivateKey.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(made->PrivateKey.size()));
    ASSERT_NE(info, nullptr);
    tivane::platform::tls::PkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
  }
}

TEST(CertGenerateTest, ValidityIsTwoHoursAroundNowAndNeverBeyondTheIssuer) {
  clock::FakeClock clk;
  const std::time_t now = Now(clk);
  auto self = Generate(nullptr, {CommonName("self.example")}, clk);
  ASSERT_TRUE(self.ok()) << self.err()->Error();
  tivane::platform::tls::X509Ptr s = Parse(self->Certificate);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(s.get()), X509_get_issuer_name(s.get())), 0);
  EXPECT_EQ(TimeOf(X509_get0_notBefore(s.get())), now - 3600);
  EXPECT_EQ(TimeOf(X509_get0_notAfter(s.get())), now + 3600);

  // A parent ending in 30 minutes and starting 10 minutes ago bounds the child.
  tivane::platform::tls::PkeyPtr ca_key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
  tivane::platform::tls::X509Ptr ca = pt::MakeCert({.common_name = "Short CA", .ca = true}, ca_key.get(), nullptr, nullptr);
  ASN1_TIME_set(X509_getm_notBefore(ca.get()), now - 600);
  ASN1_TIME_set(X509_getm_notAfter(ca.get()), now + 1800);
  X509_sign(ca.get(), ca_key.get(), EVP_sha256());
  Certificate parent{pt::CertDer(ca.get()), KeyDer(ca_key.get(), "PKCS#8")};
  auto child = Generate(&parent, {}, clk);
  ASSERT_TRUE(child.ok()) << child.err()->Error();
  tivane::platform::tls::X509Ptr c = Parse(child->Certificate);
  EXPECT_EQ(TimeOf(X509_get0_notBefore(c.get())), now - 600);
  EXPECT_EQ(TimeOf(X509_get0_notAfter(c.get())), now + 1800);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(c.get()), X509_get_subject_name(ca.get())), 0);
}

TEST(CertGenerateTest, ParentsThatCannotSign) {
  tivane::platform::tls::PkeyPtr ca_key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
  tivane::platform::tls::PkeyPtr other_key = pt::MakeKey(pt::KeyKind::kEcdsaP256);
  tivane::platform::tls::X509Ptr ca = pt::MakeCert({.common_name = "CA", .ca = true}, ca_key.get(), nullptr, nullptr);
  struct Case {
    const char* what;
    Certificate parent;
    const char* error;
  } cases[] = {
      {"key in no known form", {pt::CertDer(ca.get()), {1, 2, 3, 4}}, "failed to create certificate"},
      {"key of another certificate", {pt::CertDer(ca.get()), KeyDer(other_key.get(), "PKCS#8")},
       "failed to create certificate > the private key does not match the parent certificate"},
      {"undecodable certificate", {{0x30, 0x00}, KeyDer(ca_key.get(), "PKCS#8")}, "failed to parse parent certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = Generate(&c.parent);
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.err()->Error().find(c.error), std::string::npos) << made.err()->Error();
  }
}

TEST(CertGenerateTest, ParseCertificateTakesTheFirstBlockOfEachText) {
  pt::TestPki pki;
  std::string cert_pem = pt::CertPem(pki.leaf.get()) + pt::CertPem(pki.ca.get());
  std::string key_pem = pt::KeyPem(pki.leaf_key.get());
  auto got = ParseCertificate(cert_pem, key_pem);
  ASSERT_TRUE(got.ok()) << got.err()->Error();
  EXPECT_EQ(got->Certificate, pt::CertDer(pki.leaf.get()));
  EXPECT_EQ(got->PrivateKey, KeyDer(pki.leaf_key.get(), "PKCS#8"));  // PEM_write_bio_PrivateKey writes PKCS#8

  auto no_cert = ParseCertificate("not pem at all", key_pem);
  ASSERT_FALSE(no_cert.ok());
  EXPECT_NE(no_cert.err()->Error().find("failed to decode certificate"), std::string::npos);
  auto no_key = ParseCertificate(cert_pem, "");
  ASSERT_FALSE(no_key.ok());
  EXPECT_NE(no_key.err()->Error().find("failed to decode key"), std::string::npos);
}

}  // namespace
}  // namespace korrin::common::protocol::tls::cert
