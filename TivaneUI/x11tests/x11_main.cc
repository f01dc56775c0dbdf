// Real windows for the presence tests: a private Xvfb display with openbox as
// its window manager, both started here and stopped when the tests end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <xcb/xcb.h>
#include <QApplication>

#include "TivaneUI/x11tests/spawn.h"

namespace {

using tivane::ui::x11test::spawn;
using tivane::ui::x11test::stop;

// Starts Xvfb on a free display; its number, or "" with the reason.
std::string startXvfb(pid_t& pid, std::string& why) {
  int fds[2];
  if (pipe(fds) != 0) {
    why = "no pipe";
    return "";
  }
  pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24",
               "-nolisten", "tcp"},
              fds[1]);
  close(fds[1]);
  char buf[32] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  if (n <= 0) {
    why = "it did not name a display";
    return "";
  }
  return std::string(buf, strcspn(buf, "\n"));
}

// Whether an X client gets through as Qt's will: the socket accepting is not
// enough (seen: Qt "could not connect to display" right after it did).
int xcbError(const std::string& number) {
  xcb_connection_t* c = xcb_connect((":" + number).c_str(), nullptr);
  const int err = xcb_connection_has_error(c);
  xcb_disconnect(c);
  return err;
}

// Whether the display takes an X connection within 10 s while its server runs.
bool serves(pid_t& pid, const std::string& number, std::string& why) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  int lastXcb = 0;
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      why = "it ended (status " + std::to_string(status) + ") after naming :" + number;
      pid = -1;
      return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (ok && (lastXcb = xcbError(number)) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = lastXcb ? "the socket " + path + " accepts but an X client fails (xcb error " +
                      std::to_string(lastXcb) + ") for 10 s"
                : "no connection to " + path + " within 10 s";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::system("command -v Xvfb >/dev/null && command -v openbox >/dev/null") != 0) {
    std::fprintf(stderr, "Xvfb or openbox missing: skipping the X11 tests\n");
    ::testing::GTEST_FLAG(filter) = "-*";
    return RUN_ALL_TESTS();
  }
  // Xvfb picks a free display and writes its number to the pipe; the display is
  // used once it takes a connection, and a server that ends first or never
  // serves it is started again, with what went wrong on standard error.
  pid_t xvfb = -1;
  std::string display;
  for (int attempt = 1; display.empty(); ++attempt) {
    std::string why;
    const std::string number = startXvfb(xvfb, why);
    if (!number.empty() && serves(xvfb, number, why)) display = ":" + number;
    if (display.empty()) {
      std::fprintf(stderr, "Xvfb, try %d: %s\n", attempt, why.c_str());
      stop(xvfb);
      xvfb = -1;
      if (attempt == 3) return 1;
    }
  }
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
