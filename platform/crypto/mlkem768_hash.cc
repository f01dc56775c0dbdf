#include "platform/crypto/mlkem768_hash.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/keccak.h"

namespace tivane::platform::crypto::mlkem768::internal {
namespace {

void Digest(size_t rate, uint8_t pad, Parts parts, std::span<uint8_t> out) {
  keccak::Sponge sponge(rate, pad);
  for (std::span<const uint8_t> part : parts) sponge.Absorb(part);
  sponge.Squeeze(out);
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// OpenSSL's assembly permutation measured about a tenth faster than ours over
// a whole ek; what made it slow before was a new context per call, so each
// thread keeps one. The context keeps the last state it hashed, which is why
// only public input goes through it. False if OpenSSL failed.
bool OpenSslSha3_256(Parts parts, std::span<uint8_t, 32> out) {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1)
    return false;
  for (std::span<const uint8_t> part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  return EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) == 1;
}

}  // namespace

void Sha3_256(Parts parts, std::span<uint8_t, 32> out) {
  if (!OpenSslSha3_256(parts, out)) Digest(keccak::kSha3_256Rate, keccak::kSha3Pad, parts, out);
}

void Sha3_512(Parts parts, std::span<uint8_t, 64> out) {
  Digest(keccak::kSha3_512Rate, keccak::kSha3Pad, parts, out);
}

void Shake128(Parts parts, std::span<uint8_t> out) {
  Digest(keccak::kShake128Rate, keccak::kShakePad, parts, out);
}

void Shake256(Parts parts, std::span<uint8_t> out) {
  Digest(keccak::kShake256Rate, keccak::kShakePad, parts, out);
}

}  // namespace tivane::platform::crypto::mlkem768::internal
