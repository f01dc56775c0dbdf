// ML-DSA-65 key generation from a 32-byte seed (ML-DSA.KeyGen_internal).
#include <new>

#include "platform/crypto/mldsa65.h"
#include "platform/crypto/mldsa65_internal.h"

namespace tivane::platform::crypto {
namespace {

using namespace mldsa65_internal;

// Derives a signing key from its seed alone, so the same seed yields the same key. FromSeed
// allocates the key and a scratch area; Generate hashes the seed into three parts, samples A, s1
// and s2 from them and computes t. It fills the key in two forms: the encoded bytes, and the
// NTT-domain vectors that signing multiplies with. The packing must run before the last
// transforms, because t0_hat holds plain coefficients until then.
constexpr size_t kSeedsSize = kRhoSize + kRhoPrimeSize + kKeySeedSize;

// Secret intermediates, wiped when done.
struct KeyGenWork {
  MdCtx md{EVP_MD_CTX_new()};
  struct Secrets {
    Stream stream;
    std::array<uint8_t, kSeedsSize> seeds;  // rho || rho' || K
    PolyVec<kL> s1;
    PolyVec<kK> s2, t;
    Poly packed;
  } s;
  // Wiping the whole object would overwrite the handle in md before it frees its context, so only
  // `s` is cleared.
  ~KeyGenWork() { OPENSSL_cleanse(&s, sizeof s); }
};

// `values` are centred in [-bound, bound - 1] or [-(bound - 1), bound]; each is stored as
// offset - value, which FIPS 204 packs in `bits` bits.
void PackOffset(const Poly& values, int32_t offset, int bits, Poly& scratch, std::span<uint8_t> out) {
  // With eta = 4 the values 4..-4 become 0..8, which fit in 4 bits; with offset 4096 the t0 range
  // 4096..-4095 becomes 0..8191, which fits in 13.
  for (int n = 0; n < kN; ++n) scratch[n] = static_cast<uint32_t>(offset - Centered(values[n]));
  PackBits(scratch, bits, out);
}

bool Generate(std::span<const uint8_t> xi, KeyGenWork& w, SigningKey& key) {
  EVP_MD_CTX* md = w.md.get();
  auto& s = w.s;
  // FIPS 204 hashes the dimensions after the seed, so that one seed gives unrelated keys under
  // different parameter sets.
  const std::array<uint8_t, 2> shape = {kK, kL};
  const std::array<std::span<const uint8_t>, 2> in = {xi, shape};
  if (!ShakeOnce(md, Shake256(), in, s.seeds)) return false;
  const auto rho = std::span(s.seeds).first(kRhoSize);
  const auto rho_prime = std::span(s.seeds).subspan(kRhoSize, kRhoPrimeSize);
  const auto key_seed = std::span(s.seeds).subspan(kRhoSize + kRhoPrimeSize, kKeySeedSize);

  if (!ExpandA(md, rho, s.stream, key.a_hat)) return false;
  for (int r = 0; r < kL; ++r) {
    if (!RejBoundedPoly(md, rho_prime, r, s.stream, s.s1[r])) return false;
  }
  for (int r = 0; r < kK; ++r) {
    // The index carries on from s1, which used 0..4, so s2 takes 5..10; a repeated index would
    // yield the same polynomial twice.
    if (!RejBoundedPoly(md, rho_prime, kL + r, s.stream, s.s2[r])) return false;
  }
  for (int j = 0; j < kL; ++j) {
    // Transforms a copy, since the packing below still needs s1 in plain form.
    key.s1_hat[j] = s.s1[j];
    Ntt(key.s1_hat[j]);
  }

  // t = A s1 + s2, split into t1 (public) and t0 (secret).
  auto pk = std::span(key.public_key);
  std::copy(rho.begin(), rho.end(), pk.begin());
  for (int i = 0; i < kK; ++i) {
    Poly& t = s.t[i];
    t.fill(0);
    for (int j = 0; j < kL; ++j) MulAddNtt(key.a_hat[i][j], key.s1_hat[j], t);
    InverseNtt(t);
    for (int n = 0; n < kN; ++n) {
      const Decomposed p = Power2Round(AddQ(t[n], s.s2[i][n]));
      // t1 replaces t in place; it is at most 1023, reached at q - 1, so 10 bits hold it.
      t[n] = p.r1;
      key.t0_hat[i][n] = FromSigned(p.r0);
    }
    PackBits(t, 10, pk.subspan(kRhoSize + i * kT1PolySize, kT1PolySize));
  }

  // sk = rho || K || tr || s1 || s2 || t0
  auto sk = std::span(key.encoded);
  std::copy(rho.begin(), rho.end(), sk.begin());
  std::copy(key_seed.begin(), key_seed.end(), sk.begin() + kRhoSize);
  // tr hashes the whole public key, so rho and each packed t1 must be in place by now.
  const std::array<std::span<const uint8_t>, 1> pk_in = {key.public_key};
  if (!ShakeOnce(md, Shake256(), pk_in, sk.subspan(kRhoSize + kKeySeedSize, kTrSize))) return false;
  auto out = sk.subspan(kRhoSize + kKeySeedSize + kTrSize);
  for (int j = 0; j < kL; ++j, out = out.subspan(kEtaPolySize)) {
    PackOffset(s.s1[j], kEta, 4, s.packed, out.first(kEtaPolySize));
  }
  for (int i = 0; i < kK; ++i, out = out.subspan(kEtaPolySize)) {
    PackOffset(s.s2[i], kEta, 4, s.packed, out.first(kEtaPolySize));
  }
  for (int i = 0; i < kK; ++i, out = out.subspan(kT0PolySize)) {
    PackOffset(key.t0_hat[i], 1 << (kD - 1), kD, s.packed, out.first(kT0PolySize));
  }

  for (int i = 0; i < kK; ++i) {
    key.s2_hat[i] = s.s2[i];
    Ntt(key.s2_hat[i]);
    Ntt(key.t0_hat[i]);
  }
  return true;
}

}  // namespace

std::string_view MlDsa65StatusName(MlDsa65Status status) {
  switch (status) {
    case MlDsa65Status::kOk: return "ok";
    case MlDsa65Status::kWrongSize: return "wrong size";
    case MlDsa65Status::kContextTooLong: return "context longer than 255 bytes";
    case MlDsa65Status::kRandomFailure: return "random generator failure";
    case MlDsa65Status::kHashFailure: return "SHAKE failure";
    case MlDsa65Status::kOutOfMemory: return "out of memory";
    case MlDsa65Status::kTooManyAttempts: return "signing gave up after too many attempts";
  }
  return "unknown";
}

MlDsa65PrivateKey::MlDsa65PrivateKey(std::unique_ptr<SigningKey> key) : key_(std::move(key)) {}

MlDsa65PrivateKey::~MlDsa65PrivateKey() { OPENSSL_cleanse(key_.get(), sizeof(SigningKey)); }

// Both spans look into the key held here, so they must not outlive this object.
std::span<const uint8_t> MlDsa65PrivateKey::public_key() const { return key_->public_key; }
std::span<const uint8_t> MlDsa65PrivateKey::encoded() const { return key_->encoded; }

std::unique_ptr<MlDsa65PrivateKey> MlDsa65PrivateKey::FromSeed(std::span<const uint8_t> seed,
                                                               MlDsa65Status* status) {
  MlDsa65Status ignored;
  MlDsa65Status& why = status != nullptr ? *status : ignored;
  if (seed.size() != kMlDsa65SeedSize) {
    why = MlDsa65Status::kWrongSize;
    return nullptr;
  }
  std::unique_ptr<SigningKey> key(new (std::nothrow) SigningKey);
  std::unique_ptr<KeyGenWork> work(new (std::nothrow) KeyGenWork);
  if (key == nullptr || work == nullptr || work->md == nullptr) {
    why = MlDsa65Status::kOutOfMemory;
    return nullptr;
  }
  if (!Generate(seed, *work, *key)) {
    // Generate may have stopped with s1_hat already filled in. The wiping destructor belongs to
    // MlDsa65PrivateKey, which does not exist yet, so the key is cleared by hand.
    OPENSSL_cleanse(key.get(), sizeof(SigningKey));
    why = MlDsa65Status::kHashFailure;
    return nullptr;
  }
  why = MlDsa65Status::kOk;
  return std::unique_ptr<MlDsa65PrivateKey>(new MlDsa65PrivateKey(std::move(key)));
}

}  // namespace tivane::platform::crypto
