// Real windows for the presence tests: a private Xvfb display with openbox as
// its window manager, both started here and stopped when the tests end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <QApplication>

#include "TivaneUI/x11tests/spawn.h"

namespace {

using tivane::ui::x11test::spawn;
using tivane::ui::x11test::stop;

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::system("command -v Xvfb >/dev/null && command -v openbox >/dev/null") != 0) {
    std::fprintf(stderr, "Xvfb or openbox missing: skipping the X11 tests\n");
    ::testing::GTEST_FLAG(filter) = "-*";
    return RUN_ALL_TESTS();
  }
  // Xvfb picks a free display and writes its number to the pipe.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                            "1600x1000x24", "-nolisten", "tcp"},
                           fds[1]);
  close(fds[1]);
  char buf[32] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (n <= 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    stop(xvfb);
    return 1;
  }
  const std::string display = ":" + std::string(buf, strcspn(buf, "\n"));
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
  stop(xvfb);
  return rc;
}
