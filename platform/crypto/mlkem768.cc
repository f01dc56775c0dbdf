#include "platform/crypto/mlkem768.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/crypto/keccak.h"
#include "platform/crypto/mlkem768_hash.h"
#include "platform/crypto/mlkem768_poly.h"
#include "platform/crypto/random.h"

namespace tivane::platform::crypto::mlkem768 {
namespace {

using namespace internal;

constexpr int kK = 3;
static_assert(kK == 3, "the noise lists below name each polynomial");
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;
constexpr size_t kVecBytes = kK * kPolyBytes;  // t-hat in ek, s-hat in dk
constexpr size_t kU1Bytes = 32 * kDu;
constexpr size_t kVBytesOffset = kK * kU1Bytes;
// dk = s-hat || ek || H(ek) || z
constexpr size_t kDkEkOffset = kVecBytes;
constexpr size_t kDkHashOffset = kDkEkOffset + kEncapsulationKeySize;
constexpr size_t kDkZOffset = kDkHashOffset + 32;
static_assert(kDkZOffset + 32 == kDecapsulationKeySize);
static_assert(kVBytesOffset + 32 * kDv == kCiphertextSize);
static_assert(kVecBytes + 32 == kEncapsulationKeySize);

using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;
using Bytes = std::span<const uint8_t>;

// Zeroes a secret temporary when it goes out of scope.
class Cleanse {
 public:
  Cleanse(void* p, size_t n) : p_(p), n_(n) {}
  ~Cleanse() { OPENSSL_cleanse(p_, n_); }
  Cleanse(const Cleanse&) = delete;
  Cleanse& operator=(const Cleanse&) = delete;

 private:
  void* p_;
  size_t n_;
};

// Entry (i, j) from SHAKE128(rho || j || i), four entries' streams in step and
// a lone last one on its own. Three blocks almost always fill an entry; a
// short one takes further blocks of its stream.
bool ExpandMatrix(const uint8_t rho[32], Matrix& a) {
  constexpr size_t kRate = keccak::kShake128Rate;
  constexpr int kFirstBlocks = 3;
  constexpr int kMaxBlocks = 64;  // never needed by a sane XOF
  uint8_t seeds[4][34];
  uint8_t stream[4][kFirstBlocks * kRate];
  for (int first = 0; first < kK * kK; first += 4) {
    const int n = std::min(4, kK * kK - first);
    Poly* out[4];
    for (int l = 0; l < 4; ++l) {
      const int e = first + std::min(l, n - 1);  // spare lanes repeat an entry, unused
      std::memcpy(seeds[l], rho, 32);
      seeds[l][32] = static_cast<uint8_t>(e % kK);
      seeds[l][33] = static_cast<uint8_t>(e / kK);
      out[l] = &a[e / kK][e % kK];
    }
    const std::array<uint8_t*, 4> lanes = {stream[0], stream[1], stream[2], stream[3]};
    std::optional<keccak::Sponge> one;
    std::optional<keccak::Sponge4> four;
    if (n == 1) {
      one.emplace(kRate, keccak::kShakePad);
      one->Absorb(seeds[0]);
    } else {
      four.emplace(kRate, keccak::kShakePad,
                   std::array<const uint8_t*, 4>{seeds[0], seeds[1], seeds[2], seeds[3]},
                   sizeof seeds[0]);
    }
    int filled[4] = {};
    // Squeezes the next blocks of every stream and samples them; true once all n are full.
    auto more = [&](int blocks) {
      if (one) {
        one->Squeeze(std::span(stream[0], blocks * kRate));
      } else {
        four->SqueezeBlocks(blocks, lanes);
      }
      bool done = true;
      for (int l = 0; l < n; ++l) {
        filled[l] = SampleNtt(stream[l], blocks * kRate, *out[l], filled[l]);
        done &= filled[l] == kN;
      }
      return done;
    };
    bool done = more(kFirstBlocks);
    for (int blocks = kFirstBlocks; !done; ++blocks) {
      if (blocks == kMaxBlocks) return false;
      done = more(1);
    }
  }
  return true;
}

// A client decapsulates under the key it generated moments before, so the
// last matrix expanded on a thread is kept for it, keyed by its seed. Both are
// public (rho is in ek). Zero-initialised, as every thread_local of this kind.
struct MatrixCache {
  bool valid;
  uint8_t rho[32];
  Matrix a;
};
thread_local MatrixCache matrix_cache;

// The matrix of rho, from the cache or expanded into it; null if the sampler
// ran past its bound.
const Matrix* MatrixOf(const uint8_t rho[32]) {
  MatrixCache& cache = matrix_cache;
  if (cache.valid && std::memcmp(cache.rho, rho, 32) == 0) return &cache.a;
  cache.valid = false;
  if (!ExpandMatrix(rho, cache.a)) return nullptr;
  std::memcpy(cache.rho, rho, 32);
  cache.valid = true;
  return &cache.a;
}

// *polys[i] from CBD2 of PRF(seed, i), four PRF streams at a time.
void SampleNoise(const uint8_t seed[32], std::span<Poly* const> polys) {
  const int n = static_cast<int>(polys.size());
  uint8_t in[4][33], prf[4][keccak::kShake256Rate];
  Cleanse wipe1(in, sizeof in), wipe2(prf, sizeof prf);
  for (int first = 0; first < n; first += 4) {
    for (int l = 0; l < 4; ++l) {
      std::memcpy(in[l], seed, 32);
      in[l][32] = static_cast<uint8_t>(first + l);  // lanes past n are unused
    }
    keccak::Sponge4 xof(keccak::kShake256Rate, keccak::kShakePad, {in[0], in[1], in[2], in[3]},
                        sizeof in[0]);
    xof.SqueezeBlocks(1, {prf[0], prf[1], prf[2], prf[3]});
    for (int l = 0; l < 4 && first + l < n; ++l) SampleCbd2(prf[l], *polys[first + l]);
  }
}

bool PkeKeyGen(const uint8_t d[32], uint8_t ek[kEncapsulationKeySize], uint8_t dk_pke[kVecBytes]) {
  uint8_t rho_sigma[64];
  PolyVec s, e;
  Cleanse wipe1(rho_sigma, sizeof rho_sigma), wipe2(&s, sizeof s), wipe3(&e, sizeof e);
  const uint8_t k = kK;
  Sha3_512({Bytes(d, 32), Bytes(&k, 1)}, rho_sigma);
  const uint8_t* rho = rho_sigma;
  const uint8_t* sigma = rho_sigma + 32;
  const Matrix* a = MatrixOf(rho);
  if (a == nullptr) return false;
  Poly* const noise[] = {&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]};
  SampleNoise(sigma, noise);
  for (int i = 0; i < kK; ++i) {
    Ntt(s[i]);
    Ntt(e[i]);
  }
  for (int i = 0; i < kK; ++i) {
    Poly t{};
    for (int j = 0; j < kK; ++j) MulAccNtt(t, (*a)[i][j], s[j]);
    ToMontgomery(t);
    Add(t, e[i]);
    Encode12(t, ek + i * kPolyBytes);
    Encode12(s[i], dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kVecBytes, rho, 32);
  return true;
}

// ek must have passed the modulus check or come from our own dk.
// t-hat of ek, decoded once for both the modulus check and the encryption;
// false if a coefficient was >= q (t is filled either way).
bool DecodeT(const uint8_t ek[kEncapsulationKeySize], PolyVec& t) {
  bool reduced = true;
  for (int i = 0; i < kK; ++i) reduced &= Decode12(ek + i * kPolyBytes, t[i]);
  return reduced;
}

bool PkeEncrypt(const PolyVec& t, const uint8_t rho[32], const uint8_t m[32], const uint8_t r[32],
                uint8_t c[kCiphertextSize]) {
  PolyVec y, e1;
  Poly e2, mu;
  Cleanse wipe1(&y, sizeof y), wipe2(&e1, sizeof e1), wipe3(&e2, sizeof e2),
      wipe4(&mu, sizeof mu);
  const Matrix* a = MatrixOf(rho);
  if (a == nullptr) return false;
  Poly* const noise[] = {&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2};
  SampleNoise(r, noise);
  for (Poly& p : y) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MulAccNtt(u, (*a)[j][i], y[j]);  // A-transpose
    InvNtt(u);
    Add(u, e1[i]);
    CompressEncode(u, kDu, c + i * kU1Bytes);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MulAccNtt(v, t[j], y[j]);
  InvNtt(v);
  Add(v, e2);
  DecodeDecompress(m, 1, mu);
  Add(v, mu);
  CompressEncode(v, kDv, c + kVBytesOffset);
  return true;
}

void PkeDecrypt(const uint8_t dk_pke[kVecBytes], const uint8_t c[kCiphertextSize],
                uint8_t m[32]) {
  PolyVec u, s;
  Poly v, w{};
  Cleanse wipe1(&s, sizeof s), wipe2(&w, sizeof w), wipe3(&v, sizeof v);
  for (int i = 0; i < kK; ++i) {
    DecodeDecompress(c + i * kU1Bytes, kDu, u[i]);
    Ntt(u[i]);
    (void)Decode12(dk_pke + i * kPolyBytes, s[i]);  // secret: reduced, never checked
    MulAccNtt(w, s[i], u[i]);
  }
  InvNtt(w);
  DecodeDecompress(c + kVBytesOffset, kDv, v);
  Sub(v, w);
  CompressEncode(v, 1, m);
}

// 0xFF if a == b, else 0, without a data-dependent branch.
uint8_t EqualMask(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  uint32_t mask = (diff - 1) >> 8;  // all ones only when diff == 0
  __asm__("" : "+r"(mask));          // keep the compiler from turning the select into a branch
  return static_cast<uint8_t>(mask);
}

}  // namespace

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kOk: return "ok";
    case Status::kWrongSize: return "wrong size";
    case Status::kKeyNotReduced: return "encapsulation key not reduced mod q";
    case Status::kKeyHashMismatch: return "decapsulation key hash mismatch";
    case Status::kRandomFailure: return "random generator failed";
    case Status::kHashFailure: return "hash computation failed";
  }
  return "unknown";
}

Result<KeyPair> KeyGen(std::span<const uint8_t> d, std::span<const uint8_t> z) {
  if (d.size() != 32 || z.size() != 32) return Status::kWrongSize;
  KeyPair kp;
  uint8_t* dk = kp.decapsulation_key.data();
  if (!PkeKeyGen(d.data(), kp.encapsulation_key.data(), dk)) return Status::kHashFailure;
  std::memcpy(dk + kDkEkOffset, kp.encapsulation_key.data(), kEncapsulationKeySize);
  Sha3_256({kp.encapsulation_key}, std::span<uint8_t, 32>(dk + kDkHashOffset, 32));
  std::memcpy(dk + kDkZOffset, z.data(), 32);
  return kp;
}

Result<KeyPair> KeyGenFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return Status::kWrongSize;
  return KeyGen(seed.first(32), seed.subspan(32));
}

Result<KeyPair> GenerateKey() {
  uint8_t seed[kSeedSize];
  Cleanse wipe(seed, sizeof seed);
  if (!RandomBytes(seed)) return Status::kRandomFailure;
  return KeyGenFromSeed(seed);
}

Status CheckEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize) return Status::kWrongSize;
  PolyVec t;
  return DecodeT(ek.data(), t) ? Status::kOk : Status::kKeyNotReduced;
}

Status CheckDecapsulationKey(std::span<const uint8_t> dk) {
  if (dk.size() != kDecapsulationKeySize) return Status::kWrongSize;
  uint8_t h[32];
  Sha3_256({dk.subspan(kDkEkOffset, kEncapsulationKeySize)}, h);
  if (EqualMask(h, dk.data() + kDkHashOffset, 32) == 0) return Status::kKeyHashMismatch;
  return Status::kOk;
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek, std::span<const uint8_t> m) {
  if (m.size() != kMessageSize) return Status::kWrongSize;
  if (ek.size() != kEncapsulationKeySize) return Status::kWrongSize;
  PolyVec t;
  if (!DecodeT(ek.data(), t)) return Status::kKeyNotReduced;
  uint8_t h[32], k_r[64];
  Cleanse wipe(k_r, sizeof k_r);
  Sha3_256({ek}, h);
  Sha3_512({m, Bytes(h)}, k_r);
  Encapsulation out;
  if (!PkeEncrypt(t, ek.data() + kVecBytes, m.data(), k_r + 32, out.ciphertext.data())) {
    return Status::kHashFailure;
  }
  std::memcpy(out.shared_secret.data(), k_r, kSharedSecretSize);
  return out;
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek) {
  uint8_t m[kMessageSize];
  Cleanse wipe(m, sizeof m);
  if (!RandomBytes(m)) return Status::kRandomFailure;
  return Encapsulate(ek, m);
}

Result<SharedSecret> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  if (c.size() != kCiphertextSize) return Status::kWrongSize;
  if (dk.size() != kDecapsulationKeySize) return Status::kWrongSize;
  uint8_t m[32], k_r[64], rejected[32], h[32], z_c[32 + kCiphertextSize];
  Ciphertext reencrypted;
  Cleanse wipe1(m, sizeof m), wipe2(k_r, sizeof k_r), wipe3(rejected, sizeof rejected),
      wipe4(z_c, 32);
  // H(ek) for the key check and the rejection secret J(z || c) are nine
  // blocks each: one pass of the permutation in step does both.
  std::memcpy(z_c, dk.data() + kDkZOffset, 32);
  std::memcpy(z_c + 32, c.data(), kCiphertextSize);
  const keccak::Message hashes[] = {
      {dk.subspan(kDkEkOffset, kEncapsulationKeySize), keccak::kSha3Pad, h},
      {z_c, keccak::kShakePad, rejected},
  };
  static_assert(keccak::kSha3_256Rate == keccak::kShake256Rate);
  keccak::HashInStep(keccak::kShake256Rate, hashes);
  if (EqualMask(h, dk.data() + kDkHashOffset, 32) == 0) return Status::kKeyHashMismatch;
  PkeDecrypt(dk.data(), c.data(), m);
  Sha3_512({Bytes(m), dk.subspan(kDkHashOffset, 32)}, k_r);
  PolyVec t;
  (void)DecodeT(dk.data() + kDkEkOffset, t);  // dk's own ek: not range-checked, Decode12 reduces
  if (!PkeEncrypt(t, dk.data() + kDkEkOffset + kVecBytes, m, k_r + 32, reencrypted.data())) {
    return Status::kHashFailure;
  }
  uint8_t equal = EqualMask(c.data(), reencrypted.data(), kCiphertextSize);
  SharedSecret out;
  for (size_t i = 0; i < kSharedSecretSize; ++i) {
    out[i] = static_cast<uint8_t>((k_r[i] & equal) | (rejected[i] & ~equal));
  }
  return out;
}

}  // namespace tivane::platform::crypto::mlkem768
