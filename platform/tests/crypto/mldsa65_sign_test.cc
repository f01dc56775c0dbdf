/*
 * Signs with ML-DSA-65 keys made from fixed seeds and feeds the results to the verifier, with the
 * right inputs and with altered ones. The signing tests share one key, built once for the suite
 * and only read afterwards, including by several threads at once. Further tests check the layout
 * of the encoded private key, and a second suite compares the rounding and norm helpers with plain
 * arithmetic, without any key.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/mldsa65.h"
#include "platform/crypto/mldsa65_internal.h"

namespace tivane::platform::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable filler: Pattern(3, 1) is 1, 8, 15. Two salts give different bytes at each position,
// so changing the salt changes the whole seed or message.
Bytes Pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
  return b;
}

// A refused seed is recorded as a failure but still returns null, so tests check the pointer
// before using it.
std::unique_ptr<MlDsa65PrivateKey> KeyOf(uint8_t salt) {
  auto key = MlDsa65PrivateKey::FromSeed(Pattern(kMlDsa65SeedSize, salt));
  EXPECT_NE(key, nullptr);
  return key;
}

// A failed signing is recorded without stopping the test, and the buffer comes back at full size
// anyway.
Bytes Sign(const MlDsa65PrivateKey& key, const Bytes& msg, const Bytes& ctx, MlDsa65Randomness r) {
  Bytes sig(kMlDsa65SignatureSize);
  EXPECT_EQ(MlDsa65Sign(key, msg, sig, ctx, r), MlDsa65Status::kOk);
  return sig;
}

// The key is a raw static pointer because it belongs to the suite, not to one test object: setup
// releases it from its unique_ptr and teardown deletes it. It can be null if key creation failed,
// hence the assertion that opens each test.
class MlDsa65Signing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = KeyOf(1).release(); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static MlDsa65PrivateKey* key_;
};
MlDsa65PrivateKey* MlDsa65Signing::key_ = nullptr;

// The independent verifier (checked against Wycheproof) accepts what we sign, in both modes,
// and only under the context that was signed.
TEST_F(MlDsa65Signing, VerifierAcceptsOverMessagesAndContexts) {
  ASSERT_NE(key_, nullptr);
  const struct {
    const char* name;
    Bytes msg, ctx;
  } cases[] = {
      {"empty message, empty context", {}, {}},
      {"one byte, empty context", {0x61}, {}},
      {"64-byte digest", Pattern(64, 3), {}},
      {"long message", Pattern(10000, 4), Pattern(10, 5)},
      {"context of 255 bytes", Pattern(100, 6), Pattern(kMlDsa65MaxContextSize, 7)},
  };
  for (const auto& c : cases) {
    for (auto mode : {MlDsa65Randomness::kHedged, MlDsa65Randomness::kDeterministic}) {
      const Bytes sig = Sign(*key_, c.msg, c.ctx, mode);
      EXPECT_TRUE(MlDsa65Verify(key_->public_key(), c.msg, sig, c.ctx)) << c.name;
      Bytes other_ctx = c.ctx;
      // The other context differs in length only by one byte: an empty one becomes a single zero
      // byte, the 255-byte one shrinks to 254. Both stay within the limit, so it is the signature
      // check that must refuse them, not the length check.
      if (other_ctx.empty()) {
        other_ctx.push_back(0);
      } else {
        other_ctx.pop_back();
      }
      EXPECT_FALSE(MlDsa65Verify(key_->public_key(), c.msg, sig, other_ctx)) << c.name;
    }
  }
}

TEST_F(MlDsa65Signing, BadInputsAreRefusedAndLeaveTheBufferAlone) {
  ASSERT_NE(key_, nullptr);
  const Bytes msg = Pattern(20, 1);
  // The fill value shows any write: a refused call must leave each byte at 0xee.
  Bytes sig(kMlDsa65SignatureSize, 0xee);
  EXPECT_EQ(MlDsa65Sign(*key_, msg, sig, Bytes(kMlDsa65MaxContextSize + 1)), MlDsa65Status::kContextTooLong);
  EXPECT_EQ(sig, Bytes(kMlDsa65SignatureSize, 0xee));
  EXPECT_EQ(MlDsa65StatusName(MlDsa65Status::kContextTooLong), "context longer than 255 bytes");
  // Empty, one byte short and one byte long: the size must match exactly, so a larger buffer is
  // refused too.
  for (size_t size : {size_t{0}, kMlDsa65SignatureSize - 1, kMlDsa65SignatureSize + 1}) {
    Bytes wrong(size, 0xee);
    EXPECT_EQ(MlDsa65Sign(*key_, msg, wrong), MlDsa65Status::kWrongSize) << size;
    EXPECT_EQ(wrong, Bytes(size, 0xee));
  }
  for (size_t size : {size_t{0}, size_t{31}, size_t{33}, size_t{64}}) {
    // Starts as kOk so that the check below passes only if the call really reports a reason.
    MlDsa65Status why = MlDsa65Status::kOk;
    EXPECT_EQ(MlDsa65PrivateKey::FromSeed(Bytes(size, 1), &why), nullptr) << size;
    EXPECT_EQ(why, MlDsa65Status::kWrongSize) << size;
  }
}

TEST_F(MlDsa65Signing, DeterministicSigningIsReproducibleHedgedIsNot) {
  ASSERT_NE(key_, nullptr);
  const Bytes msg = Pattern(64, 9);
  const auto det = MlDsa65Randomness::kDeterministic;
  const Bytes first = Sign(*key_, msg, {}, det);
  EXPECT_EQ(Sign(*key_, msg, {}, det), first);
  // A second key object from the same seed signs identically.
  auto again = KeyOf(1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Sign(*again, msg, {}, det), first);

  Bytes next = msg;
  next[63] ^= 1;
  EXPECT_NE(Sign(*key_, next, {}, det), first);
  // A context of one zero byte must not sign like an empty one, so the context's length has to
  // count as well as its bytes.
  EXPECT_NE(Sign(*key_, msg, {0}, det), first);
  const Bytes hedged = Sign(*key_, msg, {}, MlDsa65Randomness::kHedged);
  EXPECT_NE(hedged, first);
  // Two hedged signatures of the same message must differ from each other, not just from the
  // deterministic one.
  EXPECT_NE(Sign(*key_, msg, {}, MlDsa65Randomness::kHedged), hedged);
}

// The offsets follow the signature's layout: 48 bytes of c_tilde, then five z polynomials of 256
// coefficients at 20 bits, 640 bytes each. So z covers bytes 48 to 3247 and the hint starts at
// 3248.
TEST_F(MlDsa65Signing, FlippedBitsFailVerification) {
  ASSERT_NE(key_, nullptr);
  const Bytes msg = Pattern(64, 2);
  const Bytes sig = Sign(*key_, msg, {}, MlDsa65Randomness::kDeterministic);
  // The untouched signature has to pass first, or the rejections below would prove nothing.
  ASSERT_TRUE(MlDsa65Verify(key_->public_key(), msg, sig));
  // c_tilde, the first and last z coefficient, a hint position, the last row limit.
  for (size_t byte : {size_t{0}, size_t{47}, size_t{48}, size_t{48 + 5 * 640 - 1}, size_t{48 + 5 * 640},
                      kMlDsa65SignatureSize - 1}) {
    for (int bit : {0, 7}) {
      Bytes bad = sig;
      bad[byte] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_FALSE(MlDsa65Verify(key_->public_key(), msg, bad)) << "byte " << byte << " bit " << bit;
    }
  }
  for (size_t byte : {size_t{0}, size_t{63}}) {
    Bytes bad = msg;
    bad[byte] ^= 0x10;
    EXPECT_FALSE(MlDsa65Verify(key_->public_key(), bad, sig)) << "message byte " << byte;
  }
}

TEST_F(MlDsa65Signing, PublicKeyIsTheSeedsAndOnlyItVerifies) {
  ASSERT_NE(key_, nullptr);
  auto same = KeyOf(1);
  auto other = KeyOf(2);
  ASSERT_TRUE(same && other);
  EXPECT_TRUE(std::ranges::equal(same->public_key(), key_->public_key()));
  EXPECT_TRUE(std::ranges::equal(same->encoded(), key_->encoded()));
  EXPECT_FALSE(std::ranges::equal(other->public_key(), key_->public_key()));
  const Bytes msg = Pattern(32, 0);
  const Bytes sig = Sign(*key_, msg, {}, MlDsa65Randomness::kHedged);
  EXPECT_TRUE(MlDsa65Verify(same->public_key(), msg, sig));
  EXPECT_FALSE(MlDsa65Verify(other->public_key(), msg, sig));
}

// One key serves every connection of a server at once.
TEST_F(MlDsa65Signing, ConcurrencyOneKeySignsOnManyThreads) {
  ASSERT_NE(key_, nullptr);
  constexpr int kThreads = 4, kEach = 5;
  // Each thread adds only to its own slot, so the counters need no lock.
  std::array<int, kThreads> good{};
  {
    // The jthreads join when this block ends, so the counts are final before they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The salts run from 0 to 19, so no two signings share a message.
          const Bytes msg = Pattern(64, static_cast<uint8_t>(t * kEach + i));
          Bytes sig(kMlDsa65SignatureSize);
          good[t] += MlDsa65Sign(*key_, msg, sig) == MlDsa65Status::kOk &&
                     MlDsa65Verify(key_->public_key(), msg, sig);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;
}

// skEncode: rho as in the public key, then K, then tr = SHAKE256(pk, 64) computed here
// straight from OpenSSL, then s1, s2 with 4-bit coefficients eta - s in [0, 8] and t0.
TEST_F(MlDsa65Signing, EncodedKeyHasTheStandardLayout) {
  ASSERT_NE(key_, nullptr);
  const auto sk = key_->encoded();
  const auto pk = key_->public_key();
  ASSERT_EQ(sk.size(), kMlDsa65PrivateKeySize);
  ASSERT_EQ(pk.size(), kMlDsa65PublicKeySize);
  EXPECT_TRUE(std::equal(pk.begin(), pk.begin() + 32, sk.begin()));
  uint8_t tr[64];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_TRUE(EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, pk.data(), pk.size()) == 1 && EVP_DigestFinalXOF(ctx, tr, sizeof tr) == 1);
  EVP_MD_CTX_free(ctx);
  // tr starts at 64, after 32 bytes of rho and 32 of K.
  EXPECT_TRUE(std::equal(tr, tr + 64, sk.begin() + 64));
  int eta_out_of_range = 0;
  // s1 and s2 are 5 + 6 = 11 polynomials of 256 coefficients, two to a byte, so 128 bytes each.
  // They begin at 32 + 32 + 64 = 128 and end before 1536.
  for (size_t i = 128; i < 128 + 11 * 128; ++i) {
    eta_out_of_range += (sk[i] & 15) > 8;
    eta_out_of_range += (sk[i] >> 4) > 8;
  }
  EXPECT_EQ(eta_out_of_range, 0);
}

// The branch-free Decompose and Power2Round against FIPS 204's own definitions, over every
// value of Z_q.
TEST(MlDsa65Rounding, MatchesTheDefinitionsOverAllOfZq) {
  using namespace mldsa65_internal;
  constexpr int32_t kAlpha = 2 * kGamma2;
  // The centred remainder, above -alpha / 2 and up to alpha / 2 inclusive. With alpha = 8192, 5000
  // becomes -3192 while 4096 stays.
  auto mod_pm = [](int32_t r, int32_t alpha) {
    int32_t r0 = r % alpha;
    if (r0 > alpha / 2) r0 -= alpha;
    return r0;
  };
  // Mismatches are counted and reported once at the end, since a check per value could print
  // millions of failures.
  int decompose_wrong = 0, round_wrong = 0, first_wrong = -1;
  for (int32_t r = 0; r < static_cast<int32_t>(kQ); ++r) {
    int32_t r0 = mod_pm(r, kAlpha), r1;
    // The top of the range wraps round to r1 = 0. For r = q - 1, r0 is 0 and the quotient would be
    // 16, one past the last valid r1; instead r1 is 0 and r0 is -1, which is the same value mod q.
    if (r - r0 == static_cast<int32_t>(kQ) - 1) {
      r1 = 0;
      r0 -= 1;
    } else {
      r1 = (r - r0) / kAlpha;
    }
    const Decomposed d = Decompose(static_cast<uint32_t>(r));
    if (d.r1 != static_cast<uint32_t>(r1) || d.r0 != r0) {
      ++decompose_wrong;
      if (first_wrong < 0) first_wrong = r;
    }
    const int32_t t0 = mod_pm(r, 1 << kD);
    const Decomposed p = Power2Round(static_cast<uint32_t>(r));
    // r - t0 is a multiple of 2^kD, so the shift loses nothing. With kD = 13, r = 5000 gives t0 =
    // -3192 and 8192 >> 13 = 1.
    round_wrong += p.r0 != t0 || p.r1 != static_cast<uint32_t>((r - t0) >> kD);
  }
  EXPECT_EQ(decompose_wrong, 0) << "first at " << first_wrong;
  EXPECT_EQ(round_wrong, 0);
}

// The bound itself must fail: 99 passes and 100 does not, with either sign. The value sits alone
// in the first or the last coefficient, so a loop that misses either end is caught.
TEST(MlDsa65Rounding, NormBoundIsStrictOnBothSides) {
  using namespace mldsa65_internal;
  const struct {
    int32_t value;
    bool below;
  } cases[] = {{0, true}, {99, true}, {-99, true}, {100, false}, {-100, false}, {(kQ - 1) / 2, false}};
  for (const auto& c : cases) {
    for (int at : {0, 255}) {
      Poly p{};
      p[at] = FromSigned(c.value);
      EXPECT_EQ(NormBelow(p, 100), c.below) << c.value << " at " << at;
    }
  }
}

}  // namespace
}  // namespace tivane::platform::crypto
