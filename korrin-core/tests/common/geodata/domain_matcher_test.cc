/*
 * Checks the factory that compiles a list of domain rules into one matcher, whose answers are
 * positions in that list. Rules are literal patterns or references to a site list, and the latter
 * are read from a file at build time, so the fixture writes geosite.dat before each test. The
 * tests follow a rule from build to lookup, then look at what is shared between builds through the
 * factory's cache and at how failures surface. Several of them read the captured log, since cache
 * hits and skipped entries show up there.
 */
#include "common/geodata/domain_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/geodata/rule_parser.h"
#include "geo_files.h"
#include "testutil/log_capture.h"

namespace korrin::common::geodata {
namespace {

using testing::AssetDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

DomainRule Custom(Domain::Type type, const std::string& value) {
  DomainRule r;
  r.mutable_custom()->set_type(type);
  r.mutable_custom()->set_value(value);
  return r;
}

// Names a list in the fixture's file. Attributes are joined by '@', and an empty string takes the
// whole list.
DomainRule Site(const std::string& code, const std::string& attrs = "") {
  DomainRule r;
  r.mutable_geosite()->set_file("geosite.dat");
  r.mutable_geosite()->set_code(code);
  r.mutable_geosite()->set_attrs(attrs);
  return r;
}

class DomainFactory : public ::testing::Test {
 protected:
  // List X has one entry of each type with differing attributes. BROKEN puts its two invalid
  // entries, at index 0 and 2, ahead of valid ones, so a build that stopped at the first bad entry
  // would lose the rest.
  void SetUp() override {
    dir_.Write("geosite.dat", testing::SiteListFile({
                                  {"X",
                                   {{Domain::RootDomain, "x.org", {"ads"}},
                                    {Domain::Full, "Only.X.net", {"ads", "cn"}},
                                    {Domain::Substr, "tracker", {}},
                                    {Domain::Regex, "^ad[0-9]+\\.", {"cn"}}}},
                                  {"BROKEN",
                                   {{Domain::Regex, "(", {}},
                                    {Domain::RootDomain, "kept.org", {}},
                                    {static_cast<Domain::Type>(9), "odd.org", {}},
                                    {Domain::Full, "also.kept", {}}}},
                              }));
  }
  std::vector<std::uint32_t> Match(const std::vector<DomainRule>& rules, std::string_view name) {
    auto m = factory_.BuildMatcher(rules);
    EXPECT_TRUE(m.ok()) << m.err()->Error();
    return m.ok() ? (*m)->Match(name) : std::vector<std::uint32_t>{};
  }
  AssetDir dir_;
  MphDomainMatcherFactory factory_;
};

// The reported value is the rule's position, whatever part of the rule hit: the four entries of X
// all answer 1 because X is the second rule.
TEST_F(DomainFactory, ReportsRulePositions) {
  const std::vector<DomainRule> rules = {Custom(Domain::RootDomain, "a.org"), Site("X"),
                                         Custom(Domain::Full, "b.org")};
  struct Case {
    std::string name;
    std::vector<std::uint32_t> want;
  };
  // The "tracker.x.org" case gets its first 1 from the domain entry x.org in the hash group and
  // its second from the keyword "tracker". Values are not merged, so callers must expect repeats.
  const Case cases[] = {
      {"b.org", {2}},
      {"www.a.org", {0}},
      {"x.org", {1}},
      {"deep.x.org", {1}},
      {"only.x.net", {1}},        // a site list entry is lowercased too
      {"a.tracker.io", {1}},      // keyword of the list
      {"ad12.cdn.org", {1}},      // expression of the list
      {"tracker.x.org", {1, 1}},  // one value per part of the list that hits
      {"c.org", {}},
  };
  auto m = factory_.BuildMatcher(rules);
  ASSERT_TRUE(m.ok()) << m.err()->Error();
  for (const Case& c : cases) {
    EXPECT_EQ((*m)->Match(c.name), c.want) << c.name;
    // MatchAny has to agree with Match on whether there is a hit at all.
    EXPECT_EQ((*m)->MatchAny(c.name), !c.want.empty()) << c.name;
  }
}

// Lookup does not fold case, so a caller has to pass names already in lower case: "EXAMPLE.ORG"
// misses the rule that "example.org" hits.
TEST_F(DomainFactory, PatternsAreLowercasedNamesAreNot) {
  auto rules =
      ParseDomainRules({"domain:Example.ORG", "full:ÉTÉ.fr", "regexp:^A"}, Domain::RootDomain);
  ASSERT_TRUE(rules.ok());
  auto m = factory_.BuildMatcher(*rules);
  ASSERT_TRUE(m.ok());
  EXPECT_THAT((*m)->Match("example.org"), ElementsAre(0));
  EXPECT_THAT((*m)->Match("www.example.org"), ElementsAre(0));
  EXPECT_THAT((*m)->Match("EXAMPLE.ORG"), IsEmpty());
  EXPECT_THAT((*m)->Match("été.fr"), ElementsAre(1));  // lowercased beyond ASCII
  EXPECT_THAT((*m)->Match("ÉTÉ.fr"), IsEmpty());
  EXPECT_THAT((*m)->Match("Abc"), ElementsAre(2)) << "expressions are kept as written";
  EXPECT_THAT((*m)->Match("abc"), IsEmpty());
}

// Several attributes are combined with "and". In X only Only.X.net has both ads and cn, so
// "ads@cn" leaves that one entry, and an attribute no entry has gives a matcher that builds but
// never hits.
TEST_F(DomainFactory, SiteAttributesSelectEntries) {
  struct Case {
    std::string attrs;
    std::vector<std::string> hits;
  };
  const std::vector<std::string> names = {"x.org", "only.x.net", "tracker", "ad1.z"};
  const Case cases[] = {
      {"", {"x.org", "only.x.net", "tracker", "ad1.z"}},
      {"ads", {"x.org", "only.x.net"}},
      {"cn", {"only.x.net", "ad1.z"}},
      {"ads@cn", {"only.x.net"}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    auto m = factory_.BuildMatcher({Site("X", c.attrs)});
    ASSERT_TRUE(m.ok()) << c.attrs << ": " << m.err()->Error();
    std::vector<std::string> hits;
    // Walks the names in a fixed order, so the collected hits can be compared with the expected
    // list directly.
    for (const auto& n : names) {
      if ((*m)->MatchAny(n)) hits.push_back(n);
    }
    EXPECT_EQ(hits, c.hits) << "attrs \"" << c.attrs << "\"";
  }
}

// A bad entry inside a site list costs only itself, unlike a bad custom rule, which fails the
// build. The index in the message counts from 0 within the list, skipped entries included, and the
// surviving entries still report the rule's position, 1.
TEST_F(DomainFactory, InvalidSiteEntriesAreLoggedAndSkipped) {
  testutil::LogCapture logs(log::Error);
  auto m = factory_.BuildMatcher({Custom(Domain::Full, "first.org"), Site("BROKEN")});
  ASSERT_TRUE(m.ok()) << m.err()->Error();
  EXPECT_THAT((*m)->Match("a.kept.org"), ElementsAre(1));
  EXPECT_THAT((*m)->Match("also.kept"), ElementsAre(1));
  EXPECT_THAT((*m)->Match("odd.org"), IsEmpty());
  // The refused expression must not come back as a literal pattern either.
  EXPECT_THAT((*m)->Match("("), IsEmpty());
  EXPECT_THAT(logs.Lines(),
              ElementsAre("[Error] common/geodata: ignore invalid geosite entry in "
                          "geosite.dat:BROKEN at index 0, common/strmatcher: missing ): (",
                          "[Error] common/geodata: ignore invalid geosite entry in "
                          "geosite.dat:BROKEN at index 2, common/geodata: unknown domain type: 9"));
}

// The key decides which lists share one compiled matcher: lists that differ
// in order or attributes must each get their own, with their own positions.
TEST_F(DomainFactory, OnlyEqualListsShare) {
  testutil::LogCapture logs;
  // This matcher has to stay held to the end: the last build with the same rules can only share it
  // while it is alive.
  auto a = factory_.BuildMatcher({Site("X"), Custom(Domain::Full, "b.org")}).value();
  auto swapped = factory_.BuildMatcher({Custom(Domain::Full, "b.org"), Site("X")}).value();
  auto ads = factory_.BuildMatcher({Site("X", "ads"), Custom(Domain::Full, "b.org")}).value();
  auto other_type = factory_.BuildMatcher({Site("X"), Custom(Domain::RootDomain, "b.org")}).value();
  auto again = factory_.BuildMatcher({Site("X"), Custom(Domain::Full, "b.org")}).value();
  EXPECT_EQ(again, a);
  EXPECT_NE(swapped, a);
  EXPECT_NE(ads, a);
  EXPECT_NE(other_type, a);
  // The position of b.org follows each list's own order, 1 here and 0 in the swapped list. Sharing
  // across orders would report the wrong rule.
  EXPECT_THAT(a->Match("b.org"), ElementsAre(1));
  EXPECT_THAT(swapped->Match("b.org"), ElementsAre(0));
  EXPECT_THAT(swapped->Match("x.org"), ElementsAre(1));
  // "tracker" has no attributes in X, so the list narrowed to ads must not contain it.
  EXPECT_THAT(ads->Match("tracker"), IsEmpty());
  EXPECT_THAT(other_type->Match("a.b.org"), ElementsAre(1));
  // The four different lists each miss and only the repeated one hits, in this order.
  std::vector<std::string> want(4,
                                "[Debug] common/geodata: geodata mph domain matcher cache "
                                "MISS for 2 rules");
  want.push_back("[Debug] common/geodata: geodata mph domain matcher cache HIT for 2 rules");
  EXPECT_EQ(logs.Lines(), want);

  // Each rule adds one piece ended by a comma: type and value for a literal, file, code and
  // attributes for a site list. Without any site rule the key is empty, which means the list is
  // not shared.
  EXPECT_EQ(buildDomainRulesKey({Custom(Domain::Substr, "ad"), Site("X", "a@b")}),
            "Substr:ad,geosite.dat:X@a@b,");
  EXPECT_EQ(buildDomainRulesKey({Custom(Domain::Substr, "ad"), Custom(Domain::Regex, "x")}), "");
}

// A list of literals alone has an empty key, so it is compiled for each call and the cache logs
// neither a hit nor a miss.
TEST_F(DomainFactory, LiteralListsAreNeverShared) {
  testutil::LogCapture logs;
  const std::vector<DomainRule> rules = {Custom(Domain::RootDomain, "a.org")};
  auto a = factory_.BuildMatcher(rules).value();
  auto b = factory_.BuildMatcher(rules).value();
  EXPECT_NE(a, b);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

// One bad rule fails the whole list, even behind valid ones as in the second case, and the cause's
// text reaches the caller.
TEST_F(DomainFactory, Errors) {
  struct Case {
    std::string what;
    std::vector<DomainRule> rules;
    std::string want;
  };
  DomainRule other_file = Site("X");
  other_file.mutable_geosite()->set_file("missing.dat");
  // In the collision case the explicit length of 2 keeps the zero byte in the string, so "a" and
  // "a" plus a zero byte are different patterns that the hash group cannot tell apart. The build
  // has to refuse them.
  const Case cases[] = {
      {"empty list", {}, "common/geodata: empty domain rule list"},
      {"type outside 0-3",
       {Custom(Domain::Full, "a.org"), Custom(static_cast<Domain::Type>(7), "b.org")},
       "common/geodata: unknown domain type: 7"},
      {"bad expression", {Custom(Domain::Regex, "a(b")}, "common/strmatcher: missing ): a(b"},
      {"absent code",
       {Site("NOPE")},
       "common/geodata: failed to load code NOPE from geosite.dat > EOF"},
      {"hash collision",
       {Custom(Domain::Full, "a"), Custom(Domain::Full, std::string("a\0", 2))},
       "common/strmatcher: strmatcher: suffix hash collision in MphMatcherGroup"},
  };
  for (const Case& c : cases) {
    auto m = factory_.BuildMatcher(c.rules);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.err()->Error(), c.want) << c.what;
  }
  // Only the start of the text is compared, since the rest comes from the failed open and depends
  // on the system.
  auto missing = factory_.BuildMatcher({other_file});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.err()->Error(),
              ::testing::StartsWith("common/geodata: failed to open missing.dat > "));
  auto nil = parseDomain(nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.err()->Error(), "common/geodata: domain must not be nil");
}

// A failed build leaves nothing in the cache: once the list is there, the
// next build compiles it.
TEST_F(DomainFactory, FailedBuildIsNotCached) {
  testutil::LogCapture logs;
  ASSERT_FALSE(factory_.BuildMatcher({Site("LATE")}).ok());
  // Write replaces the whole file, so the lists from SetUp are gone from here on.
  dir_.Write("geosite.dat", testing::SiteListFile({{"LATE", {{Domain::Full, "late.org", {}}}}}));
  auto m = factory_.BuildMatcher({Site("LATE")});
  ASSERT_TRUE(m.ok()) << m.err()->Error();
  EXPECT_THAT((*m)->Match("late.org"), ElementsAre(0));
  int misses = 0;
  for (const auto& l : logs.Lines()) misses += l.find("MISS") != std::string::npos;
  // One miss belongs to the failed build and one to the repeat. A single miss would mean that the
  // second build had been answered from the first.
  EXPECT_EQ(misses, 2);
}

// A default DomainRule has neither a custom pattern nor a site list set. That ends the process
// instead of returning an error, and EXPECT_DEATH runs the statement in a child process so the
// other tests can go on.
TEST_F(DomainFactory, RuleOfNeitherKindStopsTheProcess) {
  EXPECT_DEATH((void)factory_.BuildMatcher({Custom(Domain::Full, "a.org"), DomainRule()}),
               "unknown domain rule type");
}

}  // namespace
}  // namespace korrin::common::geodata
