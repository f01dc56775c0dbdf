/*
 * Checks the rules for single values and the reading and writing of a whole parameter text. The
 * value matchers are compared with regular expressions on thousands of mutated samples, and tables
 * of edge cases then pin down the limits for server names and decimals. The last test sends a text
 * through parse and write and back, under both settings for the interface index key.
 */
#include "platform/params/params.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <random>
#include <string>

namespace tivane::platform::params {
namespace {

// The value rules as regular expressions, the second opinion on the
// hand-written matchers; the server name is also bounded as DNS bounds it.
TEST(ParamsGrammar, ValueRulesAgreeWithTheirPatterns) {
  struct Rule {
    const char* name;
    const char* pattern;
    std::function<bool(std::string_view)> matches;
    // Holds characters from inside and outside the rule, so that random edits give both valid and
    // invalid strings.
    std::string alphabet;
    std::string sample;  // one valid value, mutated below
  } rules[] = {
      {"uuid", "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", uuid, "0af-Fg.",
       "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
      {"server name", "^([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)+[A-Za-z]{2,63}$",
       [](std::string_view v) { return v.size() <= kMaxServerNameBytes && serverName(v); },
       "aZ09-._", "www.example.com"},
      {"public key", "^[A-Za-z0-9_-]{43}$", publicKey,
       "aZ9_-+/=", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-x"},
      {"short id", "^([0-9a-f]{2}){0,8}$", shortID, "09afA", "0123456789abcdef"},
  };
  // The fixed seed makes each run test the same strings, so a failure can be repeated. The rules
  // share one generator, so a change to one rule also changes the samples of those after it.
  std::mt19937 rng(20261227);
  for (auto& r : rules) {
    RE2 re(r.pattern);
    ASSERT_TRUE(re.ok()) << r.name;
    // The newline samples matter because some regex engines let "$" match before a final newline.
    // The matchers must refuse them.
    std::vector<std::string> samples = {"", r.sample, r.sample + "\n", "\n" + r.sample};
    for (int i = 0; i < 20000; ++i) {
      std::string s = r.sample;
      for (int edits = 1 + rng() % 4; edits > 0; --edits) {
        char c = r.alphabet[rng() % r.alphabet.size()];
        // Position 0 stands in for an empty string, where the modulo would divide by zero.
        // Inserting there works, while erasing and overwriting are skipped below.
        std::size_t at = s.empty() ? 0 : rng() % s.size();
        switch (rng() % 4) {
          case 0:
            s.insert(at, 1, c);
            break;
          case 1:
            if (!s.empty()) s.erase(at, 1);
            break;
          case 2:
            if (!s.empty()) s[at] = c;
            break;
          default:
            // A run of up to 69 equal characters can push a label past its limit of 63 in one
            // edit, which single-character edits would hardly reach.
            s.insert(at, std::string(rng() % 70, c));
            break;
        }
      }
      samples.push_back(s);
    }
    int matched = 0;
    for (const auto& s : samples) {
      // The pattern limits each label but not the whole name, so the 253-byte limit is added here.
      // The string_view is needed because comparing two char pointers would compare addresses.
      bool want =
          RE2::FullMatch(s, re) && (std::string_view(r.name) != "server name" || s.size() <= 253);
      matched += want;
      EXPECT_EQ(r.matches(s), want) << r.name << ": '" << s << "'";
    }
    // If nearly all samples were invalid, a matcher that refuses everything would almost pass.
    // This floor keeps the comparison meaningful.
    EXPECT_GT(matched, 100) << r.name << ": the samples hardly reach the accepted side";
  }
}

TEST(ParamsGrammar, ServerNameBoundsOfLabelsAndName) {
  auto label = [](std::size_t n) { return std::string(n, 'a'); };
  // Three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253.
  std::string name253 = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
  // The last label grows to only 62 letters and stays valid, so the total length alone must cause
  // the refusal.
  std::string name254 = name253 + "a";
  ASSERT_EQ(name253.size(), 253u);
  // Besides the lengths, the table covers hyphens at a label's end, empty labels, a trailing dot
  // and a last label that holds digits, which also rules out IPv4 addresses.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {label(63) + ".com", true},
      {label(64) + ".com", false},
      {"a." + label(63), true},
      {"a." + label(64), false},
      {name253, true},
      {name254, false},
      {"a-b.example.com", true},
      {"a.b-.com", false},
      {"x.c0m", false},
      {"1.2.3.4", false},
      {"example.com.", false},
      {".example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(serverName(c.name), c.ok) << c.name;
}

TEST(ParamsGrammar, DecimalsAreCanonicalAndBounded) {
  struct Case {
    const char* text;
    std::int64_t lo, hi;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0, 255, 0},
      {"255", 0, 255, 255},
      {"256", 0, 255, std::nullopt},
      {"00", 0, 255, std::nullopt},
      {"+1", 0, 255, std::nullopt},
      {"-0", 0, 255, std::nullopt},
      {"", 0, 255, std::nullopt},
      {" 1", 0, 255, std::nullopt},
      {"16777216", 1, kMaxIfIndex, kMaxIfIndex},
      {"16777217", 1, kMaxIfIndex, std::nullopt},
      // Digits enough to overflow 64 bits are refused, not wrapped into range.
      {"18446744073709551617", 1, kMaxIfIndex, std::nullopt},
      {"999999999999999999", 1, kMaxIfIndex, std::nullopt},
  };
  // 18446744073709551617 is 2^64 + 1 and would wrap to 1, inside the allowed range.
  // 999999999999999999 fits into 64 bits and is refused by the upper bound alone.
  for (const auto& c : cases) EXPECT_EQ(decimal(c.text, c.lo, c.hi), c.want) << c.text;
}

TEST(ParamsGrammar, OnlyTheEngineSideReadsTheIndexAndTheWriteReadsBack) {
  const std::string text =
      "SID=\nFP=qq\nDNS=9.9.9.9,1.1.1.1\nPBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-x\nSNI=a."
      "bc\n"
      "ID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nPORT=8443\nADDRESS=10.0.0.1\nBLOCK=ads\n";
  // The text has no MODE line, so Mode takes its default "all", and the index stays 0.
  auto app = parse(text, IfIndexKey::refused);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Mode, "all");
  EXPECT_EQ(app->IfIndex, 0);
  EXPECT_EQ(app->DNS, (std::vector<std::string>{"9.9.9.9", "1.1.1.1"}));
  // The writer uses its own key order whatever the input had, spells out the default mode and
  // leaves out IFINDEX while the index is 0.
  EXPECT_EQ(write(*app),
            "ADDRESS=10.0.0.1\nPORT=8443\nID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nSNI=a.bc\n"
            "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-x\nSID=\nFP=qq\nDNS=9.9.9.9,1.1.1."
            "1\nMODE=all\n"
            "BLOCK=ads\n");

  EXPECT_FALSE(parse(text + "IFINDEX=3\n", IfIndexKey::refused));
  auto engine = parse(text + "IFINDEX=3\n", IfIndexKey::accepted);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->IfIndex, 3);
  // A repeated key is refused even when both lines carry the same value.
  EXPECT_FALSE(parse(text + "IFINDEX=3\nIFINDEX=3\n", IfIndexKey::accepted));

  auto indexed = *app;
  indexed.IfIndex = kMaxIfIndex;
  std::string out = write(indexed);
  EXPECT_TRUE(out.ends_with("\nIFINDEX=16777216\n"));
  EXPECT_EQ(parse(out, IfIndexKey::accepted), indexed);
  Values unset = *app;
  // An empty mode must read back as "all", so the result equals the values parsed at the start.
  unset.Mode.clear();
  EXPECT_EQ(parse(write(unset), IfIndexKey::refused), app);
}

}  // namespace
}  // namespace tivane::platform::params
