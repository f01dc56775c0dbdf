/*
 * Builds throwaway keys and X.509 certificates with libcrypto and writes the leaf's PEM files
 * where a server process can load them. TestPki runs the whole path: a CA key and self-signed CA
 * first, then a leaf key and a leaf signed by that CA, then PEM text into its temporary folder.
 * The order matters, because signing the leaf takes both the CA's subject name and its private
 * key. The folder lives as long as the TempDir object, so the paths handed out are valid only
 * until then.
 */
#include "pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tivane::platform::tls::testing {

PkeyPtr MakeKey(KeyKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::kRsa2048: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
    case KeyKind::kEcdsaP256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyKind::kEcdsaP384: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case KeyKind::kEd25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (k == nullptr) throw std::runtime_error("key generation failed");
  return PkeyPtr(k);
}

namespace {

// The context names issuer and subject so that a computed value such as "hash" can read the
// certificate's public key; the key must therefore be set before this is called.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (e == nullptr) throw std::runtime_error("extension " + value);
  // X509_add_ext appends (-1) a copy, so the original is still ours to free.
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}

}  // namespace

X509Ptr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  static long serial = 1;
  // The process id sits above the low 16 bits and the counter in them, so test processes running
  // side by side get different serials: pid 5 starts at 327680 + 1 = 327681.
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++ + (static_cast<long>(getpid()) << 16));
  X509_gmtime_adj(X509_getm_notBefore(c), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.not_after);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, which is why the name is filled in
  // first.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (spec.ca) {
    AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c, iss, NID_basic_constraints, "CA:FALSE");
    AddExt(c, iss, NID_ext_key_usage, spec.extended_key_usage);
  }
  AddExt(c, iss, NID_subject_key_identifier, "hash");
  std::string san;
  for (const auto& d : spec.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : spec.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  if (!san.empty()) AddExt(c, iss, NID_subject_alt_name, san);
  EVP_PKEY* signer = issuer_key ? issuer_key : key;
  int type = EVP_PKEY_get_base_id(signer);
  // Ed25519 and Ed448 hash internally and X509_sign accepts only a null digest for them; the other
  // kinds sign with SHA-256, P-384 included.
  const EVP_MD* md = (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (X509_sign(c, signer, md) == 0) throw std::runtime_error("X509_sign");
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data;
  // The pointer refers to the BIO's own memory, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

Bytes CertDer(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer, which is then ours to release.
  unsigned char* p = nullptr;
  int n = i2d_X509(cert, &p);
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tivane-tls-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real path afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code is used because a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& contents) const {
  std::string p = path_ + "/" + name;
  // The temporary stream closes at the end of the statement, so the contents are flushed before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << contents;
  return p;
}

TestPki::TestPki(KeyKind leaf_kind, long leaf_not_after, const std::string& ca_name) {
  ca_key = MakeKey(KeyKind::kEcdsaP256);
  ca = MakeCert({ca_name, {}, {}, true, -7200, 86400 * 30}, ca_key.get(), nullptr, nullptr);
  leaf_key = MakeKey(leaf_kind);
  CertSpec leaf_spec{"localhost", {"localhost"}, {"127.0.0.1", "::1"}, false, -3600, leaf_not_after};
  // A negative end asks for an expired leaf. The start moves an hour before it to keep the period
  // in order: an end of -7200 gives a start of -10800.
  if (leaf_not_after < 0) leaf_spec.not_before = leaf_not_after - 3600;
  leaf = MakeCert(leaf_spec, leaf_key.get(), ca.get(), ca_key.get());
  ca_pem = CertPem(ca.get());
  cert_path = dir.Write("leaf.pem", CertPem(leaf.get()));
  key_path = dir.Write("leaf.key", KeyPem(leaf_key.get()));
}

}  // namespace tivane::platform::tls::testing
