/*
 * Checks the connect page at two levels: its layout arithmetic with plain numbers, and the
 * assembled view as laid out, painted and driven by a model. The fixture tests write to the fake
 * model's state, then call publish() so that an existing ConnectionView takes up the change; state
 * written before the view is built needs no announcement. Results are read back from widget
 * geometry, grabbed pixels, the map scene and the fake's call counts. Appearance and language are
 * set through static calls that outlive a view, so the fixture puts both back after a test.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include "TivaneKit/l10n.h"
#include "TivaneUI/connect_map_view.h"
#include "TivaneUI/connect_page.h"
#include "TivaneUI/connection_view.h"
#include "TivaneUI/figures_strip.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/location_list.h"
#include "TivaneUI/palette.h"
#include "TivaneUI/status_column.h"
#include "testutil/fake_model.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

using kit::ConnectionPhase;
using kit::Latency;
using testing::accountWith;
using testing::FakeModel;
using testing::FakeSampler;
using testing::location;

TEST(ConnectPageStackTest, PlacementAtCommonWidths) {
  struct Case {
    // The table holds expected widths. At 1220 the panel spans 876 to 1196; the strip starts at 28
    // and ends 24 before the panel, at 852, which gives 824.
    double width, column, panel, strip;
  } cases[] = {
      {800, 250, 290, 434},   {1000, 288.64, 320, 604}, {1220, 380, 320, 824},
      {1600, 380, 320, 1204}, {500, 140, 260, 164},     {300, 0, 260, 0},
  };
  for (const auto& c : cases) {
    const QRectF b(0, 0, c.width, 720);
    // The callbacks give heights for the column, the strip and the list, in that order. The list's
    // 2000 exceeds any room the page has, so the panel's height limit is what gets tested.
    const PagePlacement p = ConnectPageStack::place(
        b, [](double) { return 300.0; }, [](double) { return 80.0; },
        [](double) { return 2000.0; });
    EXPECT_NEAR(p.column.width(), c.column, 1e-9) << c.width;
    EXPECT_EQ(p.column.topLeft(), QPointF(28, 28));
    EXPECT_NEAR(p.panel.width(), c.panel, 1e-9) << c.width;
    EXPECT_EQ(p.panel.top(), 24);
    EXPECT_EQ(p.panel.right(), c.width - 24);
    EXPECT_EQ(p.panel.height(), 720 - 48) << "a tall list is held to the page less 48";
    EXPECT_NEAR(p.strip.width(), c.strip, 1e-9) << c.width;
    EXPECT_EQ(p.strip.bottom(), 720 - 28) << "on the bottom margin";
    // At 300 the panel's left edge is 16, so a strip ending 24 before it would have a negative
    // width. It is held to 0, and the gap no longer applies.
    if (c.strip > 0) {
      EXPECT_NEAR(p.panel.left() - p.strip.right(), 24, 1e-9);
    }
  }
  // A column taller than the room above the strip pushes the strip below it.
  const PagePlacement tall = ConnectPageStack::place(
      QRectF(0, 0, 1220, 720), [](double) { return 640.0; }, [](double) { return 80.0; },
      [](double) { return 100.0; });
  // Resting on the bottom margin, the strip would start at 720 - 28 - 80 = 612, but the column
  // reaches 668. Keeping the 16 gap wins over staying above the margin, so the strip starts at
  // 684.
  EXPECT_EQ(tall.strip.top(), 28 + 640 + 16);
  EXPECT_EQ(tall.panel.height(), 100) << "a short list keeps its height";
  EXPECT_EQ(ConnectPageStack::sizeThatFits(std::nullopt, std::nullopt), QSizeF(1000, 660));
}

TEST(ConnectPageStackTest, MapLayoutFromFramesOrFromThePageAlone) {
  // With no frames measured, the edges come from the placement rules: the column ends at 408 and
  // the panel starts at 876, so the focus lies midway at 642.
  const kit::MapLayout fallback =
      pageMapLayout(std::nullopt, std::nullopt, std::nullopt, QSizeF(1220, 720));
  EXPECT_DOUBLE_EQ(fallback.quietEdge, 28 + 380);
  EXPECT_DOUBLE_EQ(fallback.focusX, (408 + (1220 - 24 - 320)) / 2.0);
  EXPECT_DOUBLE_EQ(fallback.focusY, 0.42 * 720);
  // The size passed last differs from the page frame on purpose: focusY must use the frame's 720,
  // giving 20 + 302.4, and not the 800.
  const kit::MapLayout pageOnly = pageMapLayout(QRectF(10, 20, 1220, 720), QRectF(38, 48, 380, 200),
                                                std::nullopt, QSizeF(1300, 800));
  EXPECT_DOUBLE_EQ(pageOnly.quietEdge, 10 + 408) << "measured from the page's origin";
  EXPECT_DOUBLE_EQ(pageOnly.focusY, 20 + 0.42 * 720);
  // With all three frames known, the measured edges replace the computed ones: the column ends at
  // 28 + 300 and the panel starts at 656, so the focus is 492.
  const kit::MapLayout frames = pageMapLayout(QRectF(0, 0, 1000, 700), QRectF(28, 28, 300, 200),
                                              QRectF(656, 24, 320, 400), QSizeF(1000, 700));
  EXPECT_DOUBLE_EQ(frames.quietEdge, 328);
  EXPECT_DOUBLE_EQ(frames.focusX, (328 + 656) / 2.0);
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::L10n::setChosenLanguage(std::string("en"));
    m.s.account = accountWith({location("de", "Frankfurt", "DE", true, true, 50.1, 8.7),
                               location("jp", "Tokyo", "JP", true, true, 35.7, 139.7)});
    // The chosen location, the network's own position and the second location lie far apart, so a
    // camera assertion can tell which one the map followed.
    m.s.selectedLocationId = "de";
    m.s.locationChosen = true;
    m.s.network = kit::NetworkInfo{"198.51.100.7", "ID", -6.2, 106.8};
  }
  void TearDown() override {
    Appearance::apply(AppearanceChoice::system);
    kit::L10n::setChosenLanguage(std::nullopt);
  }
  // Views keep using the model and sampler they are given. As fixture members these outlive the
  // views, which are locals of the test bodies.
  FakeModel m;
  FakeSampler sampler;
};

TEST_F(PageTest, PanesNeverOverlapAndFollowTheAppearanceAtEveryWidth) {
  for (int width : {800, 1000, 1220, 1600}) {
    for (AppearanceChoice choice : {AppearanceChoice::dark, AppearanceChoice::light}) {
      Appearance::apply(choice);
      ConnectionView view(m, sampler, nullptr);
      view.resize(width, 720);
      ConnectPage& page = view.page();
      // QRect counts whole pixels and its bottom() is top + height - 1, so a panel that fills its
      // room from 24 with height 672 reports 695, within the limit of 696.
      const QRect col = page.column().geometry(), strip = page.strip().geometry(),
                  panel = page.panel().geometry();
      EXPECT_FALSE(col.intersects(panel)) << width;
      EXPECT_FALSE(strip.intersects(panel)) << width;
      EXPECT_FALSE(col.intersects(strip)) << width;
      EXPECT_LE(panel.bottom(), 720 - 24) << width;
      const QImage img = view.grab().toImage();
      // A point on the panel's glass away from text: the glass's own colour over the backdrop.
      const QColor glass = img.pixelColor(panel.right() - 4, panel.bottom() - 4);
      const Scheme s = choice == AppearanceChoice::dark ? Scheme::dark : Scheme::light;
      if (s == Scheme::dark) {
        EXPECT_LT(glass.lightness(), 60) << width;
      } else {
        EXPECT_GT(glass.lightness(), 200) << width;
      }
      // This point lies inside the page's outer margins, where no pane reaches, so it shows the
      // backdrop alone.
      const QColor sky = img.pixelColor(2, 2);
      if (s == Scheme::dark) {
        EXPECT_LT(sky.lightness(), 60) << "the sky at the top";
      } else {
        EXPECT_GT(sky.lightness(), 200) << "the sky at the top";
      }
    }
  }
}

TEST_F(PageTest, AppearanceSwitchesWithoutRebuildingTheView) {
  Appearance::apply(AppearanceChoice::light);
  ConnectionView view(m, sampler, nullptr);
  view.resize(1220, 720);
  const QRect panel = view.page().panel().geometry();
  // The probe is computed once and reused for every grab, so the colours compared come from the
  // same spot and differ through the appearance alone.
  const QPoint probe(panel.right() - 4, panel.bottom() - 4);
  const QColor before = view.grab().toImage().pixelColor(probe);
  Appearance::apply(AppearanceChoice::dark);
  const QColor after = view.grab().toImage().pixelColor(probe);
  EXPECT_GT(before.lightness(), 200);
  EXPECT_LT(after.lightness(), 60) << "the same widgets, painted in the other pair";
  Appearance::apply(AppearanceChoice::system);
  // The desktop's scheme counts only while the choice is system, hence the order of these two
  // calls.
  Appearance::setSystemScheme(Scheme::dark);
  EXPECT_LT(view.grab().toImage().pixelColor(probe).lightness(), 60)
      << "System follows the desktop";
  // TearDown restores the choice but not this scheme, so the test clears it itself; otherwise
  // later tests would run with a dark desktop.
  Appearance::setSystemScheme(std::nullopt);
}

TEST_F(PageTest, TheMapSceneFollowsThePhase) {
  ConnectionView view(m, sampler, nullptr);
  view.resize(1220, 720);
  EXPECT_FALSE(view.page().map().scene().protected_);
  EXPECT_EQ(view.page().map().scene().camera, (kit::MapPoint{-6.2, 106.8}))
      << "the own spot while unprotected";
  m.s.connection.phase = ConnectionPhase::connected;
  // The connection names "jp" while the selection stays "de", so the camera must follow the place
  // connected to, not the one selected.
  m.s.connection.locationId = "jp";
  m.publish();
  EXPECT_TRUE(view.page().map().scene().protected_);
  EXPECT_EQ(view.page().map().scene().camera, (kit::MapPoint{35.7, 139.7}));
  // QRect::right() is the last pixel inside, one less than left + width; adding 1 gives the edge
  // that the layout measures, 408 rather than 407.
  EXPECT_DOUBLE_EQ(view.page().map().layout().quietEdge,
                   view.page().column().geometry().right() + 1);
}

TEST_F(PageTest, ConnectionViewChoosesBetweenPageAndPendingAndCountsItsViews) {
  m.s.account.reset();
  ConnectionView view(m, sampler, nullptr);
  view.resize(1000, 700);
  EXPECT_TRUE(view.showsPage()) << "still loading without an error: the page at once";
  m.s.accountUnavailable = "Can't reach the Tivane account service.";
  m.publish();
  EXPECT_FALSE(view.showsPage());
  // The view has not been shown yet, so isVisible() would be false for every child. isHidden()
  // tells whether the button itself was hidden.
  EXPECT_FALSE(view.pending().retryButton().isHidden());
  view.pending().retryButton().click();
  EXPECT_EQ(m.calls["refresh"], 1);
  m.s.isRefreshing = true;
  m.publish();
  EXPECT_FALSE(view.pending().retryButton().isEnabled()) << "greyed out while the reload runs";
  // The reason and the refreshing flag are still set here, so this also shows that an account,
  // even one without locations, takes precedence over both.
  m.s.account = accountWith({});
  m.publish();
  EXPECT_TRUE(view.showsPage()) << "the account arrived";
  view.show();
  // Showing and hiding have effects that may wait in the event queue, so it is drained before the
  // calls are counted.
  QApplication::processEvents();
  EXPECT_EQ(m.calls["latencyViewAppeared"], 1);
  EXPECT_EQ(m.calls["connectViewAppeared"], 1);
  EXPECT_EQ(m.calls["refreshProtection"], 1) << "the first read as soon as the page shows";
  EXPECT_TRUE(view.refreshing());
  view.hide();
  QApplication::processEvents();
  EXPECT_FALSE(view.refreshing()) << "leaving the page stops the refresh loop";
  EXPECT_EQ(m.calls["latencyViewDisappeared"], 1);
  EXPECT_EQ(m.calls["connectViewDisappeared"], 1);
}

TEST_F(PageTest, TheAccountsArrivalCrossFadesAndAReasonAloneSwapsAtOnce) {
  // The fade exists only while motion is allowed, so the test sets this itself instead of relying
  // on what ran before.
  Appearance::overrideReduceMotion(false);
  m.s.account.reset();
  m.s.accountUnavailable = "Can't reach the Tivane account service.";
  ConnectionView view(m, sampler, nullptr);
  view.resize(1000, 700);
  EXPECT_FALSE(view.showsPage());
  m.s.accountUnavailable = "Another reason.";
  m.publish();
  EXPECT_FALSE(view.fading()) << "only the reason changed";
  m.s.account = accountWith({});
  m.publish();
  EXPECT_TRUE(view.fading()) << "the account arrived";
  EXPECT_FALSE(view.page().isHidden());
  EXPECT_FALSE(view.pending().isHidden()) << "the placeholder fades out, still shown";
  // The model announces again mid-fade (latencies, the network): the fade runs on.
  auto* effect = view.page().graphicsEffect();
  m.s.latencies["x"] = kit::Latency::ms(30);
  m.publish();
  EXPECT_TRUE(view.fading()) << "an announcement does not cut the fade short";
  // The pointer is compared, never followed. A restarted fade would bring a new effect and begin
  // again at every announcement.
  EXPECT_EQ(view.page().graphicsEffect(), effect) << "the same fade, not a restart";
  EXPECT_FALSE(view.pending().isHidden());
  // Ends the fade directly, so the test need not wait for its duration.
  view.finishFade();
  EXPECT_TRUE(view.pending().isHidden());
  EXPECT_EQ(view.page().graphicsEffect(), nullptr) << "no effect is kept after the fade";
  Appearance::overrideReduceMotion(true);
  m.s.account.reset();
  m.publish();
  EXPECT_FALSE(view.fading()) << "reduce motion: at once";
  EXPECT_TRUE(view.page().isHidden());
}

TEST_F(PageTest, ZeroSizeAndTinyWindowsRender) {
  ConnectionView view(m, sampler, nullptr);
  for (QSize s : {QSize(0, 0), QSize(1, 1), QSize(120, 80), QSize(300, 2000)}) {
    view.resize(s);
    const QImage img = view.grab().toImage();
    // An empty size is compared with itself: that case asks only that painting gets through, while
    // the others must match exactly.
    EXPECT_EQ(img.size(), s.isEmpty() ? img.size() : s);
    EXPECT_GE(view.page().strip().geometry().width(), 0);
  }
}

TEST_F(PageTest, FiguresShowLatencyAndTheWeeksCounts) {
  // The two entries for the 15th add up to 5 + 5, 2 + 0 and 1 + 0. The entry for the 1st lies
  // outside the week ending on the 16th, and its hundreds would show at once if counted.
  m.s.protection = {
      {"2026-12-15", 5, 2, 1}, {"2026-12-15", 5, 0, 0}, {"2026-12-01", 100, 100, 100}};
  const kit::Date now{kit::parseDay("2026-12-16")->seconds + 3600};
  auto c = FiguresContent::make(m, now);
  EXPECT_EQ(c.totals, (Protection::Totals{10, 2, 1}))
      << "only the last seven days, same day merged";
  EXPECT_EQ(c.latencyKind, FiguresContent::LatencyKind::label);
  EXPECT_EQ(c.latency.kind(), LatencyLabel::Kind::shimmer) << "a probe and no measurement yet";
  m.s.latencies["de"] = Latency::unreachable();
  EXPECT_EQ(FiguresContent::make(m, now).latency.text(), "\u2013");
  m.s.connection.phase = ConnectionPhase::connected;
  m.s.connection.locationId = "jp";
  // The selected "de" is still marked unreachable, so "31 ms" can only come from the connected
  // server's own measurement.
  m.s.serverLatency = Latency::ms(31);
  EXPECT_EQ(FiguresContent::make(m, now).latency.text(), "31 ms") << "connected: the server's time";
  m.s.account.reset();
  m.s.connection = {};
  EXPECT_EQ(FiguresContent::make(m, now).latencyKind, FiguresContent::LatencyKind::dash);
  EXPECT_EQ(Protection::totals(Protection::week({}, now)), (Protection::Totals{0, 0, 0}));
}

TEST(EqualColumnsTest, SharesTheWidthAndTheTallestHeight) {
  const EqualColumns cols{10};
  EXPECT_EQ(cols.sizeThatFits(std::nullopt, {}, {}), QSizeF(0, 0));
  // The second child gets taller as it narrows: at (210 - 10) / 2 = 100 wide it is 10 high, so the
  // first child's 20 sets the shared height. The bounds' height of 0 plays no part.
  std::vector<EqualColumns::Child> kids = {[](double) { return 20.0; },
                                           [](double w) { return 1000 / w; }};
  const auto rects = cols.place(QRectF(0, 0, 210, 0), kids);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].width(), 100);
  EXPECT_EQ(rects[1].left(), 110);
  EXPECT_EQ(rects[0].height(), 20) << "tallest of 20 and 10";
  // The ideal width is the sum 30 + 50 + 10, not twice the widest child plus the gap, which would
  // be 110.
  EXPECT_EQ(cols.sizeThatFits(std::nullopt, kids, {30, 50}).width(), 90)
      << "ideal widths plus the gap";
  EXPECT_EQ(cols.place(QRectF(0, 0, 50, 0), {kids[0]})[0].width(), 50) << "one child takes it all";
}

}  // namespace
}  // namespace tivane::ui
