#pragma once

// A private Xvfb display for the X11 test mains. The server picks a free
// display and writes its number to a pipe; the display is used once an X
// client gets through as Qt's will. A server that ends first or never serves
// is started again on a display number above the one it had, and the reason
// goes to standard error with the server's own last words (its log).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "TivaneUI/x11tests/spawn.h"

namespace tivane::ui::x11test {

struct XDisplay {
  pid_t pid = -1;
  std::string number;  // "" when no server could be started
};

namespace xvfb_detail {

// The last lines of the server's log, on one line, for a failure message.
inline std::string tail(const std::string& path, std::size_t lines = 4) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l != "(EE) ") all.push_back(l);
  std::string out;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
    out += (out.empty() ? "" : " | ") + all[i];
  return out.empty() ? "(it wrote nothing)" : out;
}

// Whether an X client gets through: the socket accepting is not enough
// (seen: Qt "could not connect to display" right after it did).
inline int xcbError(const std::string& number) {
  xcb_connection_t* c = xcb_connect((":" + number).c_str(), nullptr);
  const int err = xcb_connection_has_error(c);
  xcb_disconnect(c);
  return err;
}

// Starts one server, on `explicitNumber` when it is not empty; its pid and
// display number, or "" with the reason.
inline XDisplay startOnce(const std::string& explicitNumber, const std::string& log,
                          std::string& why) {
  XDisplay d;
  int fds[2];
  if (pipe(fds) != 0) {
    why = "no pipe";
    return d;
  }
  // Above the standard descriptors: under a launcher that closed them the pipe
  // lands on 0-2, which the child points at /dev/null before Xvfb starts.
  for (int& fd : fds) {
    if (fd >= 3) continue;
    const int moved = fcntl(fd, F_DUPFD, 3);
    close(fd);
    fd = moved;
  }
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    why = "no descriptor above the standard ones for the pipe";
    return d;
  }
  // -noreset: the probe's connection is the server's first client, and its
  // leaving must not reset the server under the tests.
  std::vector<std::string> argv = {"Xvfb"};
  if (!explicitNumber.empty()) argv.push_back(":" + explicitNumber);
  for (const char* a : {"-displayfd", "", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                        "-noreset"})
    argv.push_back(*a ? a : std::to_string(fds[1]));
  d.pid = spawn(argv, fds[1], log);
  close(fds[1]);
  char buf[32] = {};
  ssize_t n;
  do n = read(fds[0], buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n <= 0) {
    why = "it did not name a display; its log: " + tail(log);
    return d;
  }
  d.number = std::string(buf, strcspn(buf, "\n"));
  return d;
}

// Whether the display takes an X connection within 10 s while its server runs.
inline bool serves(XDisplay& d, const std::string& log, std::string& why) {
  const std::string path = "/tmp/.X11-unix/X" + d.number;
  int lastXcb = 0;
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(d.pid, &status, WNOHANG) == d.pid) {
      why = "it ended (status " + std::to_string(status) + ") after naming :" + d.number +
            "; its log: " + tail(log);
      d.pid = -1;
      return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (ok && (lastXcb = xcbError(d.number)) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = lastXcb ? "the socket " + path + " accepts but an X client fails (xcb error " +
                      std::to_string(lastXcb) + ") for 10 s; its log: " + tail(log)
                : "no connection to " + path + " within 10 s; its log: " + tail(log);
  return false;
}

}  // namespace xvfb_detail

// Up to three tries; every failed one is reported on standard error.
inline XDisplay startXvfb() {
  char dir[] = "/tmp/tivane-xvfb-XXXXXX";
  const std::string log = mkdtemp(dir) ? std::string(dir) + "/xvfb.log" : "/dev/null";
  std::string next;  // the display number to try next, once one has failed
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::string why;
    XDisplay d = xvfb_detail::startOnce(next, log, why);
    if (!d.number.empty() && xvfb_detail::serves(d, log, why)) {
      std::remove(log.c_str());
      rmdir(dir);
      return d;
    }
    std::fprintf(stderr, "Xvfb, try %d: %s\n", attempt, why.c_str());
    stop(d.pid);
    // A display number that fails may be held by something we cannot see
    // (a server in another network namespace, a stale socket): go above it.
    const int failed = d.number.empty() ? (next.empty() ? 0 : std::atoi(next.c_str()))
                                        : std::atoi(d.number.c_str());
    next = std::to_string(failed + 1 + 10 * attempt);
  }
  std::remove(log.c_str());
  rmdir(dir);
  return {};
}

}  // namespace tivane::ui::x11test
