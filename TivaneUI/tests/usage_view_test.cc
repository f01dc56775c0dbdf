/*
 * Tests the usage page from its arithmetic up to its widgets. The first tests call pure functions
 * for figures, levels, chart points, scales and tip positions, with int64 extremes, NaN and
 * undated days among the inputs. The later ones show real widgets, send them mouse and leave
 * events, and read back the selection, texts or pixels. The chart widgets that depend on the
 * current day get a fixed clock. Tests of animation switch reduce motion off and put it back on at
 * the end, because the setting is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QtTest/QTest>

#include "TivaneKit/l10n.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/motion.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/protection_chart.h"
#include "TivaneUI/usage_view.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

// The two ends of the range are used below to show that sums and differences saturate where plain
// signed arithmetic would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// 2026-03-10 12:00 UTC.
const kit::Date kNow = *kit::parseDay("2026-03-10") + 0.0;

// No expiry and no cycle end are set, which is why texts built from this account end in "Not
// assigned".
kit::Account account(int64_t used, int64_t quota, std::optional<std::string> plan = "monthly") {
  kit::Account a;
  a.usage.usedBytes = used;
  a.subscription.quotaBytes = quota;
  a.subscription.planId = plan;
  return a;
}

// The fraction is used over quota, held to 0..1, and 0 when there is no positive quota. What is
// left is quota minus used, held between 0 and the int64 maximum. For -5 of 100 that gives
// fraction 0 and 105 left; for the int64 minimum of 1 the difference does not fit and becomes the
// maximum.
TEST(UsageFiguresTest, FractionAndRemainingSaturateAtTheEndsOfTheRange) {
  struct Case {
    int64_t used, quota;
    double fraction;
    int64_t left;
  } cases[] = {
      {0, 50'000'000'000, 0, 50'000'000'000},
      {60, 50, 1, 0},         // over the quota: full, nothing left
      {10, 0, 0, 0},          // no allowance
      {kMin, kMax, 0, kMax},  // quota − used past the top saturates
      {kMin, 1, 0, kMax},
      {kMax, kMin, 0, 0},  // past the bottom, then never below 0
      {-5, 100, 0, 105},
  };
  for (const auto& c : cases) {
    const auto f = UsageFigures::of(account(c.used, c.quota));
    EXPECT_DOUBLE_EQ(f.fraction, c.fraction) << c.used << " of " << c.quota;
    EXPECT_EQ(f.left, c.left) << c.used << " of " << c.quota;
  }
}

TEST(UsageFiguresTest, DateLineFollowsThePlan) {
  // Two different dates, so that each row reveals which of them was picked. A trial takes its
  // expiry and falls back to the cycle end; other plans take the cycle end and ignore the expiry.
  const auto ends = kit::parseDay("2026-04-01"), cycle = kit::parseDay("2026-05-01");
  struct Case {
    std::optional<std::string> plan;
    std::optional<kit::Date> expires, cycleEnd;
    std::string prefix;
    std::optional<kit::Date> shown;
  } cases[] = {
      {"trial", ends, cycle, "Ends ", ends},
      {"trial", std::nullopt, cycle, "Ends ", cycle},
      {"monthly", ends, cycle, "Resets ", cycle},
      {std::nullopt, ends, cycle, "Resets ", cycle},  // no plan id is no trial
      {"monthly", std::nullopt, std::nullopt, "Resets ", std::nullopt},
      {"trial", std::nullopt, std::nullopt, "Ends ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = account(0, 1);
    a.subscription.planId = c.plan;
    a.subscription.expiresAt = c.expires;
    a.subscription.cycleEnd = c.cycleEnd;
    const auto f = UsageFigures::of(a);
    // Built with the same formatter and locale as the page, so the check is on the prefix and the
    // chosen date. The last check below spells out the text for a missing date.
    EXPECT_EQ(f.dateLine, c.prefix + kit::Formatting::date(c.shown, kit::L10n::locale()))
        << c.plan.value_or("-");
  }
  EXPECT_EQ(UsageFigures::of(account(0, 1)).dateLine, "Resets Not assigned");
}

// The level changes at exactly 0.75 and 0.9. Percentages are cut, not rounded, so 0.749 reads 74%
// and stays normal, but anything above 0 reads at least 1%, so 0.004 is not shown as unused. NaN
// counts as 0 and infinity as full.
TEST(UsageRingTest, LevelsAndPercentagesAtTheirBoundaries) {
  struct Case {
    double f;
    AllowanceLevel level;
    const char* text;
  } cases[] = {
      {0, AllowanceLevel::normal, "0%"},
      {0.004, AllowanceLevel::normal, "1%"},
      {0.0099, AllowanceLevel::normal, "1%"},
      {0.749, AllowanceLevel::normal, "74%"},
      {0.75, AllowanceLevel::high, "75%"},
      {0.9, AllowanceLevel::critical, "90%"},
      {1.3, AllowanceLevel::critical, "100%"},
      {-0.2, AllowanceLevel::normal, "0%"},
      {std::nan(""), AllowanceLevel::normal, "0%"},
      {std::numeric_limits<double>::infinity(), AllowanceLevel::critical, "100%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsageRing::level(c.f), c.level) << c.f;
    EXPECT_EQ(UsageRing::percentText(c.f), c.text) << c.f;
  }
}

TEST(UsageRingTest, ArcColourFollowsTheLevelAndStartsAtTwelve) {
  // Palette colours depend on the appearance, so it is fixed for the comparison and handed back to
  // the system at the end.
  Appearance::apply(AppearanceChoice::light);
  // Probe just right of twelve o'clock on the stroke's centre line, and at
  // nine o'clock, which only a ring past three quarters reaches.
  auto probe = [](double f, QPointF at) {
    const QImage img = testing::render(
        120, 120, [&](QPainter& p) { UsageRing::paint(p, QRectF(0, 0, 120, 120), f, f); });
    return img.pixelColor(at.toPoint());
  };
  // The ring is centred on (60, 60) and runs clockwise from the top. A fraction of 0.8 covers 288
  // degrees and so passes nine o'clock at 270, while 0.5 ends at 180.
  const QPointF twelve(64, 10), nine(10, 60);
  EXPECT_LT(testing::distance(probe(0.8, twelve), Palette::warningDot().q()), 12);
  EXPECT_LT(testing::distance(probe(0.95, twelve), Palette::dangerDot().q()), 12);
  // The tolerance is wider than for the plain colours because the gradient changes along the arc
  // and the probe is not exactly at its start.
  EXPECT_LT(testing::distance(probe(0.5, twelve), Palette::gradientStart().q()), 40);
  EXPECT_LT(testing::distance(probe(0.5, nine), Palette::gaugeTrack().q()), 12)
      << "half a ring stops at six";
  EXPECT_LT(testing::distance(probe(0.8, nine), Palette::warningDot().q()), 12);
  // An empty ring must leave the track bare even at the starting point.
  EXPECT_LT(testing::distance(probe(0, twelve), Palette::gaugeTrack().q()), 12);
  Appearance::apply(AppearanceChoice::system);
}

// The date is stored as given, without a check, so tests can pass text that is not a date.
kit::DailyUsage dayOf(const std::string& date, int64_t down, int64_t up) {
  kit::DailyUsage d;
  d.date = date;
  d.downloadBytes = down;
  d.uploadBytes = up;
  return d;
}

// Builds n consecutive days, oldest first, ending on lastDay, each with 1 GB down and nothing up.
// For example, days(7) runs from 2026-03-04 to 2026-03-10.
kit::Usage days(int n, const std::string& lastDay = "2026-03-10") {
  kit::Usage u;
  const kit::Date last = *kit::parseDay(lastDay);
  for (int i = n - 1; i >= 0; --i)
    u.daily.push_back(dayOf(kit::formatDay(last + -86400.0 * i), 1'000'000'000, 0));
  return u;
}

TEST(UsageChartModelTest, RangeStepAndPoints) {
  const auto m20 = UsageChartModel::make(days(20), 14, kNow);
  ASSERT_EQ(m20.recent.size(), 14u);
  // Of the 20 days the last 14 are kept: 13 days before 10 March is 25 February.
  EXPECT_EQ(m20.recent.front().date, "2026-02-25");
  EXPECT_EQ(m20.axisStep(), 2);
  // Seven days still get a label each; from the eighth on, every other day is labelled.
  EXPECT_EQ(UsageChartModel::make(days(7), 14, kNow).axisStep(), 1);
  EXPECT_EQ(UsageChartModel::make(days(8), 14, kNow).axisStep(), 2);

  kit::Usage u;
  u.daily = {dayOf("2026-03-09", 1'500'000'000, 500'000'000), dayOf("not a day", 1, 1),
             dayOf("2026-03-10", 0, 0)};
  const auto m = UsageChartModel::make(u, 14, kNow);
  EXPECT_EQ(m.recent.size(), 3u) << "a bad date still counts in the range";
  // Two points for each dated day, download then upload, and none for the bad date. Index 2 is
  // therefore the download of 10 March, present although its count is 0.
  ASSERT_EQ(m.points.size(), 4u);
  EXPECT_EQ(m.points[0].id, "2026-03-09d");
  EXPECT_DOUBLE_EQ(m.points[0].gigabytes, 1.5);
  EXPECT_EQ(m.points[1].id, "2026-03-09u");
  EXPECT_FALSE(m.points[0].today);
  EXPECT_TRUE(m.points[2].today);
  // The first argument is the hovered day, the second the pinned one. The result points into
  // m.recent, so it is compared by address and is valid only while m lives.
  EXPECT_EQ(m.selected("not a day", std::nullopt), &m.recent[1])
      << "selectable by key, though it draws nothing";
  EXPECT_EQ(m.selected(std::nullopt, "2026-03-09"), &m.recent[0]);
  EXPECT_EQ(m.selected("2026-03-10", "2026-03-09"), &m.recent[2]) << "hover wins over the pin";
  // A hovered day that is not in the range selects nothing; it does not fall back to the pin.
  EXPECT_EQ(m.selected("1999-01-01", "2026-03-09"), nullptr);
}

TEST(UsageChartModelTest, AxisLabelsAndScaleClampHugeCounts) {
  EXPECT_EQ(UsageChartModel::axisLabel(0), "0");
  EXPECT_EQ(UsageChartModel::axisLabel(2),
            kit::Formatting::bytes(2'000'000'000, kit::L10n::locale()));
  // Axis values are in gigabytes, and 1e30 of them is far more bytes than an int64 can hold, so
  // the label is that of the largest count.
  EXPECT_EQ(UsageChartModel::axisLabel(1e30), kit::Formatting::bytes(kMax, kit::L10n::locale()));
  EXPECT_EQ(UsageChartModel::axisLabel(-1e30), kit::Formatting::bytes(kMin, kit::L10n::locale()));
  EXPECT_EQ(clampToInt64(std::nan("")), 0);
  // The literal has no exact double and becomes 2^63, one more than the maximum. A plain cast of
  // that value would be undefined.
  EXPECT_EQ(clampToInt64(9223372036854775807.0), kMax) << "2^63 does not fit";

  kit::Usage u;
  u.daily = {dayOf("2026-03-10", kMax, kMax)};
  const auto m = UsageChartModel::make(u, 14, kNow);
  EXPECT_TRUE(std::isfinite(m.topGigabytes()));
  // Download and upload are stacked, so the scale has to hold their sum. Adding them as int64
  // would saturate or overflow; the top is expected to reach the full sum in floating point.
  EXPECT_GE(m.topGigabytes(), 2 * static_cast<double>(kMax) / 1e9);
  EXPECT_EQ(u.daily[0].totalBytes(), kMax) << "the tip's total saturates";
  EXPECT_EQ(UsageChartModel::make(days(3), 14, kNow).topGigabytes(), 1);
  kit::Usage half;
  half.daily = {dayOf("2026-03-10", 1'500'000'000, 500'000'000)};
  // 1.5 GB down and 0.5 GB up make a stack of 2 GB.
  EXPECT_EQ(UsageChartModel::make(half, 14, kNow).topGigabytes(), 2);
}

// The tip's centre lies 106 to the right or left of the day and is then kept at least 88 from both
// edges. At 10 of 200 it would be 116 and is pulled back to 112; at 150 of 200 it would be 44 and
// is pushed up to 88.
TEST(UsageChartModelTest, TipStaysBesideTheDayAndInsideTheChart) {
  struct Case {
    double x0, width, centre;
  } cases[] = {
      {100, 600, 206},                   // left half: to the right
      {400, 600, 294},                   // right half: to the left
      {590, 600, 484}, {300, 600, 194},  // the middle counts as the right half
      {10, 200, 112},                    // would pass the right edge: pulled back to width − 88
      {150, 200, 88},                    // would pass the left edge
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(UsageChartModel::tipCentreX(c.x0, c.width), c.centre) << c.x0;
}

TEST(UsageChartViewTest, HoverDimsOthersAndClicksPinAndRelease) {
  UsageChartView v;
  // Fixes today at the last day of the test data, so the outcome does not depend on the date of
  // the run.
  v.now = [] { return kNow; };
  v.resize(700, 2 * 18 + 24 + 14 + 234);
  v.setUsage(days(7));
  v.show();
  const QRectF plot = v.plotRect();
  // dayCentreX() returns an optional that is dereferenced unchecked, so d must be one of the days
  // shown.
  const auto x = [&](const char* d) { return static_cast<int>(*v.dayCentreX(d)); };
  const int y = static_cast<int>(plot.center().y());

  QTest::mouseMove(&v, QPoint(x("2026-03-05"), y));
  EXPECT_EQ(v.hovered().value(), "2026-03-05");
  ASSERT_NE(v.selected(), nullptr);
  EXPECT_EQ(v.selected()->date, "2026-03-05");

  QTest::mouseClick(&v, Qt::LeftButton, {}, QPoint(x("2026-03-08"), y));
  EXPECT_EQ(v.pinned().value(), "2026-03-08");
  // The leave event is sent by hand so that the hover ends without moving the real pointer. Until
  // then the hovered day would hide the pinned one.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&v, &leave);
  EXPECT_EQ(v.hovered().value(), std::nullopt);
  EXPECT_EQ(v.selected()->date, "2026-03-08") << "the pinned day returns once the pointer leaves";

  QTest::mouseClick(&v, Qt::LeftButton, {}, QPoint(x("2026-03-08"), y));
  EXPECT_EQ(v.pinned().value(), std::nullopt) << "a second click unpins";
  // Pins another day first, so that the click outside the plot has something to release.
  QTest::mouseClick(&v, Qt::LeftButton, {}, QPoint(x("2026-03-06"), y));
  QTest::mouseClick(&v, Qt::LeftButton, {}, QPoint(static_cast<int>(plot.left()) - 20, y));
  EXPECT_EQ(v.pinned().value(), std::nullopt) << "a click off every day unpins";

  // A dimmed bar is drawn at 0.35 of its colour over the card.
  QEvent leave2(QEvent::Leave);
  QApplication::sendEvent(&v, &leave2);
  const QImage plain = testing::grab(v);
  // Set directly and not by a click, which would bring the pointer back over the chart and add a
  // hover to the picture.
  v.pinned().set("2026-03-10");
  const QImage dimmed = testing::grab(v);
  // Ten pixels above the bottom of the plot lies inside the bars, which are all 1 GB high here.
  const QPoint bar(x("2026-03-05"), static_cast<int>(plot.bottom()) - 10);
  const QPoint today(x("2026-03-10"), static_cast<int>(plot.bottom()) - 10);
  EXPECT_GT(testing::distance(plain.pixelColor(bar), dimmed.pixelColor(bar)), 40);
  EXPECT_LT(testing::distance(plain.pixelColor(today), dimmed.pixelColor(today)), 3);
}

// New data grows from the bars shown; the same data again does not start
// over; a day new to the chart grows from nothing; reduce motion jumps.
TEST(UsageChartViewTest, BarsGrowFromWhatTheyShowToNewData) {
  Appearance::overrideReduceMotion(false);
  UsageChartView v;
  v.now = [] { return kNow; };
  v.resize(700, 2 * 18 + 24 + 14 + 234);
  v.show();
  v.setUsage(days(2));
  // The length of the count animation plus 150 ms of slack, so that bars have reached their exact
  // values after this wait.
  const int settle = static_cast<int>(Motion::count().duration * 1000) + 150;
  QTest::qWait(settle);
  const auto down = [&](const std::string& date) {
    // Looks for the day's download point by its id, the date followed by "d". The -1 after the
    // loop is a value that no bar shows.
    for (const auto& pt : v.content().points)
      if (pt.id == date + "d") return v.shownGigabytes(pt);
    return -1.0;
  };
  ASSERT_DOUBLE_EQ(down("2026-03-10"), 1);
  // Compared with the two days on screen, 8 March is new, 9 March stays as it was and 10 March
  // goes from 1 to 3 GB.
  kit::Usage more = days(3);
  more.daily.back().downloadBytes = 3'000'000'000;
  v.setUsage(more);
  EXPECT_LT(down("2026-03-10"), 1.5) << "on its way from 1 GB";
  EXPECT_LT(down("2026-03-08"), 0.5) << "a new day grows from nothing";
  QTest::qWait(settle / 2);
  v.setUsage(more);  // the model publishes again: nothing restarts
  // Read right after the repeated setUsage(). Had the growth begun again from 1 GB, this would
  // still be below 1.5.
  const double midway = down("2026-03-10");
  EXPECT_GT(midway, 1.5);
  QTest::qWait(settle);
  EXPECT_DOUBLE_EQ(down("2026-03-10"), 3);
  EXPECT_DOUBLE_EQ(down("2026-03-08"), 1);
  Appearance::overrideReduceMotion(true);
  v.setUsage(days(3));
  EXPECT_DOUBLE_EQ(down("2026-03-10"), 1) << "at once";
}

TEST(UsageChartViewTest, EmptyAndUndatedListsShowTheEmptyText) {
  // An empty list and a list with nothing but an undated day both end up without points, and so
  // without a day to hit under the pointer.
  for (const auto& daily :
       {std::vector<kit::DailyUsage>{}, std::vector<kit::DailyUsage>{dayOf("garbage", 1, 1)}}) {
    kit::Usage u;
    u.daily = daily;
    const auto m = UsageChartModel::make(u, 14, kNow);
    EXPECT_TRUE(m.points.empty());
    UsageChartView v;
    v.resize(500, 320);
    v.setUsage(u);
    EXPECT_FALSE(v.dayAt(v.plotRect().center().x()).has_value());
    (void)testing::grab(v);  // paints the empty state
  }
}

// Holds what the page reads and counts what it asks for. Refreshing changes nothing by itself; a
// test sets the fields and then calls publish() to let the page know.
class FakeUsageModel : public UsageModel {
 public:
  std::optional<kit::Account> a;
  std::optional<std::string> unavailable;
  std::vector<kit::BlockedDay> blocked;
  int protectionRefreshes = 0, refreshes = 0;
  const std::optional<kit::Account>& account() const override { return a; }
  const std::optional<std::string>& accountUnavailable() const override { return unavailable; }
  const std::vector<kit::BlockedDay>& protection() const override { return blocked; }
  void refreshProtection() override { ++protectionRefreshes; }
  void refresh() override { ++refreshes; }
  void publish() { changed(); }
};

TEST(UsageViewTest, AccountStatesAndRefreshWhileOnScreen) {
  FakeUsageModel m;
  UsageView page(m);
  page.resize(900, 900);
  EXPECT_FALSE(page.showsAccount());
  page.show();
  EXPECT_EQ(m.protectionRefreshes, 1) << "at once when the page comes on screen";

  m.unavailable = "The service took too long to answer. Try again.";
  m.publish();
  // Found by its object name, so the button keeps working here if its text changes.
  auto* retry = page.findChild<QPushButton*>("tryAgain");
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isVisible());
  QTest::mouseClick(retry, Qt::LeftButton);
  EXPECT_EQ(m.refreshes, 1);

  // The unavailable message is still set, so this also shows that an account takes precedence over
  // it and hides the button.
  m.a = account(0, 50'000'000'000);
  m.publish();
  EXPECT_TRUE(page.showsAccount());
  EXPECT_FALSE(retry->isVisible());
  EXPECT_EQ(page.header().usedText(), kit::Formatting::bytes(0, kit::L10n::locale()));
  EXPECT_EQ(page.header().percentText(), "0%");
  EXPECT_EQ(page.header().remainingText(),
            kit::Formatting::bytes(50'000'000'000, kit::L10n::locale()) +
                " left \u00B7 Resets Not assigned");

  // The subtraction overflows and saturates. The text is read right after publish(), which needs
  // reduce motion to be on; with motion allowed a change counts up, as the next test shows.
  m.a = account(kMin, kMax);
  m.publish();
  // Compares just the amount in front of " left", leaving the date part out.
  EXPECT_EQ(page.header().remainingText().substr(0, page.header().remainingText().find(" left")),
            kit::Formatting::bytes(kMax, kit::L10n::locale()));

  page.hide();
  page.show();
  EXPECT_EQ(m.protectionRefreshes, 2) << "coming back refreshes again at once";
  m.a.reset();
  m.publish();
  EXPECT_FALSE(page.showsAccount());
}

// With motion on, an account that arrives shows its own figures: never the
// remaining amount counting up from 0 beside a used amount already final.
TEST(UsageViewTest, ArrivingAccountShowsItsFiguresAndLaterChangesCount) {
  // Counting happens only with motion allowed, and this test is about when it must and must not
  // happen.
  Appearance::overrideReduceMotion(false);
  FakeUsageModel m;
  UsageView page(m);
  page.resize(900, 900);
  page.show();
  const auto left = [](int64_t bytes) {
    return kit::Formatting::bytes(bytes, kit::L10n::locale()) + " left \u00B7 Resets Not assigned";
  };
  m.a = account(0, 1'000'000'000);
  m.publish();
  EXPECT_EQ(page.header().remainingText(), left(1'000'000'000));
  EXPECT_EQ(page.header().usedText(), kit::Formatting::bytes(0, kit::L10n::locale()));

  // Traffic while shown: the figures count to the new values.
  m.a = account(400'000'000, 1'000'000'000);
  m.publish();
  EXPECT_NE(page.header().remainingText(), left(600'000'000)) << "a change counts";
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return page.header().remainingText() == left(600'000'000); }, 3000));

  // Signed out and in again: the new account's figures at once.
  m.a.reset();
  m.publish();
  m.a = account(0, 2'000'000'000);
  m.publish();
  EXPECT_EQ(page.header().remainingText(), left(2'000'000'000));
  Appearance::overrideReduceMotion(true);
}

// The top is the smallest 1, 2 or 5 times a power of ten that is not below the maximum, and never
// under 10. So 21 gives 50 and 1001 gives 2000. Negative input is treated like an empty week.
TEST(ProtectionChartTest, ScaleTopAtItsBoundariesAndPastTheRange) {
  struct Case {
    int64_t maximum, top;
  } cases[] = {
      {0, 10},
      {10, 10},
      {11, 20},
      {20, 20},
      {21, 50},
      {50, 50},
      {51, 100},
      {100, 100},
      {101, 200},
      {1000, 1000},
      {1001, 2000},
      {1'000'000'000'000'000'000, 1'000'000'000'000'000'000},
      {1'000'000'000'000'000'001, 2'000'000'000'000'000'000},
      {5'000'000'000'000'000'000, 5'000'000'000'000'000'000},
      // p × 10 would be 10^19: the top saturates instead.
      {5'000'000'000'000'000'001, kMax},
      {kMax, kMax},
      {-7, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(ProtectionChart::scaleTop(c.maximum), c.top) << c.maximum;
}

TEST(ProtectionChartTest, DaySumsSaturateAndSegmentsKeepTheMinimum) {
  EXPECT_EQ(ProtectionChart::daySum({"d", kMax, kMax, 1}), kMax);
  EXPECT_EQ(ProtectionChart::daySum({"d", 999, 1, 0}), 1000);
  // Each count is raised to 0 before adding, so a negative one cannot eat into the others: 0 + 3 +
  // 0.
  EXPECT_EQ(ProtectionChart::daySum({"d", -5, 3, kMin}), 3) << "negative counts are 0";

  const std::vector<Protection::Day> week = {{"2026-03-09", 0, 0, 0}, {"2026-03-10", 999, 1, 0}};
  const auto s = ProtectionChart::segments(week, 1000, "2026-03-10");
  // Three segments for each day in the order of the counts, zero or not. Indexes 3 to 5 belong to
  // 10 March.
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[3].id, "2026-03-10a");
  EXPECT_EQ(s[3].shown, 999);
  EXPECT_EQ(s[4].id, "2026-03-10t");
  // One tracker out of 1000 would be too thin to see, so it is lifted to the minimum. A count of
  // 0, checked next, stays 0.
  EXPECT_DOUBLE_EQ(s[4].shown, 30) << "3% of the top";
  EXPECT_EQ(s[5].shown, 0);
  EXPECT_TRUE(s[5].today);
  EXPECT_FALSE(s[0].today);
  // With the lifted segment the stack is 999 + 30 = 1029, more than the top of 1000, so the domain
  // has to leave room above the top.
  EXPECT_LE(s[3].shown + s[4].shown + s[5].shown, ProtectionChart::domain * 1000);

  // A saturated week still draws inside the domain.
  const auto huge = ProtectionChart::segments({{"d", kMax, kMax, kMax}}, kMax, "d");
  for (const auto& seg : huge) EXPECT_TRUE(std::isfinite(seg.shown));
  EXPECT_EQ(ProtectionChart::topLabel(1000), kit::Formatting::number(1000, 0, kit::L10n::locale()));
}

// The centre is 191 to the right of a day in the left half, otherwise 191 to the left, and 165
// from the edges. At 10 of 300 it would be 201, but the right edge allows 135.
TEST(ProtectionChartTest, TipPlacement) {
  struct Case {
    double x, width, centre;
  } cases[] = {{50, 800, 241}, {500, 800, 309}, {780, 800, 589}, {10, 300, 135}, {400, 800, 209}};
  // Too narrow for the tip: the right edge's rule comes last.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(ProtectionChart::tipCentreX(c.x, c.width), c.centre) << c.x;
}

TEST(ProtectionChartViewTest, SegmentsGrowToAChangedWeekUnlessMotionIsReduced) {
  Appearance::overrideReduceMotion(false);
  ProtectionChartView v;
  v.now = [] { return kNow; };
  v.resize(800, v.heightForWidth(800));
  v.show();
  const auto adsToday = [&] {
    // The values used below, 100, 500 and 40, are all above 3% of this 1000, so the minimum size
    // does not enter into them.
    for (const auto& s : ProtectionChart::segments(v.week(), 1000, "2026-03-10"))
      if (s.date == "2026-03-10" && s.kind == ProtectionChart::Kind::ads) return v.shownValue(s);
    return -1.0;
  };
  const int settle = static_cast<int>(Motion::count().duration * 1000) + 150;
  v.setTotals({{"2026-03-10", 100, 0, 0}});
  QTest::qWait(settle);
  ASSERT_DOUBLE_EQ(adsToday(), 100);
  v.setTotals({{"2026-03-10", 500, 0, 0}});
  // Less than half of the way from 100 to 500 right after the change.
  EXPECT_LT(adsToday(), 300) << "on its way";
  QTest::qWait(settle);
  EXPECT_DOUBLE_EQ(adsToday(), 500);
  Appearance::overrideReduceMotion(true);
  v.setTotals({{"2026-03-10", 40, 0, 0}});
  EXPECT_DOUBLE_EQ(adsToday(), 40) << "at once";
}

TEST(ProtectionChartViewTest, WeekChipsSelectionAndSaturatedTotals) {
  ProtectionChartView v;
  v.now = [] { return kNow; };
  v.resize(800, v.heightForWidth(800));
  v.show();
  // Without totals the chips are still there, with 0 taking the plural.
  EXPECT_EQ(v.chipTexts(), (std::vector<std::string>{"0 ads", "0 trackers", "0 malicious sites"}));

  // The records are not in date order. The week runs from 4 to 10 March, so the ads are 1 + 2, and
  // a count of 1 takes the singular.
  v.setTotals({{"2026-03-10", 1, 1, 1}, {"2026-03-04", 2, 0, 0}, {"2026-03-03", 50, 50, 50}});
  EXPECT_EQ(v.chipTexts(), (std::vector<std::string>{"3 ads", "1 tracker", "1 malicious site"}))
      << "today's record and one from six days ago; the one from seven days ago is outside the "
         "week";
  // Every chip is filled with the chip colour (a brush left over from a dot
  // once filled the later ones with it).
  {
    const QImage img = testing::grab(v);
    for (const QRectF& chip : v.chipRects()) {
      // A quarter of the width right of the centre and 4 pixels below the top, to land on the fill
      // and not on the dot or the text.
      const QPoint in(static_cast<int>(chip.center().x() + chip.width() / 4),
                      static_cast<int>(chip.top() + 4));
      EXPECT_LT(testing::distance(img.pixelColor(in), Palette::card2().q()), 8) << chip.left();
    }
  }
  // Each day fits on its own, but the two together do not, so the sum over the week has to
  // saturate too.
  v.setTotals({{"2026-03-10", kMax, 1, 0}, {"2026-03-09", kMax, 0, 0}});
  EXPECT_EQ(v.chipTexts()[0], kit::Formatting::adsCount(kMax));

  const int y = static_cast<int>(v.plotRect().center().y());
  const int x9 = static_cast<int>(*v.dayCentreX("2026-03-09"));
  QTest::mouseClick(&v, Qt::LeftButton, {}, QPoint(x9, y));
  EXPECT_EQ(v.pinned().value(), "2026-03-09");
  // Moving to another day shows that hover wins over the pin here as well.
  QTest::mouseMove(&v, QPoint(static_cast<int>(*v.dayCentreX("2026-03-05")), y));
  EXPECT_EQ(v.selected()->date, "2026-03-05");
  QTest::mouseClick(&v, Qt::LeftButton, {}, QPoint(5, y));
  EXPECT_EQ(v.pinned().value(), std::nullopt);
  // A click can only pin a day that is shown, so the pin is set directly. The leave event then
  // clears any hover that would be selected first.
  v.pinned().set("2026-01-01");
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&v, &leave);
  EXPECT_FALSE(v.selected().has_value()) << "a pin outside the week selects nothing";
  (void)testing::grab(v);
}

}  // namespace
}  // namespace tivane::ui
