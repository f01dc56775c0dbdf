/*
 * Checks the hash-based group for exact names and domains: which values come back, in what order
 * and how often, and which errors Build reports. Small tables fix the rules, then random rule sets
 * and real rule lists are compared with a reference model that gets the same adds in the same
 * order. Rules may be added only until Build, which succeeds once for a group; after that Match
 * and MatchAny can be called freely. Patterns are lowercased when added but inputs are not, so the
 * tests lower names themselves where they want a match.
 */
#include "common/strmatcher/mph_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/common/strmatcher/random_text.h"
#include "tests/common/strmatcher/reference.h"
#include "tests/common/strmatcher/rule_lists.h"

namespace korrin::common::strmatcher {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Rule {
  bool domain;
  std::string pattern;
  std::uint32_t value;
};

// Returns a group ready for queries. A failed Build is reported with EXPECT because ASSERT needs a
// function returning void, so the caller goes on even then.
std::unique_ptr<MphMatcherGroup> Built(const std::vector<Rule>& rules) {
  auto g = NewMphMatcherGroup();
  for (const auto& r : rules) {
    if (r.domain) {
      g->AddDomainMatcher(r.pattern, r.value);
    } else {
      g->AddFullMatcher(r.pattern, r.value);
    }
  }
  EXPECT_EQ(g->Build(), nullptr);
  return g;
}

TEST(MphGroup, EdgeCases) {
  // The patterns are 255 and 300 bytes long (296 plus ".com"), on both sides of the largest length
  // that one byte can hold.
  const std::string long255(255, 'a'), long300 = std::string(296, 'b') + ".com";
  struct Case {
    std::vector<Rule> rules;
    std::string input;
    std::vector<std::uint32_t> want;
  };
  // Values of an exact match come first, then those of domains from the longest suffix to the
  // shortest. For "host.example.com" that is 3 for the full name, 1 for "example.com" and 2 for
  // "com", whatever the order of adding. Duplicates are dropped within one kind of one key, but
  // not between exact and domain.
  const Case cases[] = {
      {{}, "", {}},
      {{}, "example.com", {}},
      {{{true, "example.com", 1}}, "example.com", {1}},
      {{{true, "example.com", 1}}, "a.b.example.com", {1}},
      {{{true, "example.com", 1}}, "aexample.com", {}},
      {{{true, "example.com", 1}}, "example.com.", {}},  // a trailing dot changes every suffix
      {{{true, "example.com", 1}}, "EXAMPLE.COM", {}},   // input is not lowercased
      {{{false, "example.com", 1}}, "example.com", {1}},
      {{{false, "example.com", 1}}, "a.example.com", {}},
      {{{true, ".example.com", 1}}, "a.example.com", {1}},    // derived strict-subdomain key
      {{{true, ".example.com", 1}}, ".example.com", {1, 1}},  // and strict parent
      {{{true, ".example.com", 1}}, "example.com", {}},
      {{{false, ".x.org", 1}}, "a.x.org", {1}},
      {{{false, ".x.org", 1}}, ".x.org", {1, 1}},
      {{{false, ".x.org", 1}}, "x.org", {}},
      {{{true, "example.com", 1}, {true, "com", 2}, {false, "host.example.com", 3}},
       "host.example.com",
       {3, 1, 2}},
      {{{true, "a.b", 4}, {true, "a.b", 4}}, "a.b", {4}},      // once per kind
      {{{false, "a.b", 4}, {true, "a.b", 4}}, "a.b", {4, 4}},  // exact and domain
      {{{false, "a.b", 4}, {true, "a.b", 4}}, "x.a.b", {4}},
      {{{true, "a.b", 1}, {true, "a.b", 2}, {true, "a.b", 1}}, "a.b", {1, 2}},
      {{{true, "Example.COM", 1}}, "www.example.com", {1}},  // patterns are lowercased
      {{{true,
         "B\xc3\x9c"
         "CHER.de",
         1}},
       "b\xc3\xbc"
       "cher.de",
       {1}},
      {{{false, long255, 1}}, long255, {1}},
      {{{false, long255, 1}}, long255.substr(1), {}},
      {{{true, long300, 7}, {false, "x", 8}}, "w." + long300, {7}},
      {{{true, "", 1}}, "", {1}},  // the empty domain: the empty name and names ending in "."
      {{{true, "", 1}}, "a.", {1}},
      {{{true, "", 1}}, "a", {}},
  };
  for (const auto& c : cases) {
    auto g = Built(c.rules);
    // Only the first 40 bytes are printed, so that the 255 and 300 byte names do not flood a
    // failure message.
    EXPECT_EQ(g->Match(c.input), c.want) << c.input.substr(0, 40);
    EXPECT_EQ(g->MatchAny(c.input), !c.want.empty()) << c.input.substr(0, 40);
  }
}

TEST(MphGroup, BuildErrors) {
  auto g = NewMphMatcherGroup();
  g->AddDomainMatcher("a.com", 1);
  ASSERT_EQ(g->Build(), nullptr);
  // A second Build is an error here, while the automaton group accepts one and stays the same.
  error again = g->Build();
  ASSERT_NE(again, nullptr);
  EXPECT_THAT(again->Error(), HasSubstr("strmatcher: MphMatcherGroup is already built"));
  EXPECT_THAT(g->Match("x.a.com"), ElementsAre(1));  // the built tables are untouched

  // A trailing NUL adds nothing to the hash, under every multiplier.
  auto c = NewMphMatcherGroup();
  c->AddFullMatcher("a", 1);
  // The length is passed because the one-argument constructor would stop at the NUL and make this
  // a second "a", a plain duplicate without a collision.
  c->AddFullMatcher(std::string("a\0", 2), 2);
  error collision = c->Build();
  ASSERT_NE(collision, nullptr);
  EXPECT_THAT(collision->Error(),
              HasSubstr("strmatcher: suffix hash collision in MphMatcherGroup"));
}

TEST(MphGroup, ManyValuesForOneKey) {
  // 200 adds of one name over 70 values: each value once, first-seen order,
  // past the point where deduplication switches to a hash set.
  auto g = NewMphMatcherGroup();
  std::vector<std::uint32_t> want;
  for (std::uint32_t i = 0; i < 200; ++i) {
    // 37 and 70 have no common factor, so the first 70 steps give each value from 0 to 69 once, in
    // the mixed order 0, 37, 4, 41 and so on. The remaining 130 adds are repeats.
    std::uint32_t v = (i * 37) % 70;
    g->AddDomainMatcher("many.example", v);
    if (std::find(want.begin(), want.end(), v) == want.end()) want.push_back(v);
  }
  g->AddFullMatcher("many.example", 1000);
  ASSERT_EQ(g->Build(), nullptr);
  // The exact value stands in front although it was added last, and the name below the domain gets
  // the domain values alone.
  std::vector<std::uint32_t> exact = {1000};
  exact.insert(exact.end(), want.begin(), want.end());
  EXPECT_EQ(g->Match("many.example"), exact);
  EXPECT_EQ(g->Match("a.many.example"), want);
}

TEST(MphGroupDeathTest, AddAfterBuildStops) {
  auto g = NewMphMatcherGroup();
  ASSERT_EQ(g->Build(), nullptr);
  // Adding returns nothing, so misuse after Build ends the process. EXPECT_DEATH runs the
  // statement in a child process and looks for the message in its error output.
  EXPECT_DEATH(g->AddFullMatcher("a", 1), "strmatcher: MphMatcherGroup is already built");
}

// Seeded random rule sets against the model, with one value for all rules
// (no value lists stored) and with differing values.
TEST(MphGroup, DifferentialAgainstModel) {
  std::mt19937 rng(0x3b7a);
  testing::Choose choose = [&rng](std::uint32_t n) { return n == 0 ? 0 : rng() % n; };
  int cases = 0, hits = 0;
  for (int set = 0; set < 500; ++set) {
    auto g = NewMphMatcherGroup();
    reference::MphModel model;
    // Sets 0, 3, 6 and so on give 42 to each rule. The others mix small values that repeat with
    // widely spread ones.
    const bool one_value = set % 3 == 0;
    // Every tenth set may have up to 400 rules instead of 40, so larger tables are built as well.
    std::uint32_t n = 1 + choose(set % 10 == 0 ? 400 : 40);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string p = testing::RandomName(choose, true);
      std::uint32_t v = one_value ? 42 : (choose(3) == 0 ? choose(5) : i * 1000003u);
      if (choose(2)) {
        g->AddDomainMatcher(p, v);
        model.AddDomain(p, v);
      } else {
        g->AddFullMatcher(p, v);
        model.AddFull(p, v);
      }
    }
    ASSERT_EQ(g->Build(), nullptr);
    for (int q = 0; q < 60; ++q, ++cases) {
      // With false, a name can end in "a\0", which hashes like "a". The group must therefore
      // compare the key itself and not trust the hash alone.
      std::string in = testing::RandomName(choose, false);
      // Half of the names are lowered, as the group does with its patterns. The rest keep labels
      // such as "COM", which must miss the lowercased keys.
      if (choose(2)) in = ToLowerSimple(in);
      auto want = model.Match(in);
      hits += !want.empty();
      ASSERT_EQ(g->Match(in), want) << "set " << set << " input \"" << in << "\"";
      ASSERT_EQ(g->MatchAny(in), !want.empty());
    }
  }
  // 500 sets of 60 names make 30,000 cases, and more than 6,000 of them must match.
  EXPECT_GT(cases, 20000);
  EXPECT_GT(hits, cases / 5);
}

// The shared China, ad and tracker lists: every rule's name, names under it
// and near misses, against the model; one value per list as the rule registry
// gives them, and one value per line.
TEST(MphGroup, RealLists) {
  std::vector<std::vector<testing::ListRule>> lists = {
      testing::ReadRuleList(testing::RuleListPath("cn-domains.txt", "cn-domains-head.txt")),
      testing::ReadRuleList(testing::RuleListPath("ads.txt", "ads-head.txt")),
      testing::ReadRuleList(testing::RuleListPath("trackers.txt", "trackers.txt"))};
  // Stops early when a list comes back short, since an unreadable file could otherwise leave
  // nothing to compare.
  for (const auto& l : lists) ASSERT_GT(l.size(), 100u);
  for (bool per_line : {false, true}) {
    auto g = NewMphMatcherGroup();
    reference::MphModel model;
    std::vector<std::string> names;
    std::uint32_t line = 0;
    for (std::uint32_t li = 0; li < lists.size(); ++li) {
      for (const auto& r : lists[li]) {
        // In the first round the value is the index of the list, 0 to 2, so many rules share it.
        // In the second a running count gives each line its own value across the three lists.
        std::uint32_t v = per_line ? line++ : li;
        if (r.domain) {
          g->AddDomainMatcher(r.name, v);
          model.AddDomain(r.name, v);
        } else {
          g->AddFullMatcher(r.name, v);
          model.AddFull(r.name, v);
        }
        names.push_back(r.name);
      }
    }
    ASSERT_EQ(g->Build(), nullptr);
    int hits = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& n = names[i];
      // For each rule these are its name, names one and two labels below, the name without its
      // first byte, one with another ending and one with a longer first label. The model decides
      // what each should give, because a near miss may still match another rule. substr(1) throws
      // on an empty string, so the lists must not yield empty names.
      for (const std::string& in : {n, "www." + n, "a.b." + n, n.substr(1), n + ".evil", "x" + n}) {
        auto want = model.Match(in);
        hits += !want.empty();
        ASSERT_EQ(g->Match(in), want) << in;
        ASSERT_EQ(g->MatchAny(in), !want.empty()) << in;
      }
    }
    EXPECT_GT(hits, static_cast<int>(names.size()));
  }
}

}  // namespace
}  // namespace korrin::common::strmatcher
