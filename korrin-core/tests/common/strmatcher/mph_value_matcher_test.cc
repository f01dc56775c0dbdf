/*
 * Tests the composite matcher, which spreads its rules over a hash group, a keyword automaton and
 * a list of expressions and joins their answers in that order. Hand-written cases fix the order,
 * the handling of absent parts and the passing on of build errors. Random composites are then
 * compared with separate models, one for each part, joined the same way. The last test has several
 * threads query one built matcher and expects the answers a single thread got before.
 */
#include "common/strmatcher/mph_value_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/strmatcher/regex_matcher.h"
#include "tests/common/strmatcher/random_text.h"
#include "tests/common/strmatcher/reference.h"

namespace korrin::common::strmatcher {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reports a refused pattern and returns null, which Add skips, so the test goes on with one rule
// fewer.
MatcherPtr M(Type t, const std::string& p) {
  auto m = New(t, p);
  EXPECT_TRUE(m.ok()) << p;
  return m.ok() ? *m : nullptr;
}

// A matcher class the composite does not know.
class OddMatcher final : public Matcher {
 public:
  // Matches any input and calls itself Full, so value 6 would turn up in the results below if the
  // composite asked this object or went by its Type().
  bool Match(std::string_view) const override { return true; }
  std::string Pattern() const override { return "odd"; }
  std::string String() const override { return "odd"; }
  strmatcher::Type Type() const override { return Type::Full; }
};

TEST(MphValueMatcher, OrderOfParts) {
  auto m = NewMphValueMatcher();
  // The rules are added in an order unlike the expected output, which shows that the part decides
  // the position and not the time of adding.
  m->Add(M(Type::Regex, "^www\\."), 0);
  m->Add(M(Type::Substr, "exam"), 1);
  m->Add(M(Type::Domain, "example.com"), 2);
  m->Add(M(Type::Full, "www.example.com"), 3);
  m->Add(M(Type::Substr, "www"), 4);
  m->Add(nullptr, 5);
  m->Add(std::make_shared<OddMatcher>(), 6);
  ASSERT_EQ(m->Build(), nullptr);
  // Hash group (exact, then domain), keywords (reverse discovery), regex.
  EXPECT_THAT(m->Match("www.example.com"), ElementsAre(3, 2, 4, 1, 0));
  EXPECT_THAT(m->Match("a.example.com"), ElementsAre(2, 1));
  EXPECT_THAT(m->Match("www.other.org"), ElementsAre(4, 0));
  EXPECT_THAT(m->Match("other.org"), IsEmpty());
  EXPECT_TRUE(m->MatchAny("www.x"));
  EXPECT_FALSE(m->MatchAny("other.org"));
}

TEST(MphValueMatcher, PartsAreOptional) {
  auto empty = NewMphValueMatcher();
  ASSERT_EQ(empty->Build(), nullptr);
  EXPECT_THAT(empty->Match("a.com"), IsEmpty());
  EXPECT_FALSE(empty->MatchAny("a.com"));

  auto regex_only = NewMphValueMatcher();
  regex_only->Add(M(Type::Regex, "com$"), 7);
  ASSERT_EQ(regex_only->Build(), nullptr);
  EXPECT_THAT(regex_only->Match("a.com"), ElementsAre(7));

  // Keywords in the composite go through the automaton, which folds case.
  auto keyword_only = NewMphValueMatcher();
  keyword_only->Add(M(Type::Substr, "ads"), 1);
  ASSERT_EQ(keyword_only->Build(), nullptr);
  EXPECT_THAT(keyword_only->Match("x.ADS.y"), ElementsAre(1));
}

TEST(MphValueMatcher, BuildPassesHashGroupError) {
  auto m = NewMphValueMatcher();
  m->Add(M(Type::Full, "a"), 0);
  // The explicit length keeps the NUL, which makes this key collide with "a" in the hash group.
  m->Add(M(Type::Full, std::string("a\0", 2)), 1);
  error err = m->Build();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Error(), HasSubstr("suffix hash collision"));
}

// Pairs the matcher with one model for each of its parts. The expressions are held by pointer
// because an RE2 object can be neither copied nor moved, so a Composite can itself only be moved.
struct Composite {
  std::shared_ptr<MphValueMatcher> matcher = NewMphValueMatcher();
  reference::MphModel mph;
  reference::AcModel ac;
  std::vector<std::pair<std::unique_ptr<re2::RE2>, std::uint32_t>> regexes;

  // Joins the answers in the order the matcher must use: names, keywords, then expressions in the
  // order they were added.
  reference::Values Want(const std::string& in) const {
    auto out = mph.Match(in);
    auto kw = ac.Match(in);
    out.insert(out.end(), kw.begin(), kw.end());
    for (const auto& [re, v] : regexes) {
      if (re2::RE2::PartialMatch(in, *re)) out.push_back(v);
    }
    return out;
  }
};

Composite RandomComposite(const testing::Choose& choose, testing::RegexGenerator& gen) {
  Composite c;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  std::uint32_t n = 1 + choose(30);
  for (std::uint32_t i = 0; i < n; ++i) {
    // One rule in eight is cast from 3 and the rest from 0 to 2, so expressions stay rare beside
    // names and keywords.
    auto type = static_cast<Type>(choose(8) == 0 ? 3 : choose(3));
    std::string p = type == Type::Regex ? gen.Expression() : testing::RandomName(choose, true);
    // New takes p as drawn, which is also what the models get. NewDomainPattern would refuse a
    // label such as "a_b" and rewrite "é".
    auto m = New(type, p);
    // The rule is left out of both sides and its number i stays unused, so values can have gaps
    // but still mean the same rule on each side.
    if (!m.ok()) continue;  // an expression RE2 refuses
    c.matcher->Add(*m, i);
    if (type == Type::Full) c.mph.AddFull(p, i);
    if (type == Type::Domain) c.mph.AddDomain(p, i);
    if (type == Type::Substr) c.ac.Add(Type::Substr, p, i);
    if (type == Type::Regex) c.regexes.emplace_back(std::make_unique<re2::RE2>(p, opts), i);
  }
  EXPECT_EQ(c.matcher->Build(), nullptr);
  return c;
}

TEST(MphValueMatcher, DifferentialAgainstModels) {
  std::mt19937 rng(0xc0c0);
  testing::Choose choose = [&rng](std::uint32_t n) { return n == 0 ? 0 : rng() % n; };
  testing::RegexGenerator gen(choose);
  int cases = 0, hits = 0;
  for (int set = 0; set < 220; ++set) {
    Composite c = RandomComposite(choose, gen);
    for (int q = 0; q < 110; ++q, ++cases) {
      std::string in =
          choose(3) ? testing::RandomName(choose, false) : testing::RandomInput(choose);
      auto want = c.Want(in);
      hits += !want.empty();
      ASSERT_EQ(c.matcher->Match(in), want) << "set " << set << " input \"" << in << "\"";
      ASSERT_EQ(c.matcher->MatchAny(in), !want.empty());
    }
  }
  EXPECT_GT(cases, 20000);
  EXPECT_GT(hits, cases / 5);
}

// A built matcher is shared by every flow's thread without locks.
TEST(MphValueMatcherConcurrency, ManyReaders) {
  std::mt19937 rng(0x7777);
  testing::Choose choose = [&rng](std::uint32_t n) { return n == 0 ? 0 : rng() % n; };
  testing::RegexGenerator gen(choose);
  Composite c = RandomComposite(choose, gen);
  std::vector<std::string> names;
  std::vector<reference::Values> want;
  for (int i = 0; i < 500; ++i) {
    names.push_back(testing::RandomName(choose, false));
    // Expected answers come from the same matcher before any reader starts, so a later difference
    // points to the parallel use and not to the matching rules.
    want.push_back(c.matcher->Match(names.back()));
  }
  // One counter for each thread, so the readers write to separate elements and need no lock.
  std::vector<int> mismatches(4, 0);
  {
    // jthread joins in its destructor, so closing this block waits for the readers before the
    // counters are checked.
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          for (std::size_t i = 0; i < names.size(); ++i) {
            mismatches[t] += c.matcher->Match(names[i]) != want[i];
            // Adds 1 when MatchAny disagrees: equal here means "matched" beside an empty list, or
            // "no match" beside a filled one.
            mismatches[t] += c.matcher->MatchAny(names[i]) == want[i].empty();
          }
        }
      });
    }
  }
  EXPECT_THAT(mismatches, ElementsAre(0, 0, 0, 0));
}

}  // namespace
}  // namespace korrin::common::strmatcher
