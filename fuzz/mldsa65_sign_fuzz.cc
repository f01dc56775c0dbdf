// A seed, a context and a message from the input. Whatever they are, the key signs in both
// modes, deterministic signing repeats itself, and verification accepts every signature
// under the key's public key; a context over 255 bytes is refused and writes nothing.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/crypto/mldsa65.h"

namespace crypto = tivane::platform::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < crypto::kMlDsa65SeedSize + 2) return 0;
  const std::span<const uint8_t> seed(data, crypto::kMlDsa65SeedSize);
  size_t ctx_len = data[crypto::kMlDsa65SeedSize] | (data[crypto::kMlDsa65SeedSize + 1] & 1) << 8;
  const uint8_t* p = data + crypto::kMlDsa65SeedSize + 2;
  size_t left = size - crypto::kMlDsa65SeedSize - 2;
  ctx_len = std::min(ctx_len, left);
  const std::span<const uint8_t> ctx(p, ctx_len);
  const std::span<const uint8_t> msg(p + ctx_len, left - ctx_len);

  auto key = crypto::MlDsa65PrivateKey::FromSeed(seed);
  if (key == nullptr) std::abort();
  std::vector<uint8_t> sig(crypto::kMlDsa65SignatureSize, 0xa5), again(crypto::kMlDsa65SignatureSize);
  const auto det = crypto::MlDsa65Randomness::kDeterministic;
  const crypto::MlDsa65Status s = crypto::MlDsa65Sign(*key, msg, sig, ctx, det);
  if (ctx.size() > crypto::kMlDsa65MaxContextSize) {
    if (s != crypto::MlDsa65Status::kContextTooLong) std::abort();
    if (std::any_of(sig.begin(), sig.end(), [](uint8_t b) { return b != 0xa5; })) std::abort();
    return 0;
  }
  if (s != crypto::MlDsa65Status::kOk || !crypto::MlDsa65Verify(key->public_key(), msg, sig, ctx)) std::abort();
  if (crypto::MlDsa65Sign(*key, msg, again, ctx, det) != crypto::MlDsa65Status::kOk || again != sig) std::abort();
  if (crypto::MlDsa65Sign(*key, msg, again, ctx) != crypto::MlDsa65Status::kOk ||
      !crypto::MlDsa65Verify(key->public_key(), msg, again, ctx)) {
    std::abort();
  }
  return 0;
}
