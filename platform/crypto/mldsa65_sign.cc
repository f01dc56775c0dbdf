// ML-DSA-65 signing (ML-DSA.Sign over ML-DSA.Sign_internal), with its rejection loop.
#include <openssl/rand.h>

#include <new>

#include "platform/crypto/mldsa65.h"
#include "platform/crypto/mldsa65_internal.h"

namespace tivane::platform::crypto {
namespace {

using namespace mldsa65_internal;

// Each attempt is accepted with probability about 1/5; a thousand rejections in a row would
// take a broken SHAKE, and the 16-bit mask counter allows only 13107 attempts anyway.
constexpr int kMaxAttempts = 1000;
constexpr size_t kRandomSize = 32;

struct SignWork {
  MdCtx md{EVP_MD_CTX_new()};
  // Everything derived from the key or the mask; wiped when signing ends.
  struct Secrets {
    Stream stream;
    std::array<uint8_t, kRandomSize> rnd;
    std::array<uint8_t, kRhoSecondSize> rho_second;
    PolyVec<kL> y, z;
    PolyVec<kK> w, r, ct0;  // r = w - c s2
    Poly y_hat, c_hat, product;
  } s;
  std::array<uint8_t, kMuSize> mu;
  std::array<uint8_t, kK * kW1PolySize> w1;
  std::array<uint8_t, kCTildeSize> c_tilde;
  Hints hints;
  ~SignWork() { OPENSSL_cleanse(&s, sizeof s); }
};

// w = A y and its packed high bits.
void Commit(const SigningKey& key, SignWork& work) {
  auto& s = work.s;
  for (auto& w : s.w) w.fill(0);
  for (int j = 0; j < kL; ++j) {
    s.y_hat = s.y[j];
    Ntt(s.y_hat);
    for (int i = 0; i < kK; ++i) MulAddNtt(key.a_hat[i][j], s.y_hat, s.w[i]);
  }
  for (int i = 0; i < kK; ++i) {
    InverseNtt(s.w[i]);
    uint8_t* out = work.w1.data() + i * kW1PolySize;
    for (int n = 0; n < kN; n += 2) {
      out[n / 2] = static_cast<uint8_t>(Decompose(s.w[i][n]).r1 | (Decompose(s.w[i][n + 1]).r1 << 4));
    }
  }
}

// z = y + c s1 and r = w - c s2, with the two bounds that keep z and the low bits of r from
// revealing s1 and s2.
bool Respond(const SigningKey& key, SignWork& work) {
  auto& s = work.s;
  bool ok = true;
  for (int j = 0; j < kL; ++j) {
    MulNtt(s.c_hat, key.s1_hat[j], s.z[j]);
    InverseNtt(s.z[j]);
    for (int n = 0; n < kN; ++n) s.z[j][n] = AddQ(s.z[j][n], s.y[j][n]);
    ok &= NormBelow(s.z[j], kGamma1 - kBeta);
  }
  for (int i = 0; i < kK; ++i) {
    MulNtt(s.c_hat, key.s2_hat[i], s.r[i]);
    InverseNtt(s.r[i]);
    for (int n = 0; n < kN; ++n) {
      s.r[i][n] = SubQ(s.w[i][n], s.r[i][n]);
      s.product[n] = FromSigned(Decompose(s.r[i][n]).r0);
    }
    ok &= NormBelow(s.product, kGamma2 - kBeta);
  }
  return ok;
}

// The hints that move the high bits of r + c t0 back to those of r; false when c t0 is too
// large or there are more than omega hints.
bool MakeHints(const SigningKey& key, SignWork& work) {
  auto& s = work.s;
  bool ok = true;
  int count = 0;
  for (int i = 0; i < kK; ++i) {
    MulNtt(s.c_hat, key.t0_hat[i], s.ct0[i]);
    InverseNtt(s.ct0[i]);
    ok &= NormBelow(s.ct0[i], kGamma2);
    for (int n = 0; n < kN; ++n) {
      const uint32_t diff = Decompose(s.r[i][n]).r1 ^ Decompose(AddQ(s.r[i][n], s.ct0[i][n])).r1;
      const bool hint = ((diff | (0u - diff)) >> 31) != 0;
      work.hints[i][n] = hint;
      count += hint;
    }
  }
  return ok && count <= kOmega;
}

void EncodeSignature(SignWork& work, std::span<uint8_t> sig) {
  std::copy(work.c_tilde.begin(), work.c_tilde.end(), sig.begin());
  Poly& packed = work.s.product;
  for (int j = 0; j < kL; ++j) {
    for (int n = 0; n < kN; ++n) packed[n] = static_cast<uint32_t>(kGamma1 - Centered(work.s.z[j][n]));
    PackBits(packed, 20, sig.subspan(kCTildeSize + j * kZPolySize, kZPolySize));
  }
  // The hints are public: they are the signature's last field.
  auto hints = sig.last(kHintSize);
  std::fill(hints.begin(), hints.end(), 0);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    for (int n = 0; n < kN; ++n) {
      if (work.hints[i][n]) hints[index++] = static_cast<uint8_t>(n);
    }
    hints[kOmega + i] = static_cast<uint8_t>(index);
  }
}

MlDsa65Status SignInternal(const SigningKey& key, std::span<const std::span<const uint8_t>> message,
                           SignWork& work, std::span<uint8_t> sig) {
  EVP_MD_CTX* md = work.md.get();
  auto& s = work.s;
  std::array<std::span<const uint8_t>, 4> mu_in = {key.tr()};
  std::copy(message.begin(), message.end(), mu_in.begin() + 1);
  if (!ShakeOnce(md, Shake256(), std::span(mu_in).first(1 + message.size()), work.mu)) {
    return MlDsa65Status::kHashFailure;
  }
  const std::array<std::span<const uint8_t>, 3> rho_in = {key.key_seed(), s.rnd, work.mu};
  if (!ShakeOnce(md, Shake256(), rho_in, s.rho_second)) return MlDsa65Status::kHashFailure;

  for (int attempt = 0, kappa = 0; attempt < kMaxAttempts; ++attempt, kappa += kL) {
    if (!ExpandMask(md, s.rho_second, kappa, s.y)) return MlDsa65Status::kHashFailure;
    Commit(key, work);
    const std::array<std::span<const uint8_t>, 2> c_in = {work.mu, work.w1};
    if (!ShakeOnce(md, Shake256(), c_in, work.c_tilde) || !ChallengeNtt(md, work.c_tilde, s.stream, s.c_hat)) {
      return MlDsa65Status::kHashFailure;
    }
    // The loop's one secret-dependent branch: a rejected attempt reveals nothing it keeps.
    if (!Respond(key, work) || !MakeHints(key, work)) continue;
    EncodeSignature(work, sig);
    return MlDsa65Status::kOk;
  }
  return MlDsa65Status::kTooManyAttempts;
}

}  // namespace

MlDsa65Status MlDsa65Sign(const MlDsa65PrivateKey& key, std::span<const uint8_t> message,
                          std::span<uint8_t> signature, std::span<const uint8_t> context,
                          MlDsa65Randomness randomness) {
  if (signature.size() != kMlDsa65SignatureSize) return MlDsa65Status::kWrongSize;
  if (context.size() > kMlDsa65MaxContextSize) return MlDsa65Status::kContextTooLong;
  std::unique_ptr<SignWork> work(new (std::nothrow) SignWork);
  if (work == nullptr || work->md == nullptr) return MlDsa65Status::kOutOfMemory;
  work->s.rnd.fill(0);
  if (randomness == MlDsa65Randomness::kHedged &&
      RAND_priv_bytes(work->s.rnd.data(), static_cast<int>(work->s.rnd.size())) != 1) {
    return MlDsa65Status::kRandomFailure;
  }
  const std::array<uint8_t, 2> prefix = {0, static_cast<uint8_t>(context.size())};
  const std::array<std::span<const uint8_t>, 3> pieces = {prefix, context, message};
  return SignInternal(key.expanded(), pieces, *work, signature);
}

}  // namespace tivane::platform::crypto
