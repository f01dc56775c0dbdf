/*
 * Tests UUID parsing, printing and generation, together with the random-range and AES-GCM helpers.
 * Parsing takes two routes by text length: short texts are turned into a name-based UUID and
 * compared with a generated table, longer ones are read as hex and must print back in the dashed
 * lower-case form.
 */
#include "common/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "common/crypto/crypto.h"

namespace korrin::common::uuid {
namespace {

struct NameCase {
  const char* text;
  const char* want;
};
const NameCase kPythonUuid5[] = {
#include "uuid5_table.inc"
};

// Each text must give exactly the UUID in the table, so a change in how names are hashed would
// show here.
TEST(UUID, ShortTextsMatchPythonUuid5) {
  for (const auto& c : kPythonUuid5) {
    auto u = ParseString(c.text);
    ASSERT_TRUE(u.ok()) << c.text;
    EXPECT_EQ(u->String(), c.want) << c.text;
  }
}

// Lengths from 32 to 36 are read as hex, with single dashes skipped between groups; 31 and 37 are
// refused. In the doubled-dash case the length passes, but the second dash reaches the hex
// decoder.
TEST(UUID, HexFormsRoundTrip) {
  const std::string dashed = "00112233-4455-6677-8899-aabbccddeeff";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {dashed, true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {"00112233-445566778899-aabbccddeeff", true},
      {"00112233445566778899aabbccddeeffWXYZ", true},  // trailing four never looked at
      {"00112233--4455-6677-8899-aabbccddee", false},  // hex decoder error
      {std::string(31, 'a'), false},
      {std::string(37, 'a'), false},
      {"", false},
      {"0011223g445566778899aabbccddeeff", false},
  };
  for (const auto& c : cases) {
    auto u = ParseString(c.text);
    EXPECT_EQ(u.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(u->String(), dashed) << c.text;
    }
  }
  EXPECT_EQ(ParseString(std::string(31, 'a')).err()->Error(), "common/uuid: invalid UUID: " + std::string(31, 'a'));
  EXPECT_NE(ParseString("00112233--4455-6677-8899-aabbccddee").err()->Error().find("invalid byte"),
            std::string::npos);
}

TEST(UUID, RandomVersion4AndEquality) {
  for (int i = 0; i < 200; ++i) {
    std::string s = New().String();
    // Character 14 is the version digit. Character 19 holds the variant, whose top bits 10 leave
    // only 8, 9, a or b.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
  }
  UUID a = New(), b = a;
  EXPECT_TRUE(Equals(nullptr, nullptr));
  EXPECT_FALSE(Equals(&a, nullptr));
  EXPECT_TRUE(Equals(&a, &b));
}

TEST(CryptoHelpers, RandBetweenBounds) {
  using crypto::RandBetween;
  EXPECT_EQ(RandBetween(5, 5), 5);
  EXPECT_EQ(RandBetween(5, 6), 5);
  // The upper bound is exclusive, and reversed bounds behave like (5, 6), which leaves 5 as the
  // only result.
  EXPECT_EQ(RandBetween(6, 5), 5);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto v = RandBetween(0, 10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  // The width is 2^63 - 1, the largest that still fits a signed 64-bit difference.
  auto wide = RandBetween(INT64_MIN / 2, INT64_MAX / 2);
  EXPECT_GE(wide, INT64_MIN / 2);
}

TEST(CryptoHelpers, AesGcmSealsAndRejectsTampering) {
  std::vector<std::uint8_t> key(32, 7), nonce(12, 1), pt = {1, 2, 3}, ad = {9};
  auto aead = crypto::NewAesGcm(key);
  std::vector<std::uint8_t> ct;
  aead->Seal(ct, nonce, pt, ad);
  // The sealed text is the plaintext length plus the 16-byte GCM tag.
  ASSERT_EQ(ct.size(), pt.size() + 16);
  std::vector<std::uint8_t> back;
  ASSERT_EQ(aead->Open(back, nonce, ct, ad), nullptr);
  EXPECT_EQ(back, pt);
  // One flipped bit must fail the tag check, and no plaintext may be left in the output.
  ct[0] ^= 1;
  std::vector<std::uint8_t> bad;
  EXPECT_NE(aead->Open(bad, nonce, ct, ad), nullptr);
  EXPECT_TRUE(bad.empty());
  EXPECT_DEATH(crypto::NewAesGcm(std::vector<std::uint8_t>(20)), "invalid key size");
}

}  // namespace
}  // namespace korrin::common::uuid
