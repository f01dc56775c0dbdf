// ML-DSA-65 (FIPS 204): key generation from a seed, signing, and verification.
//
// Signing keeps secret values out of branches and memory indices except where the algorithm
// itself has them (rejection sampling of the secret vectors, the challenge and the signing
// loop), and wipes its secret intermediates before returning. A key may sign from several threads at once.
//
// Every verification input is untrusted. Verification never throws, never reads outside the
// spans it is given and does a bounded amount of work for any bytes; anything malformed (wrong
// lengths, a non-canonical hint encoding, z out of range) simply yields false. Safe to call
// from several threads at once; no state is kept between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tivane::platform::crypto {

inline constexpr size_t kMlDsa65PublicKeySize = 1952;
inline constexpr size_t kMlDsa65SignatureSize = 3309;
inline constexpr size_t kMlDsa65MaxContextSize = 255;
inline constexpr size_t kMlDsa65SeedSize = 32;
inline constexpr size_t kMlDsa65PrivateKeySize = 4032;

enum class MlDsa65Status {
  kOk,
  kWrongSize,        // a seed or signature buffer of the wrong length
  kContextTooLong,   // a context of more than kMlDsa65MaxContextSize bytes
  kRandomFailure,    // the system random generator failed
  kHashFailure,      // OpenSSL could not compute SHAKE, or a sampler hit its bound
  kOutOfMemory,
  kTooManyAttempts,  // the rejection loop ran out of attempts (never seen in practice)
};
std::string_view MlDsa65StatusName(MlDsa65Status status);

namespace mldsa65_internal {
struct SigningKey;
}

// A private key expanded for signing. Its destructor wipes it.
class MlDsa65PrivateKey {
 public:
  // ML-DSA.KeyGen_internal from a 32-byte seed. Null when the seed has another length
  // (kWrongSize) or hashing fails; `status`, when given, says which.
  static std::unique_ptr<MlDsa65PrivateKey> FromSeed(std::span<const uint8_t> seed,
                                                     MlDsa65Status* status = nullptr);
  ~MlDsa65PrivateKey();
  MlDsa65PrivateKey(const MlDsa65PrivateKey&) = delete;
  MlDsa65PrivateKey& operator=(const MlDsa65PrivateKey&) = delete;

  std::span<const uint8_t> public_key() const;  // kMlDsa65PublicKeySize bytes
  std::span<const uint8_t> encoded() const;     // the standard encoding, kMlDsa65PrivateKeySize bytes
  const mldsa65_internal::SigningKey& expanded() const { return *key_; }

 private:
  explicit MlDsa65PrivateKey(std::unique_ptr<mldsa65_internal::SigningKey> key);
  std::unique_ptr<mldsa65_internal::SigningKey> key_;
};

// Hedged signing mixes fresh system randomness into each signature; deterministic signing
// uses 32 zero bytes instead, so one key, context and message always give one signature.
enum class MlDsa65Randomness { kHedged, kDeterministic };

// Pure ML-DSA signing of `message` under `context` (ML-DSA.Sign): the signed bytes are
// 0 || len(context) || context || message. `signature` must be kMlDsa65SignatureSize bytes;
// it is written only on kOk.
MlDsa65Status MlDsa65Sign(const MlDsa65PrivateKey& key, std::span<const uint8_t> message,
                          std::span<uint8_t> signature, std::span<const uint8_t> context = {},
                          MlDsa65Randomness randomness = MlDsa65Randomness::kHedged);

// Pure ML-DSA verification of `message` under `context`: the signed bytes are
// 0 || len(context) || context || message. False when the signature does not verify, when a
// length is wrong, or when the context is longer than kMlDsa65MaxContextSize.
bool MlDsa65Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature, std::span<const uint8_t> context = {});

// Verification over an already formatted message (the bytes that were actually signed, with
// no prefix added). For tests and for callers that frame the message themselves.
bool MlDsa65VerifyInternal(std::span<const uint8_t> public_key,
                           std::span<const uint8_t> formatted_message,
                           std::span<const uint8_t> signature);

namespace mldsa65_detail {

// The checks verification makes before any hashing: the signature's length, a canonical hint
// encoding and every z coefficient strictly inside gamma1 - beta. For tests and the fuzzer.
bool SignatureWellFormed(std::span<const uint8_t> signature);

// The challenge polynomial (coefficients -1, 0, 1) derived from c_tilde (48 bytes), with the
// size of the first SHAKE256 squeeze chosen by the caller. Verification uses one block; tests
// pass a tiny one to reach the re-squeeze path that real challenges almost never need.
// False when c_tilde has the wrong size or the output stream bound is reached.
bool SampleInBall(std::span<const uint8_t> c_tilde, size_t first_squeeze,
                  std::array<int8_t, 256>& c);

}  // namespace mldsa65_detail
}  // namespace tivane::platform::crypto
