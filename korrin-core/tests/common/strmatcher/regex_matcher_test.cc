#include "common/strmatcher/regex_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "common/strmatcher/simple_group.h"
#include "tests/common/strmatcher/random_text.h"

namespace korrin::common::strmatcher {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::shared_ptr<const RegexMatcher> Make(const std::string& expr, Prefilter p = Prefilter::On) {
  auto m = NewRegexMatcher(expr, p);
  EXPECT_TRUE(m.ok()) << expr << ": " << (m.ok() ? "" : m.err()->Error());
  return m.ok() ? *m : nullptr;
}

ByteSet Of(std::string_view bytes) {
  ByteSet s;
  for (char c : bytes) s.Add(ByteSet::Clamp(static_cast<unsigned char>(c)));
  return s;
}

TEST(RegexGuard, Shapes) {
  // foo$: the last three bytes are fixed, nothing before them.
  auto foo = Make("foo$");
  EXPECT_THAT(foo->guard().tail, ElementsAre(Of("o"), Of("o"), Of("f")));
  EXPECT_FALSE(foo->guard().rest.has_value());
  // No end anchor: nothing is known about the tail.
  auto abc = Make("abc");
  EXPECT_TRUE(abc->guard().tail.empty());
  EXPECT_FALSE(abc->guard().rest.has_value());
  // ^abc$: exactly three bytes; rest is the empty set, refusing longer inputs.
  auto exact = Make("^abc$");
  EXPECT_THAT(exact->guard().tail, ElementsAre(Of("c"), Of("b"), Of("a")));
  ASSERT_TRUE(exact->guard().rest.has_value());
  EXPECT_TRUE(exact->guard().rest->Empty());
  // Alternatives of different lengths: only distance 0 is shared by both.
  auto alt = Make("(ab|c)$");
  EXPECT_THAT(alt->guard().tail, ElementsAre(Of("bc")));
  // (?i)k: the Kelvin sign folds to k and takes three bytes, so 127 is allowed
  // at distances 0-2.
  auto kelvin = Make("(?i)k$");
  ASSERT_EQ(kelvin->guard().tail.size(), 1u);
  EXPECT_EQ(kelvin->guard().tail[0], Of("kK\x7f"));
  EXPECT_TRUE(kelvin->MayMatch("x\xe2\x84\xaa"));
}

TEST(RegexGuard, AcceptsAndRejects) {
  struct Case {
    std::string expr;
    std::string input;
    bool may;    // the guard's answer
    bool match;  // the full answer
  };
  const Case cases[] = {
      {"^[^.]*$", "a.b", false, false},
      {"^[^.]*$", "ab", true, true},
      {"^[^.]*$", "", true, true},
      {"foo$", "xxfoo", true, true},
      {"foo$", "fo", false, false},
      {"foo$", "foox", false, false},
      {"^abc$", "abcd", false, false},
      {"^abc$", "xabc", false, false},
      {"^abc$", "abc", true, true},
      {"^$", "", true, true},
      {"^$", "a", false, false},
      {"\\.cn$", "a.cn", true, true},
      {"\\.cn$", "a.com", false, false},
      {"^\\w+\\.\xc3\xa9$", "ab.\xc3\xa9", true, true},  // two-byte tail passes as 127s
      {"a$|b", "xa", true, true},                        // unanchored branch: no guard
      {"a$|b", "bx", true, true},
  };
  for (const auto& c : cases) {
    auto m = Make(c.expr);
    EXPECT_EQ(m->MayMatch(c.input), c.may) << c.expr << " on " << c.input;
    EXPECT_EQ(m->Match(c.input), c.match) << c.expr << " on " << c.input;
  }
}

TEST(RegexGuard, GivesUpPastStepLimit) {
  // 101 optional x{1000}: over 100000 counted steps.
  std::string expr = "z";
  for (int i = 0; i < 101; ++i) expr += "(?:x{1000})?";
  expr += "$";
  auto m = Make(expr);
  EXPECT_TRUE(m->guard().tail.empty());
  EXPECT_FALSE(m->guard().rest.has_value());
  const std::pair<std::string, bool> cases[] = {
      {"z", true}, {"yz", true}, {"zx", false}, {"zy", false}};
  for (const auto& [in, want] : cases) EXPECT_EQ(m->Match(in), want) << in;
  // The same shape under the limit has its guard: the last byte is x or z.
  auto under = Make("z(?:x{1000})?$");
  EXPECT_THAT(under->guard().tail, ElementsAre(Of("xz")));
  EXPECT_FALSE(under->MayMatch("zy"));
}

TEST(RegexLiterals, Table) {
  struct Case {
    std::string expr;
    std::vector<std::string> literals;
  };
  const Case cases[] = {
      {"abc", {"abc"}},
      {"a.cde", {"cde", "a"}},  // longest first
      {"ab.cd", {"ab", "cd"}},  // ties keep tree order
      {"(foo)+bar", {"foo", "bar"}},
      {"(foo){2,3}x", {"foo", "x"}},
      {"(foo)*x", {"x"}},  // optional parts add nothing
      {"(foo)?x", {"x"}},
      {"foo|bar", {}},     // neither branch is required
      {"(?i)abc", {}},     // folded literals add nothing
      {"(?i)a1b", {"1"}},  // a caseless character is still exact
      {"ab*c", {"a", "c"}},
      {"\\Qa.b\\E", {"a.b"}},
      {"\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},
      {"x\xef\xbf\xbdy", {}},  // U+FFFD is left out
  };
  for (const auto& c : cases) EXPECT_EQ(Make(c.expr)->literals(), c.literals) << c.expr;
}

TEST(RegexMatcher, SyntaxErrorsComeFromRE2) {
  const std::string cases[] = {"(abc", "a**", "[z-a]", "\\1", "(?<n>a)", "x{1001}", "\\Z"};
  for (const auto& expr : cases) {
    auto m = NewRegexMatcher(expr);
    ASSERT_FALSE(m.ok()) << expr;
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    re2::RE2 plain(expr, opts);
    EXPECT_THAT(m.err()->Error(), HasSubstr(plain.error())) << expr;
  }
}

// Random expressions against plain RE2, with the pre-filter on and off, and
// each part of the pre-filter on its own where RE2 finds a match.
TEST(RegexMatcher, DifferentialAgainstRE2) {
  std::mt19937 rng(0x5eed01);
  testing::Choose choose = [&rng](std::uint32_t n) { return n == 0 ? 0 : rng() % n; };
  testing::RegexGenerator gen(choose);
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  int cases = 0, matches = 0, guarded = 0, rejected_early = 0;
  while (cases < 40000) {
    std::string expr = gen.Expression();
    re2::RE2 plain(expr, opts);
    auto on = NewRegexMatcher(expr);
    ASSERT_EQ(on.ok(), plain.ok()) << expr;
    if (!plain.ok()) continue;
    auto off = Make(expr, Prefilter::Off);
    if (!(*on)->guard().tail.empty() || (*on)->guard().rest) ++guarded;
    SimpleMatcherGroup g_on, g_off;
    g_on.AddMatcher(*on, 1);
    g_off.AddMatcher(off, 1);
    for (int i = 0; i < 40; ++i, ++cases) {
      std::string in = testing::RandomInput(choose);
      bool want = re2::RE2::PartialMatch(in, plain);
      matches += want;
      ASSERT_EQ((*on)->Match(in), want) << expr << " on \"" << in << "\"";
      ASSERT_EQ(off->Match(in), want) << expr << " on \"" << in << "\"";
      ASSERT_EQ(g_on.Match(in), g_off.Match(in));
      if (want) {
        ASSERT_TRUE((*on)->MayMatch(in)) << expr << " on \"" << in << "\"";
        for (const auto& lit : (*on)->literals())
          ASSERT_NE(in.find(lit), std::string::npos) << expr;
      } else if (!(*on)->MayMatch(in)) {
        ++rejected_early;
      }
    }
  }
  // The generator must exercise both answers and the guard, or the test is weak.
  EXPECT_GT(matches, cases / 10);
  EXPECT_GT(guarded, 100);
  EXPECT_GT(rejected_early, 1000);
}

}  // namespace
}  // namespace korrin::common::strmatcher
