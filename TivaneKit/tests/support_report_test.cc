/*
 * Checks the JSON form of a support report: which version strings it takes, how latency rows are
 * cleaned, and how the whole is cut to a byte limit. fullReport() builds one fixed report that the
 * golden-file test compares with stored JSON in both directions; the size test starts from the
 * same report and overfills its events or a setting. The times hang off kAt, so the output doesn't
 * depend on when the tests run.
 */
#include "TivaneKit/support_report.h"

#include <gtest/gtest.h>

#include "TivaneKit/tests/testutil/python.h"

namespace tivane::kit {
namespace {

constexpr double kAt = 1767323045;  // 2026-01-02T03:04:05Z

TEST(SupportReport, SkeletonVersionsAndSystem) {
  // Four version parts are refused and written as "0", and the build "8 12" with its space is left
  // out along with its key. A single number such as "2" is accepted.
  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"1.4.0", "812",
       R"({"app":{"build":"812","version":"1.4.0"},"at":"2026-01-02T03:04:05Z","v":1})"},
      {"1.4.0.1", "8 12", R"({"app":{"version":"0"},"at":"2026-01-02T03:04:05Z","v":1})"},
      {"2", std::nullopt, R"({"app":{"version":"2"},"at":"2026-01-02T03:04:05Z","v":1})"},
  };
  for (const auto& [version, build, json] : cases) {
    // The added 0.9 s must not show: the time still ends in :05, so fractions are cut, not
    // rounded.
    EXPECT_EQ(encodeJson(SupportReport(Date{kAt + 0.9}, version, build)), json);
  }
  // The third number is written only when it isn't zero.
  EXPECT_EQ(SupportReport::systemVersion({15, 0, 0}), "15.0");
  EXPECT_EQ(SupportReport::systemVersion({15, 0, 1}), "15.0.1");
  EXPECT_EQ(SupportReport::systemVersion({14, 5, 0}), "14.5");
}

TEST(SupportReport, LatencyRowsSortedCleanedAndBounded) {
  // Three of six entries survive. The unreachable one has no figure, the 61-character name and the
  // UUID are dropped, -4 is raised to 0 and 75000 lowered to 60000.
  std::map<std::string, Latency> m{
      {"us", Latency::ms(180)},
      {"de", Latency::unreachable()},
      {"jp", Latency::ms(75000)},
      {"au", Latency::ms(-4)},
      {std::string(61, 'x'), Latency::ms(10)},
      {"123e4567-e89b-12d3-a456-426614174000", Latency::ms(10)},
  };
  auto rows = SupportReport::latency(m);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<SupportReport::Latency>{{"au", 0}, {"jp", 60000}, {"us", 180}}));

  std::map<std::string, Latency> twelve;
  // Twelve one-letter names, of which the first ten by name stay: "k" and "l" go.
  for (char c = 'l'; c >= 'a'; --c) twelve[std::string(1, c)] = Latency::ms(c);
  rows = SupportReport::latency(twelve);
  ASSERT_EQ(rows->size(), 10u);
  EXPECT_EQ(rows->front().location, "a");
  EXPECT_EQ(rows->back().location, "j");
  // With no row left the answer is nullopt, not an empty list.
  EXPECT_EQ(SupportReport::latency({{"de", Latency::unreachable()}}), std::nullopt);
}

// Any change to a value here needs the same change in data/support_report.json.
SupportReport fullReport() {
  SupportReport r(Date{kAt}, "1.4.0", "812");
  r.os = SupportReport::System{SupportReport::systemVersion({14, 5, 0}), "arm64"};
  r.settings = SupportReport::Settings{"sg", true, "id", false, "ready", true, std::nullopt};
  SupportReport::State s;
  s.phase = "connected";
  s.location = "sg";
  s.server = "sg-1";
  s.connectedSec = 3600;
  s.health = "ok";
  s.healthAgoSec = 4;
  s.lastError = "NO_INTERNET";
  s.renewOk = 12;
  s.renewFailed = 1;
  s.latency = SupportReport::latency({{"sg", Latency::ms(31)}, {"jp", Latency::ms(88)}});
  r.state = s;
  r.network = SupportReport::Network{NetworkKind::wifi, true, false};
  ReliabilityEvent e;
  e.at = static_cast<int64_t>(kAt) - 60;
  e.event = ReliabilityEvent::Kind::connectOk;
  e.origin = ReliabilityOrigin::user;
  e.ms = 2100;
  e.location = "sg";
  r.events = std::vector<ReliabilityEvent>{e};
  ReliabilityCounts c("2026-01-02", "1.4.0");
  c.attempt(ReliabilityOrigin::user, 2100);
  c.connectedSeconds = 3600;
  r.counters = ReliabilityEntry(c, std::nullopt);
  return r;
}

TEST(SupportReport, FullReportMatchesTheGoldenFile) {
  std::string golden =
      testing::readFile(testing::sourcePath("TivaneKit/tests/data/support_report.json"));
  // The stored text is parsed and dumped again, so its spacing and key order don't matter.
  EXPECT_EQ(encodeJson(fullReport()), dumpSorted(parseJson(golden)));
  EXPECT_EQ(decodeJson<SupportReport>(golden), fullReport());
  // A second JSON parser reads the same file. "jp" comes first although fullReport() names "sg"
  // first.
  EXPECT_EQ(testing::runPython(
                "import json,sys\nr=json.load(sys.stdin)\n"
                "print(r['state']['latency'][0], r['network'], 'first' in r['counters'])\n",
                golden),
            "{'location': 'jp', 'ms': 88} {'ipv6': False, 'online': True, 'type': 'wifi'} False\n");
}

TEST(SupportReport, FittedDropsOldestEventsUntilSixteenKiB) {
  SupportReport r = fullReport();
  r.events->clear();
  for (int i = 0; i < 200; ++i) {
    ReliabilityEvent e;
    // Times rise with i, so the list runs from oldest to newest and back() is the newest.
    e.at = static_cast<int64_t>(kAt) - 1000 + i;
    e.event = ReliabilityEvent::Kind::drop;
    e.reason = DropReason::location_down;
    e.code = "TUNNEL_UNREACHABLE";
    e.location = "location_" + std::string(1, static_cast<char>('a' + i % 26));
    e.server = "server_abcdefghij";
    r.events->push_back(e);
  }
  // Without this the report might fit already and the checks below would prove nothing.
  ASSERT_GT(encodeJson(r).size(), SupportReport::kMaxBytes);
  auto f = r.fitted();
  size_t size = encodeJson(f).size();
  EXPECT_LE(size, SupportReport::kMaxBytes);
  ASSERT_TRUE(f.events);
  EXPECT_EQ(f.events->back(), r.events->back()) << "the newest events stay";
  SupportReport oneMore = f;
  // Puts the newest dropped event back in front. With 150 of 200 kept, that is index 200 - 150 - 1
  // = 49.
  oneMore.events->insert(oneMore.events->begin(),
                         r.events->at(r.events->size() - f.events->size() - 1));
  EXPECT_GT(encodeJson(oneMore).size(), SupportReport::kMaxBytes)
      << "only as many dropped as needed";
  // Fitting a report that already fits changes nothing.
  EXPECT_EQ(r.fitted().fitted(), f);

  // Other parts alone too large: every event goes and the key with them.
  SupportReport huge = fullReport();
  // This one string fills the limit alone, so the report stays too large even without events.
  huge.settings->location = std::string(SupportReport::kMaxBytes, 'a');
  auto g = huge.fitted();
  EXPECT_FALSE(g.events);
  EXPECT_EQ(encodeJson(g).find("\"events\""), std::string::npos);
}

}  // namespace
}  // namespace tivane::kit
