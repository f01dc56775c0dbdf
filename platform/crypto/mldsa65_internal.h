// Pieces shared by ML-DSA-65 key generation, signing and verification: the parameters, the
// ring arithmetic, the bit packing and the SHAKE-based samplers. Coefficients live in [0, q).
// Arithmetic on coefficients is branch-free, as it also runs on secret values.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/crypto/mldsa65.h"

namespace tivane::platform::crypto::mldsa65_internal {

constexpr uint32_t kQ = 8380417;
constexpr int kN = 256;
constexpr int kK = 6;  // rows of A
constexpr int kL = 5;  // columns of A
constexpr int kD = 13;
constexpr int kTau = 49;
constexpr int kEta = 4;
constexpr int32_t kBeta = kTau * kEta;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kOmega = 55;

constexpr size_t kRhoSize = 32;
constexpr size_t kRhoPrimeSize = 64;
constexpr size_t kKeySeedSize = 32;  // K
constexpr size_t kTrSize = 64;
constexpr size_t kMuSize = 64;
constexpr size_t kRhoSecondSize = 64;  // rho'', the per-signature mask seed
constexpr size_t kCTildeSize = 48;
constexpr size_t kT1PolySize = 320;   // 10 bits a coefficient
constexpr size_t kT0PolySize = 416;   // 13 bits a coefficient
constexpr size_t kEtaPolySize = 128;  // 4 bits a coefficient
constexpr size_t kZPolySize = 640;    // 20 bits a coefficient
constexpr size_t kHintSize = kOmega + kK;
constexpr size_t kW1PolySize = 128;  // 4 bits a coefficient

static_assert(kRhoSize + kK * kT1PolySize == kMlDsa65PublicKeySize);
static_assert(kCTildeSize + kL * kZPolySize + kHintSize == kMlDsa65SignatureSize);
static_assert(kRhoSize + kKeySeedSize + kTrSize + (kL + kK) * kEtaPolySize + kK * kT0PolySize ==
              kMlDsa65PrivateKeySize);

using Poly = std::array<uint32_t, kN>;
template <int R>
using PolyVec = std::array<Poly, R>;
using Matrix = std::array<PolyVec<kL>, kK>;  // A in NTT form, A[row][column]
using Hints = std::array<std::array<bool, kN>, kK>;

// s in [0, 2q) reduced to [0, q).
constexpr uint32_t ReduceOnce(uint32_t s) {
  const uint32_t t = s - kQ;
  return t + ((0u - (t >> 31)) & kQ);
}
constexpr uint32_t AddQ(uint32_t a, uint32_t b) { return ReduceOnce(a + b); }
constexpr uint32_t SubQ(uint32_t a, uint32_t b) { return ReduceOnce(a + kQ - b); }
constexpr uint32_t MulQ(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>(static_cast<uint64_t>(a) * b % kQ);
}
// v in (-q, q) to [0, q).
constexpr uint32_t FromSigned(int32_t v) {
  return static_cast<uint32_t>(v + (static_cast<int32_t>(kQ) & (v >> 31)));
}
// v in [0, q) to its representative in (-(q-1)/2, (q-1)/2].
constexpr int32_t Centered(uint32_t v) {
  const int32_t s = static_cast<int32_t>(v);
  return s - (static_cast<int32_t>(kQ) & ((static_cast<int32_t>((kQ - 1) / 2) - s) >> 31));
}

void Ntt(Poly& w);
void InverseNtt(Poly& w);
// Pointwise products in NTT form: out = a * b, or out += a * b.
void MulNtt(const Poly& a, const Poly& b, Poly& out);
void MulAddNtt(const Poly& a, const Poly& b, Poly& out);

// Little-endian bit fields of `bits` each; `in` / `out` hold exactly 32 * bits bytes.
void UnpackBits(std::span<const uint8_t> in, int bits, Poly& out);
void PackBits(const Poly& in, int bits, std::span<uint8_t> out);

// r = r1 * 2 gamma2 + r0 with r0 in (-gamma2, gamma2], the top value folded to r1 = 0.
struct Decomposed {
  uint32_t r1;
  int32_t r0;
};
Decomposed Decompose(uint32_t r);
// r = t1 * 2^d + t0 with t0 in (-2^(d-1), 2^(d-1)].
Decomposed Power2Round(uint32_t r);
// Whether every coefficient, centred, stays strictly inside `bound`. Reads every coefficient.
bool NormBelow(const Poly& a, int32_t bound);

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const EVP_MD* Shake128();
const EVP_MD* Shake256();
// SHAKE over the concatenated pieces, `out.size()` bytes.
bool ShakeOnce(EVP_MD_CTX* ctx, const EVP_MD* md, std::span<const std::span<const uint8_t>> in,
               std::span<uint8_t> out);

constexpr size_t kShake128Rate = 168;
constexpr size_t kShake256Rate = 136;
// Hard bounds of each sampler's output stream. Sampling one A entry reads 256 accepted
// triples at 0.999 acceptance, a secret polynomial 256 nibbles at 9/16; the bounds sit far
// beyond anything SHAKE produces and only cap hostile work.
constexpr size_t kRejNttCap = 40 * kShake128Rate;
constexpr size_t kBallCap = 8 * kShake256Rate;
constexpr size_t kBoundedCap = 8 * kShake256Rate;
constexpr size_t kStreamCapacity = std::max({kRejNttCap, kBallCap, kBoundedCap});
using Stream = std::array<uint8_t, kStreamCapacity>;

// Entry (r, s) of the NTT-domain matrix A, by rejection from SHAKE128(rho || s || r).
bool RejNttPoly(EVP_MD_CTX* ctx, std::span<const uint8_t> rho, int r, int s, std::span<uint8_t> stream,
                Poly& a);
bool ExpandA(EVP_MD_CTX* ctx, std::span<const uint8_t> rho, std::span<uint8_t> stream, Matrix& a_hat);
// Secret polynomial `index` of ExpandS: coefficients in [-eta, eta] from SHAKE256(rho' || index).
bool RejBoundedPoly(EVP_MD_CTX* ctx, std::span<const uint8_t> rho_prime, int index, std::span<uint8_t> stream,
                    Poly& a);
// The mask y for counter kappa: coefficients in (-gamma1, gamma1].
bool ExpandMask(EVP_MD_CTX* ctx, std::span<const uint8_t> rho_second, int kappa, PolyVec<kL>& y);
// The challenge from c_tilde; the first squeeze size is the caller's (tests reach re-squeezes).
bool SampleInBallWith(EVP_MD_CTX* ctx, std::span<const uint8_t> c_tilde, size_t first,
                      std::span<uint8_t> stream, std::array<int8_t, kN>& c);
// The challenge in NTT form.
bool ChallengeNtt(EVP_MD_CTX* ctx, std::span<const uint8_t> c_tilde, std::span<uint8_t> stream, Poly& c_hat);

// The expanded private key: what signing needs, computed once from the seed. The encoded
// key (skEncode) carries rho, K and tr at its front.
struct SigningKey {
  std::array<uint8_t, kMlDsa65PublicKeySize> public_key;
  std::array<uint8_t, kMlDsa65PrivateKeySize> encoded;
  Matrix a_hat;
  PolyVec<kL> s1_hat;
  PolyVec<kK> s2_hat, t0_hat;

  std::span<const uint8_t> key_seed() const { return std::span(encoded).subspan(kRhoSize, kKeySeedSize); }
  std::span<const uint8_t> tr() const { return std::span(encoded).subspan(kRhoSize + kKeySeedSize, kTrSize); }
};

}  // namespace tivane::platform::crypto::mldsa65_internal
