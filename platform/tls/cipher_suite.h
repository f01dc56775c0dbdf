#pragma once

// The AEAD cipher suites this client implements, for TLS 1.3 and TLS 1.2.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tivane::platform::tls {

enum class AeadKind : uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

enum class KeyExchange12 : uint8_t { kNone, kEcdheRsa, kEcdheEcdsa };

struct CipherSuite {
  uint16_t id;
  std::string_view name;  // IANA name
  uint16_t version;       // kTls13, or kTls12 for the ECDHE suites
  AeadKind aead;
  KeyExchange12 kx;       // kNone for TLS 1.3 suites
  const EVP_MD* (*hash)();
  size_t key_size;
  size_t hash_size;
};

// The suite with this code, or null when it is not implemented.
const CipherSuite* FindCipherSuite(uint16_t id);

const EVP_CIPHER* AeadCipher(AeadKind kind);
size_t AeadKeySize(AeadKind kind);

}  // namespace tivane::platform::tls
