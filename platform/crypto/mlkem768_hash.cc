#include "platform/crypto/mlkem768_hash.h"

#include <openssl/evp.h>

#include <memory>

namespace tivane::platform::crypto::mlkem768::internal {
namespace {

enum class Algo { kSha3_256, kSha3_512, kShake128, kShake256 };

// Fetched once: implicit fetches on every call cost more than the hashing.
const EVP_MD* Md(Algo algo) {
  static const EVP_MD* const mds[] = {
      EVP_MD_fetch(nullptr, "SHA3-256", nullptr),
      EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE128", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE256", nullptr),
  };
  return mds[static_cast<int>(algo)];
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool Digest(Algo algo, Parts parts, std::span<uint8_t> out, bool xof) {
  const EVP_MD* md = Md(algo);
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
    return false;
  }
  for (std::span<const uint8_t> part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  if (xof) return EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) == 1;
}

}  // namespace

bool Sha3_256(Parts parts, std::span<uint8_t, 32> out) {
  return Digest(Algo::kSha3_256, parts, out, false);
}

bool Sha3_512(Parts parts, std::span<uint8_t, 64> out) {
  return Digest(Algo::kSha3_512, parts, out, false);
}

bool Shake128(Parts parts, std::span<uint8_t> out) {
  return Digest(Algo::kShake128, parts, out, true);
}

bool Shake256(Parts parts, std::span<uint8_t> out) {
  return Digest(Algo::kShake256, parts, out, true);
}

}  // namespace tivane::platform::crypto::mlkem768::internal
