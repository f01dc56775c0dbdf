#pragma once

// Hybrid public key encryption (RFC 9180), base mode, over libcrypto: the
// KEM DHKEM(X25519, HKDF-SHA256), the KDFs HKDF-SHA256/384/512 and the AEADs
// AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305. Encrypted Client Hello
// seals the inner hello with it.

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/tls/aead.h"
#include "platform/tls/key_schedule.h"

namespace tivane::platform::tls::hpke {

inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kKdfHkdfSha384 = 0x0002;
inline constexpr uint16_t kKdfHkdfSha512 = 0x0003;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

struct Suite {
  uint16_t kem = kKemX25519HkdfSha256;
  uint16_t kdf = kKdfHkdfSha256;
  uint16_t aead = kAeadAes128Gcm;
};

bool KemSupported(uint16_t kem);
bool SymmetricSupported(uint16_t kdf, uint16_t aead);
// The length of the KEM's encapsulated key, 0 for an unknown KEM.
size_t EncapsulatedKeySize(uint16_t kem);

struct KeyPair {
  Bytes private_key;
  Bytes public_key;
};
// The key pair the KEM derives from input keying material (RFC 9180 7.1.3).
Result<KeyPair> DeriveKeyPair(uint16_t kem, ByteSpan ikm);
Result<KeyPair> GenerateKeyPair(uint16_t kem);

// One direction of an HPKE context: sealing for the sender, opening for the
// receiver. Each call uses the next nonce.
class Context {
 public:
  Result<Bytes> Seal(ByteSpan aad, ByteSpan plaintext);
  Result<Bytes> Open(ByteSpan aad, ByteSpan ciphertext);
  Bytes Export(ByteSpan exporter_context, size_t length) const;

  const Bytes& key() const { return key_; }
  const Bytes& base_nonce() const { return base_nonce_; }
  const Bytes& exporter_secret() const { return exporter_secret_; }

 private:
  friend Result<Context> KeySchedule(const Suite&, ByteSpan, ByteSpan, bool);
  Context(Suite suite, Bytes key, Bytes base_nonce, Bytes exporter_secret, Aead aead)
      : suite_(suite),
        key_(std::move(key)),
        base_nonce_(std::move(base_nonce)),
        exporter_secret_(std::move(exporter_secret)),
        aead_(std::move(aead)) {}
  Bytes NextNonce();

  Suite suite_;
  Bytes key_;
  Bytes base_nonce_;
  Bytes exporter_secret_;
  Aead aead_;
  uint64_t seq_ = 0;
  bool exhausted_ = false;
};

struct SenderSetup {
  Bytes enc;
  Context context;
};
// ikm_e fixes the ephemeral key (for known-answer tests); empty draws one.
Result<SenderSetup> SetupBaseS(const Suite& suite, ByteSpan public_key, ByteSpan info, ByteSpan ikm_e = {});
Result<Context> SetupBaseR(const Suite& suite, ByteSpan enc, ByteSpan private_key, ByteSpan info);

// Builds the context from the KEM's shared secret (RFC 9180 5.1).
Result<Context> KeySchedule(const Suite& suite, ByteSpan shared_secret, ByteSpan info, bool sealing);

}  // namespace tivane::platform::tls::hpke
