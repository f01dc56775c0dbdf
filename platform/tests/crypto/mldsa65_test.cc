/*
 * Checks ML-DSA-65 signature verification in two ways: against the Wycheproof vector file, and by
 * editing one known-good signature from that file. Hex fields are decoded to byte vectors and
 * passed to MlDsa65Verify, while Formatted builds the framed message that MlDsa65VerifyInternal
 * expects. The mutation fixture loads the first vector once into base_, which its tests share and
 * therefore copy before changing. The offset constants say where the edits land. Signature
 * decoding and challenge sampling are also called directly, because a plain accept or reject does
 * not show which step decided.
 */
#include "platform/crypto/mldsa65.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace tivane::platform::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kVectorPath[] = "/platform/tests/data/wycheproof/mldsa_65_verify_test.json";

// Signature layout: c_tilde, z (five polynomials of 640 bytes), then 55 hint positions and
// six running row limits.
constexpr size_t kZOffset = 48;
// 48 + 3200 = 3248, so the hint positions fill bytes 3248 to 3302, the row limits fill 3303 to
// 3308, and a whole signature is 3309 bytes.
constexpr size_t kHintOffset = kZOffset + 5 * 640;
constexpr size_t kOmega = 55;
constexpr size_t kLimitOffset = kHintOffset + kOmega;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kBound = kGamma1 - 196;  // gamma1 - beta: z must stay strictly inside

// Turns each pair of digits into one byte, so "0aff" gives {0x0a, 0xff}. An odd length records a
// failure and returns an empty vector, but the calling test goes on running.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  if (hex.size() % 2 != 0) {
    ADD_FAILURE() << "odd hex length " << hex.size();
    return out;
  }
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Both failures yield a value that is not a JSON object: null when the file can't be opened, and a
// discarded value when parsing fails, since exceptions are off. Callers must check is_object()
// before using at().
nlohmann::json LoadVectors() {
  std::ifstream in(std::string(TIVANE_SOURCE_DIR) + kVectorPath);
  if (!in) return nullptr;
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// Builds 0 || len(ctx) || ctx || msg. The leading 0 comes from the vector's zero initialisation.
// With a 3-byte context and a 5-byte message the result is 10 bytes, with the context at offset 2
// and the message at offset 5. The length has a single byte, so 256 would wrap to 0; callers must
// keep the context to 255 bytes or fewer.
Bytes Formatted(const Bytes& ctx, const Bytes& msg) {
  Bytes m(2 + ctx.size() + msg.size());
  m[1] = static_cast<uint8_t>(ctx.size());
  std::copy(ctx.begin(), ctx.end(), m.begin() + 2);
  std::copy(msg.begin(), msg.end(), m.begin() + 2 + ctx.size());
  return m;
}

TEST(MlDsa65Wycheproof, EveryVectorGetsItsExpectedResult) {
  const nlohmann::json doc = LoadVectors();
  ASSERT_TRUE(doc.is_object()) << "cannot read " << TIVANE_SOURCE_DIR << kVectorPath;

  int valid = 0, valid_accepted = 0, invalid = 0, invalid_rejected = 0, internal_mismatch = 0;
  std::ostringstream wrong;
  for (const auto& group : doc.at("testGroups")) {
    const Bytes pk = FromHex(group.at("publicKey").get<std::string>());
    for (const auto& t : group.at("tests")) {
      const Bytes msg = FromHex(t.at("msg").get<std::string>());
      const Bytes sig = FromHex(t.at("sig").get<std::string>());
      // A vector without a ctx field is verified with an empty context.
      const Bytes ctx = FromHex(t.value("ctx", std::string()));
      const std::string result = t.at("result").get<std::string>();
      // A third kind of result would otherwise be counted as invalid by the else branch below.
      ASSERT_TRUE(result == "valid" || result == "invalid")
          << "tcId " << t.at("tcId") << ": unexpected result " << result;

      const bool got = MlDsa65Verify(pk, msg, sig, ctx);
      if (result == "valid") {
        ++valid;
        // The bool adds 0 or 1, so this counter equals `valid` only if each valid vector was
        // accepted. The invalid pair works the same way.
        valid_accepted += got;
      } else {
        ++invalid;
        invalid_rejected += !got;
      }
      if (got != (result == "valid")) wrong << " " << t.at("tcId");
      // The internal form over the same framed bytes must agree wherever framing is defined.
      if (ctx.size() <= kMlDsa65MaxContextSize &&
          MlDsa65VerifyInternal(pk, Formatted(ctx, msg), sig) != got) {
        ++internal_mismatch;
      }
    }
  }
  // Compares with the file's own total, so a loop that missed groups or tests can't pass
  // unnoticed.
  EXPECT_EQ(valid + invalid, doc.at("numberOfTests").get<int>());
  EXPECT_TRUE(valid == valid_accepted && invalid == invalid_rejected)
      << "valid accepted " << valid_accepted << "/" << valid << ", invalid rejected "
      << invalid_rejected << "/" << invalid << "; wrong tcIds:" << wrong.str();
  EXPECT_EQ(internal_mismatch, 0);
}

struct Input {
  Bytes pk, msg, sig, ctx;
};

class MlDsa65Mutation : public ::testing::Test {
 protected:
  // The first vector: a valid signature with empty context, 43 hints, five in row 0.
  static void SetUpTestSuite() {
    const nlohmann::json doc = LoadVectors();
    ASSERT_TRUE(doc.is_object()) << "cannot read " << TIVANE_SOURCE_DIR << kVectorPath;
    const auto& group = doc.at("testGroups").at(0);
    const auto& t = group.at("tests").at(0);
    ASSERT_EQ(t.at("result"), "valid");
    // The context is left empty, not read from the vector, so the chosen vector must be one signed
    // with an empty context.
    base_ = new Input{FromHex(group.at("publicKey").get<std::string>()),
                      FromHex(t.at("msg").get<std::string>()),
                      FromHex(t.at("sig").get<std::string>()),
                      {}};
  }
  static void TearDownTestSuite() {
    // Deleting null is harmless, which covers a set-up that stopped at an assertion before base_
    // was assigned.
    delete base_;
    base_ = nullptr;
  }
  static Input* base_;
};
Input* MlDsa65Mutation::base_ = nullptr;

// Writes one 20-bit z field (stored as gamma1 - z) at coefficient `index` of z, counted
// across all five polynomials.
void SetZ(Bytes& sig, size_t index, int32_t z) {
  // For z from -(gamma1 - 1) to gamma1, v runs from 2^20 - 1 down to 0 and fits the 20-bit field.
  // A z of -gamma1 would need bit 20, which the loop doesn't write.
  const uint32_t v = static_cast<uint32_t>(kGamma1 - z);
  for (int b = 0; b < 20; ++b) {
    // Bits are numbered from the lowest bit of each byte. Coefficient 7 starts at bit 140, which
    // is bit 4 of z byte 17, so neighbours share a byte and only the addressed bit may be
    // replaced.
    const size_t bit = index * 20 + b;
    uint8_t& byte = sig[kZOffset + bit / 8];
    byte = static_cast<uint8_t>((byte & ~(1u << (bit % 8))) | (((v >> b) & 1) << (bit % 8)));
  }
}

TEST_F(MlDsa65Mutation, OnlyTheUntouchedSignatureVerifies) {
  // A failed assertion in SetUpTestSuite only returns from that function, so base_ can still be
  // null here.
  ASSERT_NE(base_, nullptr);
  ASSERT_EQ(base_->sig[kLimitOffset], 5) << "the hint cases expect five hints in row 0";
  ASSERT_EQ(base_->sig[kLimitOffset + 5], 43);
  // Each entry makes one edit. The hint edits rely on the two counts asserted above: positions 0
  // and 1 both belong to row 0, where indices must increase; a limit of 4 for row 1 falls below
  // row 0's 5; and with 43 hints in use, position 54 is padding that must be zero.
  const struct {
    const char* name;
    std::function<void(Input&)> mutate;
    bool verifies;
  } cases[] = {
      {"untouched", [](Input&) {}, true},
      {"bit flip in first c_tilde byte", [](Input& in) { in.sig[0] ^= 0x01; }, false},
      {"bit flip in last c_tilde byte", [](Input& in) { in.sig[47] ^= 0x80; }, false},
      {"z coefficient at gamma1", [](Input& in) { SetZ(in.sig, 0, kGamma1); }, false},
      {"z coefficient at gamma1 - beta", [](Input& in) { SetZ(in.sig, 7, kBound); }, false},
      {"z coefficient at -(gamma1 - beta)", [](Input& in) { SetZ(in.sig, 255, -kBound); }, false},
      {"hint indices out of order",
       [](Input& in) { std::swap(in.sig[kHintOffset], in.sig[kHintOffset + 1]); }, false},
      {"hint index repeated", [](Input& in) { in.sig[kHintOffset + 1] = in.sig[kHintOffset]; },
       false},
      {"row limit going back", [](Input& in) { in.sig[kLimitOffset + 1] = 4; }, false},
      {"row limit past omega", [](Input& in) { in.sig[kLimitOffset + 5] = kOmega + 1; }, false},
      {"non-zero hint padding", [](Input& in) { in.sig[kHintOffset + kOmega - 1] = 1; }, false},
      {"last hint dropped", [](Input& in) { in.sig[kLimitOffset + 5] = 42; }, false},
      {"signature truncated", [](Input& in) { in.sig.pop_back(); }, false},
      {"signature with a trailing byte", [](Input& in) { in.sig.push_back(0); }, false},
      {"empty signature", [](Input& in) { in.sig.clear(); }, false},
      {"empty key", [](Input& in) { in.pk.clear(); }, false},
      {"key one byte short", [](Input& in) { in.pk.pop_back(); }, false},
      {"bit flip in rho", [](Input& in) { in.pk[0] ^= 0x01; }, false},
      {"bit flip in t1", [](Input& in) { in.pk[1000] ^= 0x10; }, false},
      {"bit flip in message", [](Input& in) { in.msg[0] ^= 0x01; }, false},
      {"empty message", [](Input& in) { in.msg.clear(); }, false},
      {"context that was not signed", [](Input& in) { in.ctx = {0x00}; }, false},
      {"context of 256 bytes", [](Input& in) { in.ctx.assign(256, 0); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps edits from adding up and leaves base_ intact for the other
    // tests.
    Input in = *base_;
    c.mutate(in);
    EXPECT_EQ(MlDsa65Verify(in.pk, in.msg, in.sig, in.ctx), c.verifies) << c.name;
  }
}

// The z bound is strict on both sides; a wrong comparison would still fail verification of
// these edited signatures at the c_tilde check, so the decoding step is checked alone.
TEST_F(MlDsa65Mutation, ZBoundIsExclusiveOnBothSides) {
  ASSERT_NE(base_, nullptr);
  // The stored field is gamma1 - z, so kBound - 1 is written as 197 and kBound as 196. The last
  // entry, -(gamma1 - 1), is the lowest value the 20-bit field can hold.
  const struct {
    int32_t z;
    bool well_formed;
  } cases[] = {
      {kBound - 1, true}, {-(kBound - 1), true},   {0, true}, {kBound, false}, {-kBound, false},
      {kGamma1, false},   {-(kGamma1 - 1), false},
  };
  // The unedited signature must decode, or the rejections below would prove nothing about z.
  EXPECT_TRUE(mldsa65_detail::SignatureWellFormed(base_->sig));
  for (const auto& c : cases) {
    // These are the first and last of the 1280 coefficients. The last one ends at byte 3247, right
    // before the hints, so a loop that stops short would be noticed.
    for (size_t index : {size_t{0}, size_t{5 * 256 - 1}}) {
      Bytes sig = base_->sig;
      SetZ(sig, index, c.z);
      EXPECT_EQ(mldsa65_detail::SignatureWellFormed(sig), c.well_formed)
          << "z = " << c.z << " at coefficient " << index;
    }
  }
}

TEST_F(MlDsa65Mutation, InternalFormTakesTheFramedMessage) {
  ASSERT_NE(base_, nullptr);
  const Input& in = *base_;
  EXPECT_TRUE(MlDsa65VerifyInternal(in.pk, Formatted({}, in.msg), in.sig));
  // Without the 0 || len(ctx) prefix the signed bytes differ.
  EXPECT_FALSE(MlDsa65VerifyInternal(in.pk, in.msg, in.sig));
  // The prefix byte 1 marks a pre-hashed message, a different signed string.
  Bytes prehash = Formatted({}, in.msg);
  // With an empty context the frame begins with two zero bytes, and only the first of them changes
  // here.
  prehash[0] = 1;
  EXPECT_FALSE(MlDsa65VerifyInternal(in.pk, prehash, in.sig));
}

// The sampler re-squeezes when its first squeeze runs out; the stream it reads must not
// depend on where that happens.
TEST(MlDsa65SampleInBall, SameChallengeWhateverTheFirstSqueeze) {
  Bytes c_tilde(48);
  for (int seed = 0; seed < 8; ++seed) {
    // Gives each seed a different c_tilde, and so a different challenge.
    for (size_t i = 0; i < c_tilde.size(); ++i) c_tilde[i] = static_cast<uint8_t>(seed * 31 + i);
    std::array<int8_t, 256> reference{};
    ASSERT_TRUE(mldsa65_detail::SampleInBall(c_tilde, 136, reference));
    int weight = 0;
    for (int8_t v : reference) {
      ASSERT_TRUE(v == -1 || v == 0 || v == 1);
      weight += v != 0;
    }
    // An ML-DSA-65 challenge has exactly 49 coefficients of +1 or -1, and the rest are zero.
    EXPECT_EQ(weight, 49);
    // Sampling reads 8 sign bytes and then at least 49 index bytes, 57 in all. First squeezes of 0
    // to 50 bytes must therefore run out, some of them inside or right after the sign bytes. With
    // 64 bytes there are 56 for indices, enough unless more than seven are rejected.
    for (size_t first : {0, 1, 8, 9, 50, 64}) {
      std::array<int8_t, 256> c{};
      ASSERT_TRUE(mldsa65_detail::SampleInBall(c_tilde, first, c)) << first;
      EXPECT_EQ(c, reference) << "seed " << seed << ", first squeeze " << first;
    }
  }
  std::array<int8_t, 256> c{};
  // c_tilde must be exactly 48 bytes; one byte less or more is refused.
  EXPECT_FALSE(mldsa65_detail::SampleInBall(Bytes(47), 136, c));
  EXPECT_FALSE(mldsa65_detail::SampleInBall(Bytes(49), 136, c));
}

}  // namespace
}  // namespace tivane::platform::crypto
