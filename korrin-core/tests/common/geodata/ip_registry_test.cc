/*
 * Tests the matchers that IPRegistry hands out: sharing of geo sets, errors, and reverse flags
 * that outlive a reload. The fixture's Build goes through the registry, while Inner makes a
 * matcher outside it to pass to Reload. Cache behaviour is read from the captured log lines, and
 * reverse state is probed with one address inside a range and one outside. The last tests repeat
 * lookups and builds from many threads.
 */
#include "common/geodata/ip_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/geodata/rule_parser.h"
#include "geo_files.h"
#include "ip_test_util.h"
#include "testutil/log_capture.h"

namespace korrin::common::geodata {
namespace {

using testing::AssetDir;
using testing::Bytes;

IP V4(int a, int b, int c, int d) {
  return IP{std::uint8_t(a), std::uint8_t(b), std::uint8_t(c), std::uint8_t(d)};
}

// Each test gets its own fixture and so its own registry, which is why the first build of a geo
// list is a cache miss in every test.
class IPRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("geoip.dat", testing::IPListFile({{"CN", {{Bytes({1, 0, 1, 0}), 24}}},
                                                 {"US", {{Bytes({8, 8, 8, 0}), 24}}}}));
  }
  std::shared_ptr<IPMatcher> Build(const std::vector<std::string>& rules) {
    auto parsed = ParseIPRules(rules);
    EXPECT_TRUE(parsed.ok()) << parsed.err()->Error();
    auto m = registry_.BuildIPMatcher(*parsed);
    EXPECT_TRUE(m.ok()) << m.err()->Error();
    return *m;
  }
  // The local factory is gone on return, so the matcher has to keep its sets alive by itself.
  std::shared_ptr<IPMatcher> Inner(const std::vector<std::string>& rules) {
    IPSetFactory f;
    return buildOptimizedIPMatcher(f, ParseIPRules(rules).value()).value();
  }
  AssetDir dir_;
  IPRegistry registry_;
};

TEST_F(IPRegistryTest, GeoSetsAreSharedWhileHeld) {
  testutil::LogCapture logs;
  auto a = Build({"geoip:cn"});
  auto b = Build({"!geoip:cn", "geoip:cn"});  // same key: the flag is not part of it
  EXPECT_TRUE(a->Match(V4(1, 0, 1, 9)));
  EXPECT_TRUE(b->Match(V4(9, 9, 9, 9)));
  // With both matchers released nothing holds the CN set, so the next build has to load it again.
  // The four lines are a's miss, one hit for each of b's two rules, and c's miss.
  a.reset();
  b.reset();
  auto c = Build({"geoip:cn"});
  std::vector<std::string> want = {
      "[Debug] common/geodata: geodata geoip matcher cache MISS geoip.dat:CN,",
      "[Debug] common/geodata: geodata geoip matcher cache HIT geoip.dat:CN,",
      "[Debug] common/geodata: geodata geoip matcher cache HIT geoip.dat:CN,",
      "[Debug] common/geodata: geodata geoip matcher cache MISS geoip.dat:CN,",
  };
  EXPECT_EQ(logs.Lines(), want);
}

TEST_F(IPRegistryTest, GeoRulesKeyIsSortedAndUnique) {
  GeoIPRule us, cn, other;
  us.set_file("geoip.dat");
  us.set_code("US");
  cn.set_file("geoip.dat");
  cn.set_code("CN");
  other.set_file("a.dat");
  other.set_code("ZZ");
  // Entries are sorted, the repeated CN collapses into one, and each entry ends with a comma.
  EXPECT_EQ(buildGeoIPRulesKey({&us, &cn, &cn}), "geoip.dat:CN,geoip.dat:US,");
  // The file name sorts before the code: a.dat:ZZ comes first although ZZ is after US.
  EXPECT_EQ(buildGeoIPRulesKey({&us, &other}), "a.dat:ZZ,geoip.dat:US,");
}

TEST_F(IPRegistryTest, LoaderErrorsComeBackUnchangedAndNothingIsCached) {
  testutil::LogCapture logs;
  IPRule missing;
  missing.mutable_geoip()->set_file("geoip.dat");
  missing.mutable_geoip()->set_code("DE");
  auto m = registry_.BuildIPMatcher({missing});
  ASSERT_FALSE(m.ok());
  // The same text as buildOptimizedIPMatcher gives directly, so the registry adds no wrapping of
  // its own.
  EXPECT_EQ(m.err()->Error(), "common/geodata: failed to load code DE from geoip.dat > EOF");
  EXPECT_FALSE(registry_.BuildIPMatcher({missing}).ok());
  // One log line per build; the count is taken before the empty rule list is tried.
  EXPECT_EQ(logs.Lines().size(), 2u) << "both builds missed";
  auto empty = registry_.BuildIPMatcher({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err()->Error(), "common/geodata: no valid ip matcher");
}

TEST_F(IPRegistryTest, SetReverseOverridesEveryMemberAndCarriesIntoReload) {
  auto m = Build({"!10.0.0.0/8", "geoip:cn"});
  EXPECT_TRUE(m->Match(V4(192, 0, 2, 1)));  // outside 10/8
  m->SetReverse(false);
  EXPECT_FALSE(m->Match(V4(192, 0, 2, 1)));
  EXPECT_TRUE(m->Match(V4(10, 1, 1, 1)));
  EXPECT_TRUE(m->Match(V4(1, 0, 1, 1)));
  auto* d = dynamic_cast<DynamicIPMatcher*>(m.get());
  ASSERT_NE(d, nullptr);
  d->Reload(Inner({"!10.0.0.0/8"}));
  EXPECT_FALSE(m->Match(V4(192, 0, 2, 1))) << "reload applied SetReverse(false)";
  EXPECT_TRUE(m->Match(V4(10, 1, 1, 1)));
}

TEST_F(IPRegistryTest, TogglesBeforeReloadCarryTheirParity) {
  struct Case {
    int toggles;
    bool hit_inside;
  };
  for (Case c : {Case{0, true}, Case{1, false}, Case{2, true}, Case{3, false}}) {
    auto m = Build({"10.0.0.0/8"});
    for (int i = 0; i < c.toggles; ++i) m->ToggleReverse();
    dynamic_cast<DynamicIPMatcher&>(*m).Reload(Inner({"10.0.0.0/8"}));
    EXPECT_EQ(m->Match(V4(10, 0, 0, 1)), c.hit_inside) << c.toggles << " toggles";
    EXPECT_EQ(m->Match(V4(11, 0, 0, 1)), !c.hit_inside) << c.toggles << " toggles";
  }
}

TEST_F(IPRegistryTest, DynamicMatcherForwardsListQueries) {
  auto m = Build({"10.0.0.0/8", "geoip:us"});
  std::vector<IP> ips = {V4(10, 0, 0, 1), V4(8, 8, 8, 8), V4(9, 9, 9, 9)};
  EXPECT_TRUE(m->AnyMatch(ips));
  EXPECT_FALSE(m->Matches(ips));
  EXPECT_TRUE(m->Matches(std::vector<IP>{V4(10, 0, 0, 1), V4(10, 9, 9, 9)}));
  FilteredIPs f = m->FilterIPs(ips);
  EXPECT_EQ(f.unmatched, std::vector<IP>{V4(9, 9, 9, 9)});
  EXPECT_EQ(f.matched.size(), 2u);
  EXPECT_EQ(dynamic_cast<DynamicIPMatcher&>(*m).Rules().size(), 2u);
}

using IPRegistryConcurrency = IPRegistryTest;

// Lookups from many threads while the inner matcher is swapped between equal
// builds: every answer stays right. Then flips of the reverse flags beside
// lookups, which may see either value of each flag.
TEST_F(IPRegistryConcurrency, LookupsDuringReloadAndReverse) {
  auto m = Build({"10.0.0.0/8", "geoip:cn"});
  auto& d = dynamic_cast<DynamicIPMatcher&>(*m);
  std::atomic<bool> stop{false}, flipping{false};
  std::atomic<long> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      std::vector<IP> ips = {V4(10, 0, 0, 1), V4(1, 0, 1, 5), V4(10, 0, 0, 2)};
      std::vector<IP> tens = {V4(10, 0, 0, 1), V4(10, 7, 0, 2)};
      while (!stop.load()) {
        bool in = m->Match(V4(10, 1, 2, 3));
        bool out = m->Match(V4(11, 1, 2, 3));
        bool all = m->Matches(tens) && !m->Matches(ips);  // one member must match them all
        std::size_t n = m->FilterIPs(ips).matched.size();
        // Read after the lookups on purpose. If it is still false here, no flip had begun when
        // they ran, so the exact answers hold. Read before them, a flip could slip in between and
        // fail the checks.
        if (!flipping.load()) {
          EXPECT_TRUE(in);
          EXPECT_FALSE(out);
          EXPECT_TRUE(all);
          EXPECT_EQ(n, 3u);
        }
        lookups++;
      }
    });
  }
  // Blocks until the readers together finish 200 more rounds, so each phase is really seen by
  // lookups before the test moves on.
  auto wait_for_lookups = [&] {
    long seen = lookups.load();
    while (lookups.load() < seen + 200) std::this_thread::yield();
  };
  // The rule order differs from the first build, but members are grouped by kind, so the answers
  // stay equal.
  for (int i = 0; i < 60; ++i) d.Reload(Inner({"geoip:cn", "10.0.0.0/8"}));
  wait_for_lookups();
  // Has to be set before the first flip, or a reader could see a flipped flag and still run the
  // exact checks.
  flipping = true;
  // Even steps set the flag, true at 0, 4, 8 and false at 2, 6, 10; odd steps toggle it. The
  // reloads at 0, 20, 40 and 60 each follow a SetReverse(true).
  for (int i = 0; i < 80; ++i) {
    if (i % 2) {
      d.ToggleReverse();
    } else {
      d.SetReverse(i % 4 == 0);
    }
    if (i % 20 == 0) d.Reload(Inner({"10.0.0.0/8", "geoip:cn"}));
  }
  wait_for_lookups();
  stop = true;
  for (auto& t : readers) t.join();
  // The loop ends on a toggle after SetReverse(false), which leaves the matcher reversed. Setting
  // the flag again gives a known state, and the reload must carry it over.
  d.SetReverse(false);
  d.Reload(Inner({"10.0.0.0/8", "geoip:cn"}));
  EXPECT_TRUE(m->Match(V4(10, 1, 2, 3)));
  EXPECT_FALSE(m->Match(V4(11, 1, 2, 3)));
}

TEST_F(IPRegistryConcurrency, ParallelBuildsShareGeoSets) {
  testutil::LogCapture logs;
  IPRegistry& registry = registry_;
  auto rules = ParseIPRules({"geoip:cn"}).value();
  // Holds the CN set for the whole test. Without it, the set could be released whenever no thread
  // had a matcher, and a later build would log another miss.
  auto keep = registry.BuildIPMatcher(rules).value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto m = registry.BuildIPMatcher(rules);
        // A failed ASSERT returns from the lambda only, ending this thread's loop while the others
        // run on.
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE((*m)->Match(V4(1, 0, 1, 200)));
      }
    });
  }
  for (auto& t : threads) t.join();
  int misses = 0;
  // Adds one for each line that contains MISS; the single one expected comes from the build of
  // keep.
  for (const auto& l : logs.Lines()) misses += l.find("MISS") != std::string::npos;
  EXPECT_EQ(misses, 1) << "the held set served every build";
}

}  // namespace
}  // namespace korrin::common::geodata
