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

namespace {

pid_t spawn(const std::vector<std::string>& argv, int keepFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  for (int fd = 3; fd < 256; ++fd)
    if (fd != keepFd) close(fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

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
