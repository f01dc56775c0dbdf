// Real windows for the presence tests: a private Xvfb display with openbox as
// its window manager, both started here and stopped when the tests end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <QApplication>

#include "TivaneUI/x11tests/spawn.h"
#include "TivaneUI/x11tests/xvfb.h"

using tivane::ui::x11test::spawn;
using tivane::ui::x11test::startXvfb;
using tivane::ui::x11test::stop;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::system("command -v Xvfb >/dev/null && command -v openbox >/dev/null") != 0) {
    std::fprintf(stderr, "Xvfb or openbox missing: skipping the X11 tests\n");
    ::testing::GTEST_FLAG(filter) = "-*";
    return RUN_ALL_TESTS();
  }
  const auto xvfb = startXvfb();
  if (xvfb.number.empty()) return 1;
  const std::string display = ":" + xvfb.number;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const pid_t wm = spawn({"openbox"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int rc = 1;
  {
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
  }
  stop(wm);
  stop(xvfb.pid);
  return rc;
}
