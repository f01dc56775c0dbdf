// A private desktop for the menu-bar item and window tests: Xvfb, openbox as
// the window manager (when installed) and a session dbus-daemon started here
// with the watcher stand-in, all stopped at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>

#include "TivaneMac/x11tests/watcher.h"
#include "TivaneUI/x11tests/spawn.h"
#include "TivaneUI/x11tests/xvfb.h"

namespace {

using tivane::ui::x11test::spawn;
using tivane::ui::x11test::stop;

// Starts a program that writes one line (a display or an address) to a
// descriptor it is given; answers its pid and that line.
// "FD" in an argument, alone or after "=", stands for that descriptor.
std::pair<pid_t, std::string> spawnReporting(std::vector<std::string> argv) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, {}};
  for (auto& a : argv) {
    if (a == "FD") a = std::to_string(fds[1]);
    if (a.size() > 3 && a.ends_with("=FD")) a = a.substr(0, a.size() - 2) + std::to_string(fds[1]);
  }
  const pid_t pid = spawn(argv, fds[1]);
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  return {pid, line};
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::system("command -v Xvfb >/dev/null && command -v dbus-daemon >/dev/null") != 0) {
    std::fprintf(stderr, "Xvfb or dbus-daemon missing: skipping the tray tests\n");
    ::testing::GTEST_FLAG(filter) = "-*";
    return RUN_ALL_TESTS();
  }
  const auto display = tivane::ui::x11test::startXvfb();
  if (display.number.empty()) return 1;
  const pid_t xvfb = display.pid;
  const std::string& screen = display.number;
  auto [bus, address] =
      spawnReporting({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=FD"});
  if (address.empty()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    stop(bus);
    stop(xvfb);
    return 1;
  }
  setenv("DISPLAY", (":" + screen).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // Focus and stacking as a desktop has them; the window tests need them.
  pid_t wm = -1;
  if (std::system("command -v openbox >/dev/null") == 0) {
    wm = spawn({"openbox"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  int rc = 1;
  {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    tivane::ui::testing::Watcher watcher(QString::fromStdString(address));
    if (!watcher.startAndWait()) {
      std::fprintf(stderr, "the watcher stand-in could not take its name\n");
    } else {
      rc = RUN_ALL_TESTS();
    }
    watcher.quit();
    watcher.wait();
  }
  stop(wm);
  stop(bus);
  stop(xvfb);
  return rc;
}
