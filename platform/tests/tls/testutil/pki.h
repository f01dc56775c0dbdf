#pragma once

// Keys and certificates made with libcrypto for the TLS tests, and a
// temporary folder that is removed even when a test fails.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/tls/cert_verifier.h"
#include "platform/tls/key_share.h"

namespace tivane::platform::tls::testing {

enum class KeyKind { kRsa2048, kEcdsaP256, kEcdsaP384, kEd25519 };

PkeyPtr MakeKey(KeyKind kind);

struct CertSpec {
  std::string common_name;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  bool ca = false;
  long not_before = -3600;  // seconds from now
  long not_after = 86400;
  std::string extended_key_usage = "serverAuth";  // for a leaf
};

// Signed by issuer (issuer_key), or self-signed when issuer is null.
X509Ptr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key);

std::string CertPem(X509* cert);
std::string KeyPem(EVP_PKEY* key);
Bytes CertDer(X509* cert);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file in the folder and returns its path.
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// A CA and leaves under it for "localhost" and 127.0.0.1, written to a TempDir.
struct TestPki {
  explicit TestPki(KeyKind leaf_kind = KeyKind::kEcdsaP256, long leaf_not_after = 86400,
                   const std::string& ca_name = "Tivane Test CA");
  TempDir dir;
  PkeyPtr ca_key, leaf_key;
  X509Ptr ca, leaf;
  std::string ca_pem, cert_path, key_path;
};

}  // namespace tivane::platform::tls::testing
