#pragma once

// Programs the X11 test mains start beside themselves (Xvfb, a window
// manager, a bus): quiet, with no descriptor of ours but `keepFd`, and
// standard error into `errLog` when one is named.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tivane::ui::x11test {

inline pid_t spawn(const std::vector<std::string>& argv, int keepFd = -1,
                   const std::string& errLog = "") {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  const int err = errLog.empty() ? -1 : open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(err >= 0 ? err : null, 2);
  for (int fd = 3; fd < 256; ++fd)
    if (fd != keepFd) close(fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace tivane::ui::x11test
