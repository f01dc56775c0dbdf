/*
 * Holds the fixed table of implemented suites and maps AEAD kinds to libcrypto ciphers and key
 * lengths. A lookup by wire code yields a table entry, whose AEAD kind then selects the cipher
 * object. Cipher objects are fetched on first use and shared by the whole process.
 */
#include "platform/tls/cipher_suite.h"

#include "platform/tls/constants.h"

namespace tivane::platform::tls {
namespace {

// A row's key size must agree with AeadKeySize for its kind, and its hash size with its digest:
// AES-256-GCM with SHA-384 has 32 and 48.
constexpr CipherSuite kSuites[] = {
    {suite::kAes128GcmSha256, "TLS_AES_128_GCM_SHA256", kTls13, AeadKind::kAes128Gcm,
     KeyExchange12::kNone, EVP_sha256, 16, 32},
    {suite::kAes256GcmSha384, "TLS_AES_256_GCM_SHA384", kTls13, AeadKind::kAes256Gcm,
     KeyExchange12::kNone, EVP_sha384, 32, 48},
    {suite::kChaCha20Poly1305Sha256, "TLS_CHACHA20_POLY1305_SHA256", kTls13,
     AeadKind::kChaCha20Poly1305, KeyExchange12::kNone, EVP_sha256, 32, 32},
    {suite::kEcdheEcdsaAes128GcmSha256, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", kTls12,
     AeadKind::kAes128Gcm, KeyExchange12::kEcdheEcdsa, EVP_sha256, 16, 32},
    {suite::kEcdheEcdsaAes256GcmSha384, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", kTls12,
     AeadKind::kAes256Gcm, KeyExchange12::kEcdheEcdsa, EVP_sha384, 32, 48},
    {suite::kEcdheRsaAes128GcmSha256, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", kTls12,
     AeadKind::kAes128Gcm, KeyExchange12::kEcdheRsa, EVP_sha256, 16, 32},
    {suite::kEcdheRsaAes256GcmSha384, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", kTls12,
     AeadKind::kAes256Gcm, KeyExchange12::kEcdheRsa, EVP_sha384, 32, 48},
    {suite::kEcdheRsaChaCha20Poly1305, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", kTls12,
     AeadKind::kChaCha20Poly1305, KeyExchange12::kEcdheRsa, EVP_sha256, 32, 32},
    {suite::kEcdheEcdsaChaCha20Poly1305, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
     kTls12, AeadKind::kChaCha20Poly1305, KeyExchange12::kEcdheEcdsa, EVP_sha256, 32, 32},
};

}  // namespace

// The result points into the static table, so it stays valid for the whole run and must not be
// freed.
const CipherSuite* FindCipherSuite(uint16_t id) {
  for (const CipherSuite& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const EVP_CIPHER* AeadCipher(AeadKind kind) {
  switch (kind) {
    // Fetched once: OpenSSL looks a legacy EVP_aes_128_gcm() up again at every init.
    case AeadKind::kAes128Gcm: {
      // Function statics initialise thread-safely, so concurrent first calls fetch once. A failed
      // fetch leaves null in place, and the legacy getter serves every call.
      static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
      return c != nullptr ? c : EVP_aes_128_gcm();
    }
    case AeadKind::kAes256Gcm: {
      static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
      return c != nullptr ? c : EVP_aes_256_gcm();
    }
    case AeadKind::kChaCha20Poly1305: {
      static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
      return c != nullptr ? c : EVP_chacha20_poly1305();
    }
  }
  // Reached only with a value outside the enum.
  return nullptr;
}

size_t AeadKeySize(AeadKind kind) { return kind == AeadKind::kAes128Gcm ? 16 : 32; }

}  // namespace tivane::platform::tls
