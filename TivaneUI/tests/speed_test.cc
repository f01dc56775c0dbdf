/*
 * Takes the speed figures from plain formatting up to live sampling. The first three tests pass
 * fixed rates straight to the formatter, the history, the chart mapping and the readout, so they
 * need no event loop. The last one drives the sampler with a hand-set clock and hand-set byte
 * counters. Its work runs on the Qt executor, so it has to wait for one reading before it changes
 * the numbers for the next.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "TivaneKit/l10n.h"
#include "TivaneUI/figures_strip.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/model/sampler_source.h"
#include "TivaneUI/model/speed.h"
#include "testutil/qt_env.h"
#include "testutil/standin_pages.h"

namespace tivane::ui {
namespace {

// Units step by 1000, and a negative rate reads as zero. KB and MB carry one decimal, GB two, and
// GB is the last unit, so 2,000,000,000,000 stays 2000.00 GB. 1250 is an exact tie at 1.25 and
// goes to the even digit, 1.2.
TEST(SpeedTest, RatesInDecimalUnitsPerLocale) {
  struct Case {
    int64_t bps;
    const char* locale;
    const char* want;
  } cases[] = {
      {-5, "en_US", "0 B/s"},
      {999, "en_US", "999 B/s"},
      {1000, "en_US", "1.0 KB/s"},
      {1250, "en_US", "1.2 KB/s"},
      {1350, "en_US", "1.4 KB/s"},
      {999900, "en_US", "999.9 KB/s"},
      {1500000, "en_US", "1.5 MB/s"},
      {1234567890, "en_US", "1.23 GB/s"},
      {12345678901, "en_US", "12.35 GB/s"},
      {1500000, "id_ID", "1,5 MB/s"},
      {1234567, "id_ID", "1,2 MB/s"},
      {2000000000000, "en_US", "2000.00 GB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Speed::rate(c.bps, c.locale), c.want) << c.bps;
  EXPECT_EQ(Speed::line(1500000, 200, "en_US"), "\u2193 1.5 MB/s \u00b7 \u2191 200 B/s");
  EXPECT_EQ(Speed::spoken(1500000, 200, std::string("en")),
            "Download speed 1.5 MB/s, upload speed 200 B/s");
  EXPECT_EQ(Speed::spoken(1500000, 200, std::string("id")),
            "Kecepatan unduh 1,5 MB/s, kecepatan unggah 200 B/s");
}

TEST(SpeedTest, HistoryPointsScaleAndCap) {
  SpeedHistory h;
  EXPECT_TRUE(h.points().empty());
  h.append({25000, -10});
  auto p = h.points();
  ASSERT_EQ(p.size(), 2u) << "one rate is drawn twice, across the width";
  EXPECT_EQ(p[0].x, 0);
  EXPECT_EQ(p[1].x, 1);
  EXPECT_DOUBLE_EQ(p[0].down, 0.5) << "the scale never drops below 50,000";
  EXPECT_EQ(p[0].up, 0);
  // Three rates now stand at x 0, 0.5 and 1. The largest value of either direction, 200000, sets
  // the scale for both, so a down rate of 100000 falls from the top to 0.5.
  h.append({100000, 50000});
  h.append({0, 200000});
  p = h.points();
  EXPECT_DOUBLE_EQ(p[1].x, 0.5);
  EXPECT_DOUBLE_EQ(p[2].up, 1) << "the largest rate touches the top";
  EXPECT_DOUBLE_EQ(p[1].down, 0.5);
  // 103 rates have been appended by the end. The cap drops old ones and keeps the newest, whose
  // value is 99.
  for (int i = 0; i < 100; ++i) h.append({i, i});
  EXPECT_EQ(h.rates().size(), SpeedHistory::kMaxRates);
  EXPECT_EQ(h.latest()->down, 99);
  // Sparkline mapping: 0 on y = h − 1, 1 on y = 2; the smoothed line passes through the midpoints.
  SpeedHistory s;
  s.append({0, 0});
  s.append({50000, 50000});
  const auto pts = Sparkline::downPoints(s, 100, 24);
  EXPECT_EQ(pts[0], QPointF(0, 23));
  EXPECT_EQ(pts[1], QPointF(100, 2));
  const QPainterPath path = Sparkline::smooth(pts);
  EXPECT_EQ(path.pointAtPercent(0), QPointF(0, 23));
  EXPECT_EQ(path.currentPosition(), QPointF(100, 2));
  EXPECT_TRUE(Sparkline::smooth({}).isEmpty());
}

TEST(SpeedTest, ReadoutIsBlankButKeepsItsLineWithoutARate) {
  SpeedHistory h;
  EXPECT_FALSE(SpeedReadout::rate(h, true));
  h.append({1000, 1000});
  EXPECT_FALSE(SpeedReadout::rate(h, false)) << "not connected: no rate";
  EXPECT_TRUE(SpeedReadout::rate(h, true));
  // The single space keeps the line's height on screen, while the spoken text is truly empty.
  EXPECT_EQ(SpeedReadout::text(std::nullopt), " ");
  EXPECT_EQ(SpeedReadout::spoken(std::nullopt), "");
  EXPECT_GT(SpeedReadout::height(), 24);
}

// The program's sampler as the views see it: the kit's rates, mirrored at
// each change, under the same start and stop.
TEST(SamplerTest, TheKitsRatesReachTheViewsAndStopEmptiesThem) {
  // Declared before the sampler, as are the counters and the clock, so that they are destroyed
  // after it: its callbacks hold references to them.
  QtExecutor executor;
  uint64_t rx = 1000, tx = 100;
  double now = 10;
  std::vector<std::optional<std::string>> asked;
  SamplerSource s(std::make_unique<kit::SpeedSampler>(
      executor, 0.01,
      [&](const std::optional<std::string>& name) {
        asked.push_back(name);
        return std::optional(kit::TunnelCounters::Snapshot{"utun4", rx, tx});
      },
      [&] { return now; }));
  int changes = 0;
  QObject view;
  s.onChange(&view, [&] { ++changes; });
  EXPECT_FALSE(s.running());
  s.start([] { return std::optional<std::string>("utun4"); });
  EXPECT_TRUE(s.running());
  // A rate is the difference of two readings. The first must be taken at time 10 with 1000 and 100
  // bytes before the counters move; then (3000 − 1000) / 2 = 1000 and (600 − 100) / 2 = 250.
  ASSERT_TRUE(testing::until([&] { return !asked.empty(); }));
  rx += 2000;
  tx += 500;
  now = 12;
  ASSERT_TRUE(testing::until([&] { return s.history().latest().has_value(); }));
  EXPECT_EQ(s.history().latest(), (Speed::Rate{1000, 250})) << "2000 bytes over 2 seconds";
  EXPECT_EQ(asked.front().value_or(""), "utun4");
  EXPECT_GE(changes, 1);
  // Counted from here because the number of changes while running depends on timing; stopping adds
  // exactly one.
  const int before = changes;
  s.stop();
  EXPECT_FALSE(s.running());
  EXPECT_TRUE(s.history().rates().empty()) << "a new connection starts from an empty chart";
  EXPECT_EQ(changes, before + 1);
  // The cancelled loop ends at its next wake-up; let it, so that its frame
  // does not outlive the executor.
  QTest::qWait(100);
}

}  // namespace
}  // namespace tivane::ui
