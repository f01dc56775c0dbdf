/*
 * Runs each hash as a single absorb-then-squeeze pass over a fresh sponge; the four public
 * functions choose just the rate and padding.
 */
#include "platform/crypto/mlkem768_hash.h"

#include "platform/crypto/keccak.h"

namespace tivane::platform::crypto::mlkem768::internal {
namespace {

void Digest(size_t rate, uint8_t pad, Parts parts, std::span<uint8_t> out) {
  keccak::Sponge sponge(rate, pad);
  // Part boundaries leave no trace: {ab, c} and {a, bc} hash alike.
  for (std::span<const uint8_t> part : parts) sponge.Absorb(part);
  sponge.Squeeze(out);
}

}  // namespace

void Sha3_256(Parts parts, std::span<uint8_t, 32> out) {
  Digest(keccak::kSha3_256Rate, keccak::kSha3Pad, parts, out);
}

void Sha3_512(Parts parts, std::span<uint8_t, 64> out) {
  Digest(keccak::kSha3_512Rate, keccak::kSha3Pad, parts, out);
}

void Shake128(Parts parts, std::span<uint8_t> out) {
  Digest(keccak::kShake128Rate, keccak::kShakePad, parts, out);
}

void Shake256(Parts parts, std::span<uint8_t> out) {
  // The length of out is not hashed, so a shorter output is a prefix of a longer one.
  Digest(keccak::kShake256Rate, keccak::kShakePad, parts, out);
}

}  // namespace tivane::platform::crypto::mlkem768::internal
