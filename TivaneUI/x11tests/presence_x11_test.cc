/*
 * Drives real top-level windows through minimise, restore, cover and uncover, and checks that an
 * attached WindowPresence follows each change. The changes arrive through the event loop, so the
 * checks poll with waitFor rather than read the state once.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include "TivaneUI/kit/window_presence.h"

namespace tivane::ui {
namespace {

// Runs the event loop until `cond` holds or three seconds pass.
template <typename Cond>
bool waitFor(Cond cond) {
  QElapsedTimer t;
  t.start();
  while (!cond() && t.elapsed() < 3000) QApplication::processEvents(QEventLoop::AllEvents, 50);
  // Asked once more, so a condition met during the last event pass still counts although the time
  // is up.
  return cond();
}

TEST(WindowPresenceX11Test, MinimisedWindowIsOffScreenUntilRestored) {
  QWidget w;
  w.setGeometry(100, 100, 300, 200);
  WindowPresence presence;
  presence.attach(&w);
  w.show();
  ASSERT_TRUE(waitFor([&] { return presence.onScreen(); }));
  w.showMinimized();
  EXPECT_TRUE(waitFor([&] { return !presence.onScreen(); })) << "minimised";
  w.showNormal();
  w.activateWindow();
  EXPECT_TRUE(waitFor([&] { return presence.onScreen(); })) << "restored";
}

TEST(WindowPresenceX11Test, CoveredWindowIsOffScreenUntilUncovered) {
  QWidget below;
  below.setGeometry(200, 200, 200, 150);
  WindowPresence presence;
  presence.attach(&below);
  below.show();
  ASSERT_TRUE(waitFor([&] { return presence.onScreen(); }));
  QWidget cover;
  // Spans 50..950 by 50..750, which contains the lower window's 200..400 by 200..350.
  cover.setGeometry(50, 50, 900, 700);
  cover.show();
  cover.raise();
  cover.activateWindow();
  EXPECT_TRUE(waitFor([&] { return !presence.onScreen(); })) << "fully covered";
  cover.hide();
  EXPECT_TRUE(waitFor([&] { return presence.onScreen(); })) << "uncovered";
}

}  // namespace
}  // namespace tivane::ui
