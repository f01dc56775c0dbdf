/*
 * Checks the building blocks of the UI kit: animation curves, the frame clock, observable state,
 * painting, symbols and window presence. Animation times are passed in as plain numbers and frames
 * are ticked by hand, so results do not depend on real time. Painting is judged by rendering into
 * small images and reading pixels back. The presence tests use actual widgets, where a window
 * change is generally followed by event processing or an explicit update() before the state is
 * read. One of them joins presence to the shared frame clock, which must stop and restart with the
 * window's visibility.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <QApplication>
#include <QWidget>
#include <QtTest/QTest>

#include "TivaneUI/kit/frame_clock.h"
#include "TivaneUI/kit/local_state.h"
#include "TivaneUI/kit/motion.h"
#include "TivaneUI/kit/paint.h"
#include "TivaneUI/kit/text.h"
#include "TivaneUI/kit/window_presence.h"
#include "testutil/qt_env.h"

namespace tivane::ui {
namespace {

using testing::render;

TEST(MotionTest, CurvesMatchTheirBezierShapes) {
  struct Case {
    Animation a;
    // Progress follows t as a share of the duration: easeOut(0.6) at 0.3 is read half way, where
    // it has covered about 0.685. Ease-in mirrors it, 1 - 0.685 = 0.315. A tolerance of 0 demands
    // exact ends: 0 before the start, 1 from the duration on.
    double t, want, tol;
  } cases[] = {
      {Animation::linear(1), 0.3, 0.3, 1e-9},
      {Animation::easeInOut(1), 0.5, 0.5, 1e-6},     // symmetric
      {Animation::easeOut(0.6), 0.3, 0.685, 0.005},  // fast start (CSS ease-out at half time)
      {Animation::easeIn(1), 0.5, 0.315, 0.005},     // slow start
      {Motion::count(), 0.6, 1, 0},                  // finished at its duration
      {Motion::state(), -1, 0, 0},                   // before the start
      {Motion::row(), 10, 1, 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.a.progress(c.t), c.want, c.tol) << c.t;
  EXPECT_DOUBLE_EQ(Motion::pageIn().duration, 0.18);
  EXPECT_DOUBLE_EQ(Motion::gentle().duration, 0.22);
}

TEST(MotionTest, SpringOvershootsWhenUnderdampedAndSettles) {
  const Animation s = Animation::spring(0.3, 0.72);
  double peak = 0;
  // Scans the curve in small steps for its highest point, which must pass the target by less than
  // a tenth.
  for (double t = 0; t < s.duration; t += 0.005) peak = std::max(peak, s.progress(t));
  EXPECT_GT(peak, 1.0);
  EXPECT_LT(peak, 1.1);
  // Just before the end the spring is within 0.002 of its target, so the exact 1 returned at the
  // duration causes no visible jump.
  EXPECT_NEAR(s.progress(s.duration * 0.999), 1, 0.002);
  EXPECT_EQ(s.progress(s.duration), 1);
}

TEST(MotionTest, AnInterruptedChangeStartsFromTheValueShown) {
  AnimatedValue v(0);
  v.set(100, 0, Animation::linear(1));
  EXPECT_DOUBLE_EQ(v.at(0.5), 50);
  // Retargeted half way, the value starts its new run from the 50 on show, not from the old target
  // 100. Half of that run later, at 1.0, it has covered half the way to 0 and reads 25.
  v.set(0, 0.5, Animation::linear(1));
  EXPECT_DOUBLE_EQ(v.at(0.5), 50);
  EXPECT_DOUBLE_EQ(v.at(1.0), 25);
  // The previous run ended at 1.5, so only the reduced animation decides what is read at 2.
  v.set(7, 2, Motion::unlessReduced(Motion::count(), true));
  EXPECT_DOUBLE_EQ(v.at(2), 7) << "reduce motion shows the new value at once";
  EXPECT_FALSE(v.animating(2));
}

TEST(FrameClockTest, RunsOnlyWhileASubscriberIsExposed) {
  double now = 10;
  // The clock takes its time from this variable, so the callback below can compare the time it is
  // handed with a known value.
  FrameClock clock([&] { return now; });
  bool exposedA = false, exposedB = false;
  int ticksA = 0, ticksB = 0;
  const int a = clock.subscribe([&] { return exposedA; }, [&](double) { ++ticksA; });
  const int b = clock.subscribe([&] { return exposedB; },
                                [&](double t) {
                                  EXPECT_EQ(t, now);
                                  ++ticksB;
                                });
  EXPECT_FALSE(clock.running()) << "nobody visible: no wake-ups";
  exposedB = true;
  // Exposure is a function the clock has to ask, so flipping the flag is not enough to start it;
  // this call makes it ask again.
  clock.reevaluate();
  EXPECT_TRUE(clock.running());
  clock.tick();
  EXPECT_EQ(ticksA, 0);
  EXPECT_EQ(ticksB, 1);
  exposedB = false;
  clock.tick();
  EXPECT_FALSE(clock.running()) << "a tick that finds nobody exposed stops the clock";
  // Both slots must be free again, or the loop below would run out of room two subscriptions
  // early. An id of 0 means refused, so valid ids are non-zero.
  clock.unsubscribe(a);
  clock.unsubscribe(b);
  for (size_t i = 0; i < FrameClock::kMaxSubscribers; ++i)
    EXPECT_NE(clock.subscribe([] { return false; }, {}), 0);
  EXPECT_EQ(clock.subscribe([] { return false; }, {}), 0) << "the table is bounded";
}

TEST(LocalStateTest, EveryWriteNotifiesEvenAnEqualValue) {
  LocalState<bool> hover(false);
  int notes = 0;
  // Starts as true so that an observer that never ran would fail the check below.
  bool seenBefore = true;
  hover.observe([&] {
    ++notes;
    seenBefore = hover.value();
  });
  hover.set(false);
  // The observer still reads false during this call, because notification comes before the store.
  // Code that needs the new value must read it after set() has returned.
  hover.set(true);
  EXPECT_EQ(notes, 2);
  EXPECT_FALSE(seenBefore) << "observers hear before the value changes";
  EXPECT_TRUE(hover.value());
}

TEST(PaintTest, ContinuousCornersStayInsideTheCornerAndClampTheRadius) {
  const QRectF r(0, 0, 100, 40);
  const QPainterPath p = continuousRect(r, 12);
  EXPECT_FALSE(p.contains(QPointF(0.5, 0.5)));
  EXPECT_TRUE(p.contains(QPointF(50, 20)));
  EXPECT_TRUE(p.contains(QPointF(50, 0.5)));
  EXPECT_FALSE(p.contains(QPointF(3, 3))) << "smoother than a circular corner of the same radius";
  // A radius beyond half the short side becomes a capsule-like shape, never a crossing path.
  const QPainterPath big = continuousRect(r, 500);
  // Half the short side is 20 here, far below the 500 asked for. The extra 0.01 in the width check
  // leaves room for rounding.
  EXPECT_TRUE(big.contains(QPointF(50, 20)));
  EXPECT_LE(big.boundingRect().width(), 100.01);
}

TEST(PaintTest, AGroupAtAnOpacityIsNotDarkerWhereItsPartsOverlap) {
  const QImage img = render(60, 20, [](QPainter& p) {
    // The rectangles overlap from x 20 to 40, so x 10 lies under one and x 30 under both. Opacity
    // is applied once to the finished group: 0.45 * 255 is about 115 at either point. Applied to
    // each rectangle, it would build up to about 178 in the overlap.
    paintLayer(p, QRectF(0, 0, 60, 20), 0.45, [](QPainter& q) {
      q.fillRect(QRectF(0, 0, 40, 20), Qt::black);
      q.fillRect(QRectF(20, 0, 40, 20), Qt::black);
    });
  });
  EXPECT_EQ(img.pixelColor(10, 10).alpha(), img.pixelColor(30, 10).alpha());
  EXPECT_NEAR(img.pixelColor(30, 10).alpha(), 115, 1);
}

TEST(PaintTest, BrightnessShiftsEveryChannelOfTheLayer) {
  const QImage img = render(10, 10, [](QPainter& p) {
    // Brightness is added, not multiplied: -0.07 * 255 is about -18 for each channel, so 100
    // becomes 82 and 200 becomes 182. Scaling by 7 percent would take only 7 from the red.
    paintLayer(
        p, QRectF(0, 0, 10, 10), 1,
        [](QPainter& q) { q.fillRect(QRectF(0, 0, 10, 10), QColor(100, 150, 200)); }, -0.07);
  });
  const QColor c = img.pixelColor(5, 5);
  EXPECT_NEAR(c.red(), 100 - 18, 1);
  EXPECT_NEAR(c.blue(), 200 - 18, 1);
}

TEST(PaintTest, ShadowsBlurAndTheirCacheIsBounded) {
  // The cache is shared by all drawing in the process, so entries left by earlier tests must go
  // before its size is judged.
  clearShadowCache();
  const QImage img = render(80, 80, [](QPainter& p) {
    drawShadow(p, continuousRect(QRectF(20, 20, 40, 40), 8), Shadow{QColor(0, 0, 0, 200), 8, 0, 6});
  });
  // The square ends at y 60 and its shadow, moved down by 6, at 66. Ink at y 68 can therefore come
  // only from the blur.
  EXPECT_GT(img.pixelColor(40, 68).alpha(), 0) << "spread below the offset shape";
  EXPECT_LT(img.pixelColor(40, 68).alpha(), img.pixelColor(40, 40).alpha());
  // Each pass uses a different radius and so a new shape, 20 more than the cache may hold. The
  // size must then equal the limit exactly.
  for (int i = 0; i < kShadowCacheEntries + 20; ++i)
    render(10, 10,
           [i](QPainter& p) { drawBlurred(p, circle(QPointF(5, 5), 1 + i * 0.1), Qt::black, 2); });
  EXPECT_EQ(shadowCacheSize(), kShadowCacheEntries);
  const QImage none = render(20, 20, [](QPainter& p) {
    drawShadow(p, continuousRect(QRectF(5, 5, 10, 10), 2), Shadow{QColor(0, 0, 0, 0), 4, 0, 1});
  });
  EXPECT_EQ(none.pixelColor(10, 17).alpha(), 0);
}

TEST(SymbolsTest, RegistryDrawsKnownNamesAndMapsPlatforms) {
  for (const char* n : {"lock.fill",
                        "lock.open.fill",
                        "power",
                        "chart.bar.xaxis",
                        "person.crop.circle",
                        "globe",
                        "bolt.fill",
                        "checkmark.circle.fill",
                        "arrow.triangle.2.circlepath",
                        "exclamationmark.triangle.fill",
                        "info.circle.fill",
                        "wifi.exclamationmark",
                        "arrow.clockwise",
                        "circle",
                        "laptopcomputer",
                        "desktopcomputer",
                        "pc",
                        "iphone",
                        "smartphone",
                        "questionmark.app",
                        "laptopcomputer.and.iphone",
                        "arrow.down.circle.fill",
                        "exclamationmark.circle.fill",
                        "pencil",
                        "envelope",
                        "eye",
                        "eye.slash",
                        "bubble.left.and.bubble.right.fill"}) {
    QImage img = render(24, 24, [&](QPainter& p) {
      EXPECT_TRUE(Symbols::draw(p, n, QRectF(0, 0, 24, 24), Qt::red));
    });
    // Counts pixels with any ink at all, out of 576. This catches a symbol whose draw() reports
    // success but leaves the image blank.
    int inked = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) inked += img.pixelColor(x, y).alpha() > 0;
    EXPECT_GT(inked, 20) << n;
  }
  render(4, 4, [](QPainter& p) {
    EXPECT_FALSE(Symbols::draw(p, "no.such.symbol", QRectF(0, 0, 4, 4), Qt::red));
  });
  // Platform names match by exact case, so "macOS" gets the same fallback symbol as an empty name.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"macos", "laptopcomputer"},  {"ios", "iphone"},
               {"android", "smartphone"},    {"windows", "pc"},
               {"linux", "desktopcomputer"}, {"macOS", "questionmark.app"},
               {"", "questionmark.app"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Symbols::platform(c.in), c.out) << c.in;
    EXPECT_TRUE(Symbols::has(Symbols::platform(c.in)))
        << "every platform's symbol is drawn: " << c.in;
  }
}

// A view's listener goes with the view; one without a view stays.
TEST(WindowPresenceTest, AListenerLivesAsLongAsItsView) {
  QWidget w;
  w.resize(200, 100);
  WindowPresence presence;
  presence.attach(&w);
  int kept = 0, owned = 0;
  presence.onChange(nullptr, [&](bool) { ++kept; });
  {
    QObject view;
    // Tied to the view, this listener must vanish when the inner block destroys it. Both listeners
    // hear the window appear, but only the unowned one hears it hide, hence 2 calls against 1.
    presence.onChange(&view, [&](bool) { ++owned; });
    EXPECT_EQ(presence.listenerCount(), 2u);
    w.show();
    QApplication::processEvents();
    presence.update();
  }
  EXPECT_EQ(presence.listenerCount(), 1u);
  w.hide();
  presence.update();
  EXPECT_EQ(kept, 2);
  EXPECT_EQ(owned, 1) << "a gone view was called";
}

TEST(WindowPresenceTest, HiddenMinimisedAndClosingWindowsAreOffScreen) {
  QWidget w;
  w.resize(200, 100);
  WindowPresence presence;
  std::vector<bool> heard;
  presence.onChange(nullptr, [&](bool v) { heard.push_back(v); });
  EXPECT_TRUE(presence.onScreen()) << "before any window, views behave as visible";
  presence.attach(&w);
  EXPECT_FALSE(presence.onScreen()) << "not shown yet";
  w.show();
  QApplication::processEvents();
  presence.update();
  EXPECT_TRUE(presence.onScreen());
  // Sleep overrides a window that is otherwise visible. Both setAsleep() calls take effect at
  // once, with no update() in between.
  presence.setAsleep(true);
  EXPECT_FALSE(presence.onScreen()) << "screens asleep";
  presence.setAsleep(false);
  EXPECT_TRUE(presence.onScreen());
  w.showMinimized();
  QApplication::processEvents();
  presence.update();
  EXPECT_FALSE(presence.onScreen());
  w.showNormal();
  QApplication::processEvents();
  presence.update();
  EXPECT_TRUE(presence.onScreen());
  presence.update(true);
  EXPECT_FALSE(presence.onScreen()) << "closing";
  presence.update();
  w.hide();
  QApplication::processEvents();
  EXPECT_FALSE(presence.onScreen());
  // Neither a repeated update() nor attaching the same window again changes the value, so
  // listeners must hear nothing.
  const size_t before = heard.size();
  presence.update();
  presence.attach(&w);
  EXPECT_EQ(heard.size(), before) << "unchanged values are not published again";
  // Neighbouring entries must differ through the whole sequence, which proves that each
  // notification was a real change.
  for (size_t i = 1; i < heard.size(); ++i) EXPECT_NE(heard[i], heard[i - 1]);
}

// An animation whose window went off screen stopped the shared clock; when
// the window comes back the clock runs again without the view asking, so a
// cross-fade started before never stays half done.
TEST(WindowPresenceTest, AWindowBackOnScreenRestartsTheFrameClock) {
  QWidget w;
  w.resize(200, 100);
  WindowPresence presence;
  presence.attach(&w);
  w.show();
  // Showing a window takes effect only once the window system exposes it; without this wait the
  // on-screen check could run too early.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  presence.update();
  ASSERT_TRUE(presence.onScreen());
  FrameClock& clock = FrameClock::shared();
  int ticks = 0;
  // The subscriber's exposure is asked through widgetOnScreen(), which takes the presence's sleep
  // state into account. That is how setAsleep() reaches the clock.
  const int sub = clock.subscribe([&] { return widgetOnScreen(&w); }, [&](double) { ++ticks; });
  ASSERT_TRUE(clock.running());
  presence.setAsleep(true);
  clock.tick();
  EXPECT_FALSE(clock.running()) << "nothing on screen to animate";
  // Neither reevaluate() nor a new subscription follows, so the presence itself has to wake the
  // clock. The tick count of 1 below also shows that the tick during sleep did not reach the
  // subscriber.
  presence.setAsleep(false);
  EXPECT_TRUE(clock.running());
  clock.tick();
  EXPECT_EQ(ticks, 1);
  // The shared clock outlives this test, and both lambdas hold references to its locals, so the
  // subscription must end here.
  clock.unsubscribe(sub);
}

// The registry of presences never keeps one that is gone, whichever of the
// window and its presence goes first, and a presence moved to another window
// keeps its new entry when the old window goes.
TEST(WindowPresenceTest, RegistryForgetsPresencesWhicheverGoesFirst) {
  auto count = [] {
    size_t n = 0;
    WindowPresence::forEach([&](WindowPresence&) { ++n; });
    return n;
  };
  // Presences may be registered already, so the checks compare with this starting count instead of
  // zero.
  const size_t base = count();
  {
    auto window = std::make_unique<QWidget>();
    WindowPresence presence;
    presence.attach(window.get());
    EXPECT_EQ(count(), base + 1);
    // The entry must go as soon as the window does, while the presence still exists. Its
    // destructor then runs at the end of the block with no window left.
    window.reset();  // the window first, as a shell's members may go
    EXPECT_EQ(count(), base);
  }
  EXPECT_EQ(count(), base) << "the presence that outlived its window left nothing behind";
  {
    // Locals are destroyed in reverse order, so here the presence goes before its window, the
    // opposite of the block above.
    QWidget kept;
    auto old = std::make_unique<QWidget>();
    WindowPresence presence;
    presence.attach(old.get());
    presence.attach(&kept);
    old.reset();
    EXPECT_EQ(WindowPresence::of(&kept), &presence) << "the old window's end leaves the new entry";
  }
  EXPECT_EQ(count(), base);
}

}  // namespace
}  // namespace tivane::ui
