/*
 * Checks the location list at two levels: the row values computed straight from a model, and the
 * live widget under synthetic clicks, wheel turns, keys and repaints. Tests edit the state of a
 * fake model and then build the content or a list from it; a list that already exists gets a
 * refresh() after such an edit. What the list sends back is read from the fake's call counts and
 * its record of chosen ids. Reduce motion is a global override, so tests that turn it off turn it
 * on again at the end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "TivaneKit/l10n.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/location_list.h"
#include "testutil/fake_model.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

using kit::ConnectionPhase;
using kit::Latency;
using testing::accountWith;
using testing::FakeModel;
using testing::location;

// The three default locations differ in their last two arguments, available and then probe: de has
// both, jp has only the probe, sg is only available. Several expectations below rest on these
// differences.
class LocationListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests compare English texts literally, so the language is pinned. The choice is static
    // and would outlive the test, hence the reset in TearDown.
    kit::L10n::setChosenLanguage(std::string("en"));
    m.s.account = accountWith({location("de", "Frankfurt", "DE", true, true),
                               location("jp", "Tokyo", "JP", false, true),
                               location("sg", "Singapore", "SG", true, false)});
  }
  void TearDown() override { kit::L10n::setChosenLanguage(std::nullopt); }
  FakeModel m;
};

// The selected row can differ from selectedLocationId, which stays de throughout: while connecting
// to jp, jp is the selected row. Without a chosen location Auto holds the selection, so being
// connected to sg under Auto leaves the sg row itself unselected.
TEST_F(LocationListTest, RowValuesPerPhaseAndChoice) {
  struct Case {
    const char* name;
    ConnectionPhase phase;
    std::optional<std::string> connectedTo;
    bool chosen;
    bool testing;
    // per row de, jp, sg: selected, measurable, measuring, choosable, opacity
    bool sel[3], meas[3], measuring[3], choose[3];
    // Dimming depends on the phase. Idle, even the unavailable jp stays at 1 and can be chosen;
    // connected, jp alone drops to 0.5; connecting to jp, it alone keeps 1 while Auto and the
    // other rows drop.
    double op[3];
    double autoOpacity;
  } cases[] = {
      {"idle, chose de",
       ConnectionPhase::disconnected,
       {},
       true,
       false,
       {1, 0, 0},
       {1, 1, 0},
       {1, 1, 1},
       {1, 1, 1},
       {1, 1, 1},
       1},
      {"connected to sg under Auto",
       ConnectionPhase::connected,
       "sg",
       false,
       false,
       {0, 0, 0},
       {1, 1, 1},
       {0, 0, 1},
       {1, 0, 1},
       {1, 0.5, 1},
       1},
      {"connected to de, testing",
       ConnectionPhase::connected,
       "de",
       true,
       true,
       {1, 0, 0},
       {1, 1, 0},
       {1, 1, 1},
       {1, 0, 1},
       {1, 0.5, 1},
       1},
      {"connecting to jp",
       ConnectionPhase::connecting,
       "jp",
       true,
       false,
       {0, 1, 0},
       {1, 1, 0},
       {0, 0, 0},
       {0, 0, 0},
       {0.5, 1, 0.5},
       0.5},
      {"disconnecting",
       ConnectionPhase::disconnecting,
       "de",
       true,
       false,
       {1, 0, 0},
       {1, 1, 0},
       {0, 0, 0},
       {0, 0, 0},
       {1, 0.5, 0.5},
       0.5},
  };
  for (const auto& c : cases) {
    // One model serves all passes, so the connection is rebuilt to keep a case from inheriting
    // fields of the last. Note that measuring does not imply measurable: idle sg has the first
    // flag without the second.
    m.s.connection = {};
    m.s.connection.phase = c.phase;
    m.s.connection.locationId = c.connectedTo;
    m.s.locationChosen = c.chosen;
    m.s.selectedLocationId = "de";
    m.s.latencyTesting = c.testing;
    const auto content = LocationListContent::make(m);
    ASSERT_EQ(content.body, LocationListContent::Body::rows);
    ASSERT_EQ(content.rows.size(), 3u);
    EXPECT_EQ(content.autoSelected, !c.chosen) << c.name;
    EXPECT_EQ(content.autoOpacity, c.autoOpacity) << c.name;
    EXPECT_EQ(content.hint, c.phase == ConnectionPhase::connected) << c.name;
    for (int i = 0; i < 3; ++i) {
      const RowValues& v = content.rows[i].second;
      EXPECT_EQ(v.selected, c.sel[i]) << c.name << " row " << i;
      EXPECT_EQ(v.measurable, c.meas[i]) << c.name << " row " << i;
      EXPECT_EQ(v.measuring, c.measuring[i]) << c.name << " row " << i;
      EXPECT_EQ(v.choosable, c.choose[i]) << c.name << " row " << i;
      EXPECT_EQ(v.opacity, c.op[i]) << c.name << " row " << i;
    }
  }
}

// A missing measurement still shows a latency part while disconnected, because the row then counts
// as measuring; the same gap while connecting shows nothing. A known 42 ms is withheld when the
// location is unavailable.
TEST_F(LocationListTest, StatusLineShowsALatencyOnlyWhenThereIsOneToShow) {
  struct Case {
    const char* name;
    bool available, probe;
    std::optional<Latency> l;
    ConnectionPhase phase;
    bool shows;
  } cases[] = {
      {"measured", true, true, Latency::ms(42), ConnectionPhase::disconnected, true},
      {"measuring", true, true, std::nullopt, ConnectionPhase::disconnected, true},
      {"unreachable", true, true, Latency::unreachable(), ConnectionPhase::disconnected, false},
      {"not measurable", true, false, std::nullopt, ConnectionPhase::disconnected, false},
      {"outside a round", true, true, std::nullopt, ConnectionPhase::connecting, false},
      {"unavailable", false, true, Latency::ms(42), ConnectionPhase::disconnected, false},
  };
  for (const auto& c : cases) {
    m.s.account = accountWith({location("x", "X", "XX", c.available, c.probe)});
    // Without this, the 42 ms of the first case would remain for the second, which needs an absent
    // entry.
    m.s.latencies.clear();
    if (c.l) m.s.latencies["x"] = *c.l;
    m.s.connection.phase = c.phase;
    EXPECT_EQ(LocationListContent::rowValues(m, m.locations()[0]).showsLatency, c.shows) << c.name;
  }
}

TEST_F(LocationListTest, BodyWithoutAccountAndWithoutLocations) {
  m.s.account.reset();
  auto c = LocationListContent::make(m);
  EXPECT_EQ(c.body, LocationListContent::Body::bareAuto);
  m.s.account = accountWith({});
  c = LocationListContent::make(m);
  EXPECT_EQ(c.body, LocationListContent::Body::empty);
  EXPECT_EQ(c.emptyTitle, "No locations yet");
  kit::Location old = location("old", "Old", "DE", true, true);
  // The account now has a location, but one whose only protocol is wireguard, so the text asks for
  // an update instead of saying there is nothing yet.
  old.protocols = {"wireguard"};
  m.s.account = accountWith({old});
  c = LocationListContent::make(m);
  EXPECT_EQ(c.emptyTitle, "This app version can\u2019t use these locations yet");
  EXPECT_EQ(c.emptyText, "Update Tivane VPN when a new version is out.");
}

TEST_F(LocationListTest, ClicksGoToTheModelAndTheBareAutoRowTakesNone) {
  LocationList list(m);
  // At its full height the list has nothing to scroll, so the centre of each row rectangle is a
  // point inside the panel.
  list.resize(320, list.heightForWidth(320));
  auto click = [&](QPointF at) {
    QMouseEvent e(QEvent::MouseButtonRelease, at, list.mapToGlobal(at), Qt::LeftButton,
                  Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&list, &e);
  };
  auto rows = list.rowRects();
  // Auto is row 0 and the locations follow as 1 to 3, so rows[2] is jp.
  ASSERT_EQ(rows.size(), 4u);
  click(rows[0].center());
  click(rows[2].center());
  click(rows[2].center());
  EXPECT_EQ(m.calls["chooseAuto"], 1);
  EXPECT_EQ(m.chosen, (std::vector<std::string>{"jp", "jp"})) << "repeated clicks pass through";
  click(list.testButtonRect().center());
  EXPECT_EQ(m.calls["testLatency"], 1);
  m.canTest = false;
  list.refresh();
  click(list.testButtonRect().center());
  EXPECT_EQ(m.calls["testLatency"], 1) << "disabled";
  // The Auto row is still laid out without an account, but its click must not reach the model:
  // chooseAuto keeps its count of 1.
  m.s.account.reset();
  list.refresh();
  rows = list.rowRects();
  ASSERT_EQ(rows.size(), 1u);
  click(rows[0].center());
  EXPECT_EQ(m.calls["chooseAuto"], 1);
}

// Keeps two questions apart: shimmering() tells whether a row wants to move, the shared clock
// whether frames run for it. The inner block destroys the list before reduce motion is put back.
TEST_F(LocationListTest, ShimmerFramesRunOnlyWhileTheListIsOnScreen) {
  Appearance::overrideReduceMotion(false);
  m.s.connection.phase = ConnectionPhase::disconnected;  // every measurable row is measuring
  {
    LocationList list(m);
    list.resize(320, 400);
    EXPECT_TRUE(list.shimmering()) << "de has a probe and no measurement";
    FrameClock::shared().reevaluate();
    EXPECT_FALSE(FrameClock::shared().running()) << "not shown: no frames";
    list.show();
    QApplication::processEvents();
    FrameClock::shared().reevaluate();
    EXPECT_TRUE(FrameClock::shared().running());
    Appearance::overrideReduceMotion(true);
    FrameClock::shared().reevaluate();
    EXPECT_FALSE(FrameClock::shared().running()) << "reduce motion: a static bar";
    Appearance::overrideReduceMotion(false);
    // Measuring de is enough to end the shimmer, since jp is unavailable and sg has no probe. No
    // reevaluate() follows, so refresh() itself has to bring the clock to a stop.
    m.s.latencies["de"] = Latency::ms(20);
    list.refresh();
    EXPECT_FALSE(list.shimmering());
    EXPECT_FALSE(FrameClock::shared().running()) << "measured: nothing moves";
  }
  Appearance::overrideReduceMotion(true);
}

TEST_F(LocationListTest, LongCombiningAndEmojiNamesAndTinyPanelsRender) {
  m.s.account =
      accountWith({location("a", std::string(500, 'W'), "DE", true, true),
                   location("b", "Zu\xCC\x88rich \xF0\x9F\x8F\x94\xEF\xB8\x8F", "CH", true, true),
                   location("c", "", "??", false, false)});
  m.autoText = std::string(300, 'x');
  LocationList list(m);
  // Widths 0 and 1 leave no room for text, and std::max keeps the height at 1 or more. The grabbed
  // image counts device pixels, so its width equals w at a device pixel ratio of 1.
  for (int w : {0, 1, 44, 320}) {
    list.resize(w, std::max(1, list.heightForWidth(w)));
    const QImage img = list.grab().toImage();
    EXPECT_EQ(img.width(), w);
    EXPECT_EQ(list.rowRects().size(), 4u);
  }
  EXPECT_EQ(m.locations()[2].displayName(), "c") << "an empty name falls back to the id";
}

TEST_F(LocationListTest, LongNamesWrapAndGrowTheirRow) {
  m.s.account = accountWith(
      {location("a", "Frankfurt", "DE", true, true),
       location("b", "Sankt Peterburg Vasileostrovsky District North", "RU", true, true)});
  LocationList list(m);
  list.resize(240, list.heightForWidth(240));
  const auto rows = list.rowRects();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_GT(rows[2].height(), rows[1].height())
      << "the long name takes more lines, not an ellipsis";
  // The height promised for a width must equal the height the rows take once wrapped at it.
  EXPECT_EQ(list.heightForWidth(240), list.height());
}

std::vector<kit::Location> many(int n) {
  std::vector<kit::Location> out;
  for (int i = 0; i < n; ++i)
    out.push_back(
        location("l" + std::to_string(i), "Place " + std::to_string(i), "DE", true, true));
  return out;
}

TEST_F(LocationListTest, ScrollIndicatorFollowsTheOffsetWhichStaysInRange) {
  m.s.account = accountWith(many(20));
  LocationList list(m);
  list.resize(320, 300);
  list.show();
  const auto wheel = [&](int dy) {
    QWheelEvent e(QPointF(100, 100), list.mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, dy),
                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&list, &e);
  };
  const auto top = list.scrollIndicator();
  ASSERT_TRUE(top) << "taller than the panel: an indicator shows";
  // The indicator keeps 3 from either end of the panel: its top is 3 at offset 0, its bottom 300 -
  // 3 = 297 at the largest offset.
  EXPECT_NEAR(top->top(), 3, 0.01);
  wheel(-100000);
  const double bottom = list.heightForWidth(320) - 300;
  EXPECT_DOUBLE_EQ(list.scrollOffset(), bottom);
  EXPECT_NEAR(list.scrollIndicator()->bottom(), 297, 0.01);

  // The list shrinks under a scrolled panel: no blank space left above the rows.
  m.s.account = accountWith(many(1));
  list.refresh();
  ASSERT_LT(list.heightForWidth(320), 300);
  EXPECT_DOUBLE_EQ(list.scrollOffset(), 0);
  EXPECT_FALSE(list.scrollIndicator());
  EXPECT_NEAR(list.rowRects()[0].top(), list.testButtonRect().bottom() + 14, 1);

  // A panel that grows clamps the offset too.
  m.s.account = accountWith(many(20));
  list.refresh();
  wheel(-100000);
  // The panel is now 40 shorter than its content, so 40 becomes the largest offset and the old
  // one, content height less 300, must come down to it.
  list.resize(320, list.heightForWidth(320) - 40);
  EXPECT_DOUBLE_EQ(list.scrollOffset(), 40);
}

// Focus stops count from the top: 0 is the test button, 1 is Auto and locations start at 2, so l19
// is stop 2 + 19 = 21.
TEST_F(LocationListTest, KeyboardMovesTheFocusRevealsAndActivates) {
  m.s.account = accountWith(many(20));
  LocationList list(m);
  list.resize(320, 300);
  list.show();
  const auto key = [&](int k) {
    QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
    QCoreApplication::sendEvent(&list, &e);
  };
  EXPECT_EQ(list.focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  // Sent straight to the widget, so the test does not depend on the window system activating the
  // window.
  QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
  QCoreApplication::sendEvent(&list, &in);
  EXPECT_EQ(list.focusedItem(), 1u) << "focus starts on Auto";
  key(Qt::Key_Return);
  EXPECT_EQ(m.calls["chooseAuto"], 1);
  key(Qt::Key_Down);
  key(Qt::Key_Space);
  EXPECT_EQ(m.chosen, (std::vector<std::string>{"l0"}));
  key(Qt::Key_End);
  EXPECT_EQ(list.focusedItem(), 21u);
  const QRectF last = list.rowRects().back();
  EXPECT_LE(last.bottom(), list.height()) << "the focused row is scrolled into view";
  EXPECT_GE(last.top(), 0);
  key(Qt::Key_Down);
  EXPECT_EQ(list.focusedItem(), 21u) << "stays on the last row";
  key(Qt::Key_Enter);
  EXPECT_EQ(m.chosen.back(), "l19");
  key(Qt::Key_Home);
  EXPECT_EQ(list.scrollOffset(), 0);
  key(Qt::Key_Return);
  EXPECT_EQ(m.calls["testLatency"], 1) << "the test button is the first stop";

  // A shorter list moves the focus onto what is left; the bare Auto row does nothing.
  key(Qt::Key_End);
  m.s.account.reset();
  list.refresh();
  EXPECT_EQ(list.focusedItem(), 1u);
  key(Qt::Key_Return);
  EXPECT_EQ(m.calls["chooseAuto"], 1);
}

// entering(), leaving() and animating() take the moment as an argument, so the start and the end
// of the motion are checked without waiting for it.
TEST_F(LocationListTest, RowsFadeInAndOutAlongTheRowMotion) {
  Appearance::overrideReduceMotion(false);
  {
    LocationList list(m);
    list.resize(320, list.heightForWidth(320));
    list.show();
    // Index 2 is jp and 3 is sg here; after the refresh sg has index 2 and is compared with both
    // old tops.
    const double jpTop = list.rowRects()[2].top();
    const double sgTop = list.rowRects()[3].top();
    // jp goes, fr comes: de stays where it is, sg slides up into jp's place.
    m.s.account = accountWith({location("de", "Frankfurt", "DE", true, true),
                               location("sg", "Singapore", "SG", true, false),
                               location("fr", "Paris", "FR", true, true)});
    list.refresh();
    const double t = FrameClock::shared().now();
    const double end = t + Motion::row().duration + 0.01;
    EXPECT_LT(list.entering("fr", t), 0.5);
    EXPECT_DOUBLE_EQ(list.entering("fr", end), 1);
    EXPECT_DOUBLE_EQ(list.entering("de", t), 1) << "a row that stays does not fade";
    EXPECT_EQ(list.leaving(t), 1u) << "jp fades out where it was";
    EXPECT_EQ(list.leaving(end), 0u);
    EXPECT_TRUE(list.animating(t));
    EXPECT_FALSE(list.animating(end));
    EXPECT_GT(list.rowRects()[2].top(), jpTop + 1) << "sg starts from its old place, lower down";
    // Time may pass between refresh() and this read, so sg's top is bounded from both sides, not
    // matched exactly.
    EXPECT_LE(list.rowRects()[2].top(), sgTop);
    (void)list.grab();  // paints the leaving row and the moving ones

    Appearance::overrideReduceMotion(true);
    m.s.account = accountWith({location("de", "Frankfurt", "DE", true, true)});
    list.refresh();
    const double u = FrameClock::shared().now();
    EXPECT_EQ(list.leaving(u), 0u) << "reduce motion: rows go at once";
    EXPECT_FALSE(list.animating(u));
  }
  Appearance::overrideReduceMotion(true);
}

}  // namespace
}  // namespace tivane::ui
