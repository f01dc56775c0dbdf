/*
 * Checks the registry that hands each consumer its own dynamic matcher around a compiled one.
 * Equal lists with site rules get the same compiled matcher while somebody holds it, and Reload
 * replaces the one inside a dynamic matcher while lookups go on. The tests watch ownership through
 * weak pointers, Current() and LiveMatchers(), and count compilations by the cache's log lines.
 * The last two run lookups, reloads and builds from several threads.
 */
#include "common/geodata/domain_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/geodata/rule_parser.h"
#include "geo_files.h"
#include "testutil/log_capture.h"

namespace korrin::common::geodata {
namespace {

using testing::AssetDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text holds the rule count, so these two lines fit only builds with a single rule.
const char kMiss[] = "[Debug] common/geodata: geodata mph domain matcher cache MISS for 1 rules";
const char kHit[] = "[Debug] common/geodata: geodata mph domain matcher cache HIT for 1 rules";

class DomainRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteSites("cn.example"); }
  // Rewrites the whole file, so the ADS list has to be written again even though only CN changes.
  void WriteSites(const std::string& cn_domain) {
    dir_.Write("geosite.dat", testing::SiteListFile({{"CN", {{Domain::RootDomain, cn_domain, {}}}},
                                                     {"ADS", {{Domain::Substr, "ads", {}}}}}));
  }
  static std::vector<DomainRule> Rules(const std::vector<std::string>& rules) {
    auto parsed = ParseDomainRules(rules, Domain::RootDomain);
    EXPECT_TRUE(parsed.ok()) << parsed.err()->Error();
    return parsed.ok() ? *parsed : std::vector<DomainRule>{};
  }
  // Each call makes a new dynamic matcher; only the compiled matcher inside may be shared.
  std::shared_ptr<DynamicDomainMatcher> Build(const std::vector<std::string>& rules) {
    auto m = registry_.BuildDomainMatcher(Rules(rules));
    EXPECT_TRUE(m.ok()) << m.err()->Error();
    return m.ok() ? *m : nullptr;
  }
  AssetDir dir_;
  DomainRegistry registry_;
};

// Consumers of the same site lists share one compiled matcher while one of
// them holds it: a change of the file is not seen until all have let go.
TEST_F(DomainRegistryTest, CompiledMatcherIsSharedWhileHeldAndRebuiltAfter) {
  testutil::LogCapture logs;
  auto a = Build({"geosite:cn"});
  // The file changes between the two builds. The second one must still answer from the old
  // contents, because the key names the list and not what it contains.
  WriteSites("changed.example");
  auto b = Build({"geosite:cn"});
  EXPECT_NE(a, b);
  EXPECT_EQ(a->Current(), b->Current());
  EXPECT_THAT(b->Match("www.cn.example"), ElementsAre(0));
  EXPECT_THAT(b->Match("changed.example"), IsEmpty());
  // Counts dynamic matchers, so there are two here around a single compiled one.
  EXPECT_EQ(registry_.LiveMatchers(), 2u);

  // A weak pointer watches the compiled matcher without becoming one of its holders.
  std::weak_ptr<const DomainMatcher> compiled = a->Current();
  a.reset();
  EXPECT_FALSE(compiled.expired()) << "b still holds it";
  b.reset();
  EXPECT_TRUE(compiled.expired());
  EXPECT_EQ(registry_.LiveMatchers(), 0u);

  // With no holder left this build misses and reads the changed file.
  auto c = Build({"geosite:cn"});
  EXPECT_THAT(c->Match("changed.example"), ElementsAre(0));
  EXPECT_THAT(c->Match("cn.example"), IsEmpty());
  EXPECT_THAT(logs.Lines(), ElementsAre(kMiss, kHit, kMiss));
}

// No rule names a site list, so equal rules still give two compiled matchers and no cache lines.
TEST_F(DomainRegistryTest, LiteralListsAreCompiledForEachConsumer) {
  testutil::LogCapture logs;
  auto a = Build({"domain:a.org", "keyword:ads"});
  auto b = Build({"domain:a.org", "keyword:ads"});
  EXPECT_NE(a->Current(), b->Current());
  EXPECT_THAT(a->Match("x.a.org"), ElementsAre(0));
  // The domain hit of rule 0 comes first because hash group values precede keyword values.
  EXPECT_THAT(b->Match("ads.a.org"), ElementsAre(0, 1));
  EXPECT_THAT(logs.Lines(), IsEmpty());
  EXPECT_EQ(a->Rules().size(), 2u);
}

TEST_F(DomainRegistryTest, ErrorsComeBackAndNothingIsKept) {
  auto empty = registry_.BuildDomainMatcher({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err()->Error(), "common/geodata: empty domain rule list");
  DomainRule gone;
  gone.mutable_geosite()->set_file("geosite.dat");
  gone.mutable_geosite()->set_code("GONE");
  auto missing = registry_.BuildDomainMatcher({gone});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err()->Error(),
            "common/geodata: failed to load code GONE from geosite.dat > EOF");
  // Neither failed build may leave a registered matcher behind.
  EXPECT_EQ(registry_.LiveMatchers(), 0u);
}

TEST_F(DomainRegistryTest, ReloadSwapsAndReleasesTheOldMatcher) {
  auto m = Build({"geosite:cn"});
  std::weak_ptr<const DomainMatcher> first = m->Current();
  MphDomainMatcherFactory other;
  // The replacement comes from an unrelated factory; the dynamic matcher takes over any compiled
  // matcher it is given. The temporary result is gone after this line, so the old matcher has lost
  // its last holder if Reload let go of it.
  m->Reload(other.BuildMatcher(Rules({"full:new.example"})).value());
  EXPECT_TRUE(first.expired()) << "the dynamic matcher was its only holder";
  EXPECT_THAT(m->Match("new.example"), ElementsAre(0));
  EXPECT_FALSE(m->MatchAny("cn.example"));
}

using DomainRegistryConcurrency = DomainRegistryTest;

// Lookups from many threads while the compiled matcher is swapped between
// two lists, each build a fresh one whose last holder is the swap: every
// answer is the whole answer of one list or the other.
TEST_F(DomainRegistryConcurrency, MatchDuringReload) {
  // With cn as rule 0 and ads as rule 1, "ads.cn.example" gives {0, 1}. Swapped, the domain hit is
  // rule 1 and the keyword hit rule 0, so the answer is {1, 0}.
  auto m = Build({"geosite:cn", "geosite:ads"});
  // Hash group values come before keyword values, so the swapped list reports
  // the same two rules the other way round.
  const std::vector<std::uint32_t> first{0}, second{1}, both_first{0, 1}, both_second{1, 0};
  MphDomainMatcherFactory factory;
  auto swapped = Rules({"geosite:ads", "geosite:cn"});
  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto both = m->Match("ads.cn.example");
        auto cn = m->Match("cn.example");
        bool any = m->MatchAny("x.ads.org");
        bool none = m->MatchAny("other.org");
        // Each answer is judged alone, as a swap may fall between two calls of the same round. A
        // pair such as {0, 0} would be a mix of both lists.
        EXPECT_TRUE(both == both_first || both == both_second) << both.size();
        EXPECT_TRUE(cn == first || cn == second) << cn.size();
        EXPECT_TRUE(any);
        EXPECT_FALSE(none);
        lookups++;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Odd rounds restore the original order and even rounds install the swapped one. The last
    // round is 199, so the original list is in place at the end, which the final check relies on.
    m->Reload(factory.BuildMatcher(i % 2 ? m->Rules() : swapped).value());
    // At rounds 0, 50, 100 and 150 the writer waits for 20 more lookups, so the reloads cannot all
    // finish before the readers have started.
    if (i % 50 == 0) {
      long seen = lookups.load();
      while (lookups.load() < seen + 20) std::this_thread::yield();
    }
  }
  stop = true;
  // The readers use locals of this test by reference, so they must have ended before it returns.
  for (auto& t : readers) t.join();
  EXPECT_THAT(m->Match("cn.example"), ElementsAre(0));
}

TEST_F(DomainRegistryConcurrency, ParallelBuildsCompileOnce) {
  testutil::LogCapture logs;
  auto rules = Rules({"geosite:cn"});
  // Held for the whole test, so the compiled matcher cannot expire between the 6 * 40 builds and
  // each of them must find it.
  auto keep = registry_.BuildDomainMatcher(rules).value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto m = registry_.BuildDomainMatcher(rules);
        // A failed ASSERT leaves only this thread's lambda; the test itself goes on to the joins.
        ASSERT_TRUE(m.ok());
        EXPECT_EQ((*m)->Current(), keep->Current());
      }
    });
  }
  for (auto& t : threads) t.join();
  int misses = 0;
  for (const auto& l : logs.Lines()) misses += l.find("MISS") != std::string::npos;
  EXPECT_EQ(misses, 1);
  // Only the one held here remains; the threads' matchers left the count as they were dropped.
  EXPECT_EQ(registry_.LiveMatchers(), 1u);
}

}  // namespace
}  // namespace korrin::common::geodata
