#pragma once

// ML-KEM-768 key encapsulation. Keys and ciphertexts are the standard byte
// encodings. Every function takes inputs of any length and reports a wrong
// size or a failed key check as a Status; none crashes on malformed input.
// Secret-dependent work (decryption, re-encryption compare, implicit
// rejection) runs in constant time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/result/result.h"

namespace tivane::platform::crypto::mlkem768 {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 64;  // d || z, 32 bytes each
inline constexpr size_t kMessageSize = 32;  // the encapsulation randomness m

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
using DecapsulationKey = std::array<uint8_t, kDecapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedSecret = std::array<uint8_t, kSharedSecretSize>;

enum class Status {
  kOk,
  kWrongSize,        // an input is not of its fixed length
  kKeyNotReduced,    // an encapsulation key coefficient is >= q
  kKeyHashMismatch,  // the decapsulation key's H(ek) does not match its ek
  kRandomFailure,    // the system random generator failed
  kHashFailure,      // the matrix sampler ran past its bound (no sound XOF does)
};

std::string_view StatusName(Status status);

// A value, or the Status that prevented it.
template <typename T>
using Result = platform::Result<T, Status>;

struct KeyPair {
  EncapsulationKey encapsulation_key;
  DecapsulationKey decapsulation_key;  // secret
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret shared_secret;
};

// Deterministic key generation from the two 32-byte seeds d and z.
Result<KeyPair> KeyGen(std::span<const uint8_t> d, std::span<const uint8_t> z);
// Same, from the 64-byte seed d || z.
Result<KeyPair> KeyGenFromSeed(std::span<const uint8_t> seed);
// Key generation with seeds from the system random generator.
Result<KeyPair> GenerateKey();

// Size and modulus check of an encapsulation key from a peer.
Status CheckEncapsulationKey(std::span<const uint8_t> ek);
// Size and embedded-hash check of a decapsulation key.
Status CheckDecapsulationKey(std::span<const uint8_t> dk);

// Deterministic encapsulation with the 32-byte randomness m; checks ek first.
Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek, std::span<const uint8_t> m);
// Encapsulation with m from the system random generator.
Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek);

// Checks the sizes and dk, then decapsulates. A ciphertext that does not
// re-encrypt to itself yields the implicit-rejection secret, not an error,
// so a caller cannot tell the two apart.
Result<SharedSecret> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> c);

}  // namespace tivane::platform::crypto::mlkem768
