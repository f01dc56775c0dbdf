#include "platform/crypto/mlkem768.h"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/crypto/mlkem768_hash.h"
#include "platform/crypto/mlkem768_poly.h"
#include "platform/crypto/random.h"

namespace tivane::platform::crypto::mlkem768 {
namespace {

using namespace internal;

constexpr int kK = 3;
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

// Entry (i, j) from SHAKE128(rho || j || i). Three blocks of the rate are
// almost always enough; otherwise squeeze a longer prefix of the same stream.
bool ExpandMatrix(const uint8_t rho[32], Matrix& a) {
  constexpr size_t kRate = 168;
  constexpr size_t kMaxBytes = 64 * kRate;  // never needed by a sane XOF
  uint8_t stream[kMaxBytes];
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const uint8_t index[2] = {static_cast<uint8_t>(j), static_cast<uint8_t>(i)};
      for (size_t len = 3 * kRate;; len *= 2) {
        if (len > kMaxBytes) return false;
        if (!Shake128({Bytes(rho, 32), Bytes(index)}, std::span(stream, len))) return false;
        if (SampleNtt(stream, len, a[i][j])) break;
      }
    }
  }
  return true;
}

bool SampleNoise(const uint8_t seed[32], uint8_t nonce, Poly& f) {
  uint8_t prf[128];
  Cleanse wipe(prf, sizeof prf);
  if (!Shake256({Bytes(seed, 32), Bytes(&nonce, 1)}, prf)) return false;
  SampleCbd2(prf, f);
  return true;
}

bool PkeKeyGen(const uint8_t d[32], uint8_t ek[kEncapsulationKeySize], uint8_t dk_pke[kVecBytes]) {
  uint8_t rho_sigma[64];
  PolyVec s, e;
  Cleanse wipe1(rho_sigma, sizeof rho_sigma), wipe2(&s, sizeof s), wipe3(&e, sizeof e);
  const uint8_t k = kK;
  if (!Sha3_512({Bytes(d, 32), Bytes(&k, 1)}, rho_sigma)) return false;
  const uint8_t* rho = rho_sigma;
  const uint8_t* sigma = rho_sigma + 32;
  Matrix a;
  if (!ExpandMatrix(rho, a)) return false;
  uint8_t nonce = 0;
  for (Poly& p : s) {
    if (!SampleNoise(sigma, nonce++, p)) return false;
  }
  for (Poly& p : e) {
    if (!SampleNoise(sigma, nonce++, p)) return false;
  }
  for (int i = 0; i < kK; ++i) {
    Ntt(s[i]);
    Ntt(e[i]);
  }
  for (int i = 0; i < kK; ++i) {
    Poly t{};
    for (int j = 0; j < kK; ++j) MulAccNtt(t, a[i][j], s[j]);
    ToMontgomery(t);
    Add(t, e[i]);
    Encode12(t, ek + i * kPolyBytes);
    Encode12(s[i], dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kVecBytes, rho, 32);
  return true;
}

// ek must have passed the modulus check or come from our own dk.
bool PkeEncrypt(const uint8_t ek[kEncapsulationKeySize], const uint8_t m[32],
                const uint8_t r[32], uint8_t c[kCiphertextSize]) {
  PolyVec t, y, e1;
  Poly e2, mu;
  Cleanse wipe1(&y, sizeof y), wipe2(&e1, sizeof e1), wipe3(&e2, sizeof e2),
      wipe4(&mu, sizeof mu);
  for (int i = 0; i < kK; ++i) (void)Decode12(ek + i * kPolyBytes, t[i]);
  Matrix a;
  if (!ExpandMatrix(ek + kVecBytes, a)) return false;
  uint8_t nonce = 0;
  for (Poly& p : y) {
    if (!SampleNoise(r, nonce++, p)) return false;
  }
  for (Poly& p : e1) {
    if (!SampleNoise(r, nonce++, p)) return false;
  }
  if (!SampleNoise(r, nonce, e2)) return false;
  for (Poly& p : y) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MulAccNtt(u, a[j][i], y[j]);  // A-transpose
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
  if (!Sha3_256({kp.encapsulation_key}, std::span<uint8_t, 32>(dk + kDkHashOffset, 32))) {
    return Status::kHashFailure;
  }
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
  Poly t;
  for (int i = 0; i < kK; ++i) {
    if (!Decode12(ek.data() + i * kPolyBytes, t)) return Status::kKeyNotReduced;
  }
  return Status::kOk;
}

Status CheckDecapsulationKey(std::span<const uint8_t> dk) {
  if (dk.size() != kDecapsulationKeySize) return Status::kWrongSize;
  uint8_t h[32];
  if (!Sha3_256({dk.subspan(kDkEkOffset, kEncapsulationKeySize)}, h)) return Status::kHashFailure;
  if (EqualMask(h, dk.data() + kDkHashOffset, 32) == 0) return Status::kKeyHashMismatch;
  return Status::kOk;
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek, std::span<const uint8_t> m) {
  if (m.size() != kMessageSize) return Status::kWrongSize;
  if (Status s = CheckEncapsulationKey(ek); s != Status::kOk) return s;
  uint8_t h[32], k_r[64];
  Cleanse wipe(k_r, sizeof k_r);
  if (!Sha3_256({ek}, h) || !Sha3_512({m, Bytes(h)}, k_r)) return Status::kHashFailure;
  Encapsulation out;
  if (!PkeEncrypt(ek.data(), m.data(), k_r + 32, out.ciphertext.data())) {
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
  if (Status s = CheckDecapsulationKey(dk); s != Status::kOk) return s;
  uint8_t m[32], k_r[64], rejected[32];
  Ciphertext reencrypted;
  Cleanse wipe1(m, sizeof m), wipe2(k_r, sizeof k_r), wipe3(rejected, sizeof rejected);
  PkeDecrypt(dk.data(), c.data(), m);
  if (!Sha3_512({Bytes(m), dk.subspan(kDkHashOffset, 32)}, k_r) ||
      !Shake256({dk.subspan(kDkZOffset, 32), c}, rejected) ||
      !PkeEncrypt(dk.data() + kDkEkOffset, m, k_r + 32, reencrypted.data())) {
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
