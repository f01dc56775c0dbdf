#pragma once

// Client key shares for the groups a hello may offer, with their private
// halves readable (REALITY derives its key from the X25519 part).

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/crypto/mlkem768.h"
#include "platform/crypto/x25519.h"
#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"

namespace tivane::platform::tls {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Groups whose shares we can generate; only kX25519Kyber768Draft00 cannot be
// completed (it is offered for fidelity and refused if a server picks it).
bool CanGenerateShare(uint16_t group);
bool CanCompleteShare(uint16_t group);

// Fills its argument with random bytes; tests pass a seeded one.
using RandomSource = std::function<void(std::span<uint8_t>)>;
void SystemRandom(std::span<uint8_t> out);

class KeyShare {
 public:
  // Every private value comes from `random` (empty: SystemRandom), so a
  // seeded source gives the same share. With `x25519_from` (a share that has
  // an X25519 part), the X25519 part is that share's key, not a new one.
  static Result<KeyShare> Generate(uint16_t group, const RandomSource& random = {},
                                   const KeyShare* x25519_from = nullptr);

  uint16_t group() const { return group_; }
  // The key_exchange bytes sent in the hello.
  const Bytes& public_key() const { return public_; }
  // The shared secret with the server's key_exchange bytes.
  Result<Bytes> Agree(ByteSpan server_share) const;

  // The X25519 private key of a plain X25519 share or of a hybrid's X25519 half.
  std::optional<std::array<uint8_t, 32>> X25519PrivateKey() const;
  // The ML-KEM-768 decapsulation key of a hybrid share.
  const crypto::mlkem768::DecapsulationKey* MlKemPrivateKey() const;
  // The P-256/P-384/P-521 private scalar, big-endian, padded to the field size.
  std::optional<Bytes> EcPrivateScalar() const;

 private:
  KeyShare() = default;
  // The X25519 public value inside public_, for a share with an X25519 part.
  ByteSpan X25519Public() const;
  uint16_t group_ = 0;
  std::shared_ptr<crypto::x25519::Key> x25519_;  // an X25519 key, wiped when the last share goes
  std::shared_ptr<EVP_PKEY> classic_;            // an EC key
  std::shared_ptr<crypto::mlkem768::KeyPair> mlkem_;
  Bytes public_;
};

// X25519 or NIST-curve agreement; validates the peer value.
Result<Bytes> EcdhAgree(uint16_t group, EVP_PKEY* own, ByteSpan peer);

}  // namespace tivane::platform::tls
