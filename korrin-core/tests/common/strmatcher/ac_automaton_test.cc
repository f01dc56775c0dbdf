/*
 * Checks the Aho-Corasick group for exact names, domains and keywords, down to the order and
 * repetition of the values it returns. Hand-written cases fix the ordering rules, and seeded
 * random rule sets are then compared with a brute-force model that is fed the same rules in the
 * same order. In both, MatchAny has to agree with whether Match returned anything. A group takes
 * its rules first, then Build, then queries.
 */
#include "common/strmatcher/ac_automaton.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/common/strmatcher/random_text.h"
#include "tests/common/strmatcher/reference.h"

namespace korrin::common::strmatcher {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Rule {
  Type type;
  std::string pattern;
  std::uint32_t value;
};

// Adds the rules in the order given and builds before returning, so the group comes back ready for
// queries. The default branch takes whatever is neither Full nor Domain as a keyword, so a Regex
// rule would be added as plain text.
ACAutomatonMatcherGroup Build(const std::vector<Rule>& rules) {
  ACAutomatonMatcherGroup g;
  for (const auto& r : rules) {
    switch (r.type) {
      case Type::Full:
        g.AddFullMatcher(r.pattern, r.value);
        break;
      case Type::Domain:
        g.AddDomainMatcher(r.pattern, r.value);
        break;
      default:
        g.AddSubstrMatcher(r.pattern, r.value);
        break;
    }
  }
  g.Build();
  return g;
}

TEST(ACAutomaton, EdgeCases) {
  struct Case {
    std::vector<Rule> rules;
    std::string input;
    // Compared element by element, so order and repeats count: {1, 1} and {1} are different
    // answers.
    std::vector<std::uint32_t> want;
  };
  // For keywords the order follows from the backward walk. With a=1 and b=2 the input "ab" meets b
  // first and a second, and reversing the order of discovery gives {1, 2}; "ba" gives {2, 1}.
  const Case cases[] = {
      {{{Type::Domain, "example.com", 1}}, "example.com", {1}},
      {{{Type::Domain, "example.com", 1}}, "a.example.com", {1}},
      {{{Type::Domain, "example.com", 1}}, "myexample.com", {}},
      {{{Type::Full, "example.com", 1}}, "a.example.com", {}},
      {{{Type::Substr, "example", 1}}, "EXAMPLE", {1}},  // case folded
      {{{Type::Full, "a_b", 1}}, "a*b", {1}},            // one symbol for "other" bytes
      {{{Type::Substr, "a_b", 1}}, "xa\xffqbx", {}},
      {{{Type::Substr, "a_b", 1}},
       "xa\xff"
       "bx",
       {1}},
      // Exact, then its domain values, then parents nearest first, then keywords.
      {{{Type::Substr, "ho", 5},
        {Type::Domain, "com", 4},
        {Type::Domain, "host.example.com", 2},
        {Type::Full, "host.example.com", 1},
        {Type::Domain, "example.com", 3}},
       "host.example.com",
       {1, 2, 3, 4, 5}},
      // Keywords in reverse order of discovery (the walk runs from the end).
      {{{Type::Substr, "a", 1}, {Type::Substr, "b", 2}}, "ab", {1, 2}},
      {{{Type::Substr, "a", 1}, {Type::Substr, "b", 2}}, "ba", {2, 1}},
      // The node the walk stands on reports each time; output links once.
      {{{Type::Substr, "a", 1}}, "aa", {1, 1}},
      {{{Type::Substr, "a", 1}, {Type::Substr, "ab", 2}}, "abab", {2, 2, 1}},
      // Duplicate adds keep both values.
      {{{Type::Full, "x", 7}, {Type::Full, "X", 7}}, "x", {7, 7}},
      // The empty keyword matches every input once, the empty one included.
      {{{Type::Substr, "", 9}, {Type::Substr, "a", 1}}, "bab", {1, 9}},
      {{{Type::Substr, "", 9}}, "", {9}},
      {{{Type::Domain, "com", 1}}, ".com", {1, 1}},     // as the name and as a parent
      {{{Type::Domain, ".x.org", 1}}, "a.x.org", {1}},  // a leading dot: strict subdomains
      {{{Type::Domain, ".x.org", 1}}, "x.org", {}},
      {{}, "anything", {}},
  };
  for (const auto& c : cases) {
    auto g = Build(c.rules);
    EXPECT_EQ(g.Match(c.input), c.want) << c.input;
    EXPECT_EQ(g.MatchAny(c.input), !c.want.empty()) << c.input;
  }
}

// Letters of either case share 1 to 26, hyphen is 27, dot is 28 and digits take 29 to 38. The
// other bytes tested share 0, which is why the pattern "a_b" also matches "a*b" in the cases
// above.
TEST(ACAutomaton, SymbolTable) {
  EXPECT_EQ(ACAutomatonMatcherGroup::Symbol('a'), 1);
  EXPECT_EQ(ACAutomatonMatcherGroup::Symbol('Z'), 26);
  EXPECT_EQ(ACAutomatonMatcherGroup::Symbol('-'), 27);
  EXPECT_EQ(ACAutomatonMatcherGroup::Symbol('.'), 28);
  EXPECT_EQ(ACAutomatonMatcherGroup::Symbol('0'), 29);
  EXPECT_EQ(ACAutomatonMatcherGroup::Symbol('9'), 38);
  // 0x7f and 0x80 sit on both sides of the ASCII limit, and 0x80 and 0xff would turn negative in a
  // signed char. The loop variable is an int so that a failure prints a number and not a raw byte.
  for (int c : {0, int{'_'}, int{'*'}, int{' '}, 0x7f, 0x80, 0xff}) {
    EXPECT_EQ(ACAutomatonMatcherGroup::Symbol(static_cast<unsigned char>(c)), 0) << c;
  }
}

// Random rule sets of every kind against the brute-force model, exact order.
TEST(ACAutomaton, DifferentialAgainstModel) {
  // A fixed seed makes a failing set come up again on the next run.
  std::mt19937 rng(0xac01);
  // Zero is handled apart because a remainder by zero is undefined.
  testing::Choose choose = [&rng](std::uint32_t n) { return n == 0 ? 0 : rng() % n; };
  int cases = 0, hits = 0;
  for (int set = 0; set < 400; ++set) {
    ACAutomatonMatcherGroup g;
    reference::AcModel model;
    std::uint32_t n = 1 + choose(40);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto type = static_cast<Type>(choose(3));
      // About a third of the keywords are raw byte strings instead of names, so they can hold
      // newlines, NUL and broken UTF-8.
      std::string p = type == Type::Substr && choose(3) == 0 ? testing::RandomInput(choose)
                                                             : testing::RandomName(choose, true);
      if (type == Type::Substr && choose(50) == 0) p.clear();
      // A quarter of the rules draw from 0 to 3, so several rules share a value and a group that
      // merged them would differ from the model.
      std::uint32_t v = choose(4) == 0 ? choose(4) : i;  // repeated values too
      if (type == Type::Full) g.AddFullMatcher(p, v);
      if (type == Type::Domain) g.AddDomainMatcher(p, v);
      if (type == Type::Substr) g.AddSubstrMatcher(p, v);
      model.Add(type, p, v);
    }
    g.Build();
    for (int q = 0; q < 100; ++q, ++cases) {
      std::string in =
          choose(2) ? testing::RandomName(choose, false) : testing::RandomInput(choose);
      auto want = model.Match(in);
      hits += !want.empty();
      ASSERT_EQ(g.Match(in), want) << "set " << set << " input \"" << in << "\"";
      ASSERT_EQ(g.MatchAny(in), !want.empty()) << in;
    }
  }
  // 400 sets of 100 queries make 40,000 cases, so more than 8,000 must match something. Without
  // this floor the test could pass by comparing empty lists.
  EXPECT_GT(hits, cases / 5);
}

TEST(ACAutomaton, EmptyGroupMatchesNothing) {
  ACAutomatonMatcherGroup g;
  g.Build();
  EXPECT_THAT(g.Match(""), IsEmpty());
  EXPECT_THAT(g.Match("a.b"), IsEmpty());
  EXPECT_FALSE(g.MatchAny("a.b"));
  // The single node is the root, which exists even without a rule.
  EXPECT_EQ(g.NodeCount(), 1u);
  auto built = NewACAutomatonMatcherGroup();
  built->AddSubstrMatcher("x", 3);
  built->Build();
  built->Build();  // building again changes nothing
  EXPECT_THAT(built->Match("axa"), ElementsAre(3));
}

}  // namespace
}  // namespace korrin::common::strmatcher
