/*
 * Checks Blake3 against test vectors in its plain, keyed and key-derivation modes, and the SIMD
 * backends against the portable one. The vector tests share a key, a context string and cases that
 * SetUpTestSuite loads before they run; inputs are rebuilt from their length by PatternInput.
 * Beyond single results, they check that output can be read from an offset, that the split of
 * Update calls does not matter, and that Finalize leaves the state usable.
 */
#include "platform/crypto/blake3.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/crypto/blake3_impl.h"
#include "platform/tests/crypto/vector_file.h"

namespace tivane::platform::crypto {
namespace {

using testing::ReadVectorFile;
using testing::Unhex;

// Byte i is i % 251. As 251 shares no factor with 64 or 1024, neighbouring blocks and chunks
// differ: the second chunk starts with 1024 % 251 = 20, so taking one for the other changes the
// hash.
std::vector<uint8_t> PatternInput(size_t len) {
  std::vector<uint8_t> in(len);
  for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i % 251);
  return in;
}

struct Vector {
  size_t input_len;
  std::vector<uint8_t> hash, keyed_hash, derive_key;
};

class Blake3VectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nlohmann::json doc = ReadVectorFile("blake3/test_vectors.json");
    std::string key = doc.at("key");
    // key_ has a fixed size, so a longer key must stop here before the copy runs past its end.
    ASSERT_EQ(key.size(), kBlake3KeyLen);
    std::copy(key.begin(), key.end(), key_.begin());
    context_ = doc.at("context_string");
    // The statics outlive a run of the suite, so a repeated run would otherwise append the cases a
    // second time.
    vectors_.clear();
    for (const auto& c : doc.at("cases")) {
      vectors_.push_back({c.at("input_len"), Unhex(c.at("hash")), Unhex(c.at("keyed_hash")),
                          Unhex(c.at("derive_key"))});
    }
  }

  // The reference points into vectors_, which stays unchanged once the suite is set up. A missing
  // length throws, which fails the test and names the length.
  static const Vector& WithLength(size_t len) {
    for (const Vector& v : vectors_) {
      if (v.input_len == len) return v;
    }
    throw std::out_of_range("no vector of length " + std::to_string(len));
  }

  static inline std::array<uint8_t, kBlake3KeyLen> key_;
  static inline std::string context_;
  static inline std::vector<Vector> vectors_;
};

TEST_F(Blake3VectorTest, EveryModeMatchesExtendedOutput) {
  ASSERT_EQ(vectors_.size(), 35u);
  for (const Vector& v : vectors_) {
    SCOPED_TRACE("input_len=" + std::to_string(v.input_len));
    std::vector<uint8_t> in = PatternInput(v.input_len);
    std::vector<uint8_t> out(v.hash.size());

    Blake3 plain;
    plain.Update(in);
    plain.Finalize(out);
    EXPECT_EQ(out, v.hash);
    auto short_hash = Blake3Hash(in);
    // The short digest is the start of the extended output, so just its own length is compared.
    EXPECT_TRUE(std::equal(short_hash.begin(), short_hash.end(), v.hash.begin()));

    Blake3 keyed = Blake3::Keyed(key_);
    keyed.Update(in);
    keyed.Finalize(out);
    EXPECT_EQ(out, v.keyed_hash);
    auto short_keyed = Blake3KeyedHash(key_, in);
    EXPECT_TRUE(std::equal(short_keyed.begin(), short_keyed.end(), v.keyed_hash.begin()));

    std::vector<uint8_t> derived(v.derive_key.size());
    Blake3DeriveKey(context_, in, derived);
    EXPECT_EQ(derived, v.derive_key);
  }
}

TEST_F(Blake3VectorTest, SeekReadsTheSameOutputStream) {
  const Vector& v = WithLength(3073);
  Blake3 h;
  h.Update(PatternInput(v.input_len));
  // Offsets inside, at and across 64-byte output blocks.
  for (size_t offset : {0, 1, 31, 63, 64, 65, 100, 130}) {
    for (size_t len : {1, 2, 64, 67}) {
      if (offset + len > v.hash.size()) continue;
      std::vector<uint8_t> out(len);
      // The same h serves the offsets in turn, so a seek must leave its state as it was.
      h.FinalizeSeek(offset, out);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), v.hash.begin() + offset))
          << "offset=" << offset << " len=" << len;
    }
  }
}

// Splits at block, chunk and subtree boundaries and just beside them, some
// leaving the chunk counter off the subtree alignment.
TEST_F(Blake3VectorTest, AnySplitOfUpdatesGivesTheSameHash) {
  const std::vector<size_t> slices = {1,    7,    63,   64,   65,    1023,
                                     1024, 1025, 4096, 8191, 16385, 17409};
  for (size_t len : {1023, 1024, 1025, 2048, 2049, 8193, 16384, 31744, 102400}) {
    const Vector& v = WithLength(len);
    std::vector<uint8_t> in = PatternInput(len);
    for (size_t slice : slices) {
      Blake3 h;
      for (size_t pos = 0; pos < len; pos += slice) {
        h.Update(std::span(in).subspan(pos, std::min(slice, len - pos)));
      }
      auto out = h.Finalize();
      EXPECT_TRUE(std::equal(out.begin(), out.end(), v.hash.begin()))
          << "len=" << len << " slice=" << slice;
    }
    // Irregular slices, including empty updates.
    std::mt19937 rng(static_cast<uint32_t>(len));
    Blake3 h;
    for (size_t pos = 0; pos < len;) {
      // A draw of 0 makes an empty update and leaves pos alone; the loop goes on until the draws
      // cover len. The seed is len, so a failure repeats.
      size_t slice = std::min<size_t>(rng() % 3000, len - pos);
      h.Update(std::span(in).subspan(pos, slice));
      pos += slice;
    }
    auto out = h.Finalize();
    EXPECT_TRUE(std::equal(out.begin(), out.end(), v.hash.begin())) << "len=" << len;
  }
}

TEST_F(Blake3VectorTest, FinalizeLeavesTheStateForMoreInput) {
  const Vector& v = WithLength(2049);
  std::vector<uint8_t> in = PatternInput(v.input_len);
  Blake3 h;
  // 1024 bytes fill one chunk exactly. The Finalize that follows treats it as the whole message,
  // yet the later input must still make it the first of three chunks.
  h.Update(std::span(in).first(1024));
  (void)h.Finalize();
  h.Update(std::span(in).subspan(1024));
  auto first = h.Finalize();
  auto second = h.Finalize();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), v.hash.begin()));
  EXPECT_EQ(first, second);
}

// Each SIMD path against the portable one, chunks and parents, for every count
// up to a few batches (full, padded and portable tails), a counter whose low
// word wraps inside a batch, and keyed flags.
TEST(Blake3BackendTest, SimdChunkPathsMatchPortable) {
  using namespace blake3_impl;
  constexpr size_t kChunks = 40;
  std::vector<uint8_t> in(kChunks * kBlake3ChunkLen);
  std::mt19937 rng(7);
  for (auto& b : in) b = static_cast<uint8_t>(rng());
  uint32_t key[8];
  for (auto& w : key) w = rng();

  int checked = 0;
  for (Backend backend : {Backend::kSse41, Backend::kAvx2, Backend::kAvx512}) {
    if (!BackendSupported(backend)) continue;
    ++checked;
    // With 2^32 - 6, chunks 0 to 5 use up the low counter word and chunk 6 has low word 0 and high
    // word 1, so a path that drops the carry differs from n = 7 on.
    for (uint64_t counter : {uint64_t{0}, uint64_t{5}, (uint64_t{1} << 32) - 6}) {
      for (uint32_t flags : {uint32_t{0}, kKeyedHash}) {
        for (size_t n = 1; n <= kChunks; ++n) {
          std::vector<uint32_t> want(n * 8), got(n * 8);
          HashChunks(Backend::kPortable, in.data(), n, key, counter, flags, want.data());
          HashChunks(backend, in.data(), n, key, counter, flags, got.data());
          ASSERT_EQ(got, want) << "backend=" << static_cast<int>(backend) << " n=" << n
                               << " counter=" << counter;
          // The same bytes read as 2n child chaining values.
          auto* children = reinterpret_cast<const uint32_t*>(in.data());
          // n parents read 2n values of 32 bytes, at most 2560 of the 40960 input bytes. Parents
          // take no counter, and want and got are overwritten here.
          HashParents(Backend::kPortable, children, n, key, flags, want.data());
          HashParents(backend, children, n, key, flags, got.data());
          ASSERT_EQ(got, want) << "parents: backend=" << static_cast<int>(backend) << " n=" << n;
        }
      }
    }
  }
  // Without this, a CPU with none of the backends would report a pass though nothing was compared.
  if (checked == 0) GTEST_SKIP() << "no SIMD backend on this CPU";
}

}  // namespace
}  // namespace tivane::platform::crypto
