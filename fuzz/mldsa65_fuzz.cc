// Arbitrary key, signature, context and message bytes. Verification must not crash, must
// agree with the internal form over the framed message, and must never accept a signature
// that fails the checks made before hashing.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/crypto/mldsa65.h"

namespace crypto = tivane::platform::crypto;

namespace {

// A signature whose z decodes to all zeros and that carries no hints: fuzz bytes laid over
// it reach the arithmetic instead of stopping at the z bound.
std::vector<uint8_t> SignatureTemplate() {
  std::vector<uint8_t> sig(crypto::kMlDsa65SignatureSize, 0);
  for (size_t off = 48; off < 48 + 5 * 640; off += 5) {
    sig[off + 2] = 0x08;  // gamma1 - 0 in the first 20-bit field
    sig[off + 4] = 0x80;  // and in the second
  }
  return sig;
}

size_t Take(size_t want, size_t& left) {
  const size_t n = want < left ? want : left;
  left -= n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t mode = data[0];
  size_t ctx_len = data[1] + ((mode & 2) ? 256 : 0);
  const size_t raw_pk_len = data[2] * 16;
  const size_t raw_sig_len = data[3] * 16 + data[4];
  const uint8_t* p = data + 5;
  size_t left = size - 5;

  std::vector<uint8_t> pk, sig;
  if (mode & 1) {
    // Exact sizes, so decoding and the arithmetic run on every input.
    pk.assign(crypto::kMlDsa65PublicKeySize, 0);
    sig = SignatureTemplate();
    size_t n = Take(pk.size(), left);
    std::copy(p, p + n, pk.begin());
    p += n;
    n = Take(sig.size(), left);
    std::copy(p, p + n, sig.begin());
    p += n;
  } else {
    size_t n = Take(raw_pk_len, left);
    pk.assign(p, p + n);
    p += n;
    n = Take(raw_sig_len, left);
    sig.assign(p, p + n);
    p += n;
  }
  ctx_len = Take(ctx_len, left);
  const std::span<const uint8_t> ctx(p, ctx_len);
  const std::span<const uint8_t> msg(p + ctx_len, left);

  const bool ok = crypto::MlDsa65Verify(pk, msg, sig, ctx);
  if (ctx.size() > crypto::kMlDsa65MaxContextSize) {
    if (ok) std::abort();
    return 0;
  }
  if (ok && !crypto::mldsa65_detail::SignatureWellFormed(sig)) std::abort();
  std::vector<uint8_t> framed = {0, static_cast<uint8_t>(ctx.size())};
  framed.insert(framed.end(), ctx.begin(), ctx.end());
  framed.insert(framed.end(), msg.begin(), msg.end());
  if (crypto::MlDsa65VerifyInternal(pk, framed, sig) != ok) std::abort();
  return 0;
}
