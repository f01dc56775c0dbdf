/*
 * Starts a tool with posix_spawn, its three standard streams on pipes, and serves all three from
 * one poll loop until both outputs reach end of file; then it waits for the child and turns its
 * status into Ran::error. Serving them together matters: a tool blocked on one full pipe while the
 * helper waited on another would never finish. The call blocks for as long as the tool keeps its
 * outputs open.
 */
#include "helper/system/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tivane::helper {
namespace {

// An end of -1 is closed or was never made, so closeFd can be repeated and the destructor closes
// just what an early return left open.
struct Pipe {
  int r = -1, w = -1;
  bool make() {
    int fds[2];
    // Close-on-exec keeps the helper's own ends out of the tool; the dup2 copies on 0, 1 and 2 do
    // not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
};

}  // namespace

Ran runProgram(const std::vector<std::string>& args, std::string_view input) {
  Ran ran;
  if (args.empty() || args[0].empty() || args[0][0] != '/') {
    ran.error = "not an absolute path";
    return ran;
  }
  Pipe in, out, err;
  if (!in.make() || !out.make() || !err.make()) {
    ran.error = std::string("pipe: ") + std::strerror(errno);
    return ran;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The helper ignores SIGPIPE; the tool gets the default back.
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char lang[] = "LANG=C";
  char* envp[] = {path, lang, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // If the helper kept these write ends, out and err would never report end of file and the loop
  // below would not finish.
  Pipe::closeFd(in.r);
  Pipe::closeFd(out.w);
  Pipe::closeFd(err.w);
  if (rc != 0) {
    ran.error = std::strerror(rc);
    return ran;
  }
  ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (input.empty()) Pipe::closeFd(in.w);
  while (out.r >= 0 || err.r >= 0) {
    pollfd p[3] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}, {in.w, POLLOUT, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in.w >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in.w, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A tool that stops reading its input is no failure here: the rest is dropped and its exit
      // status decides.
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) Pipe::closeFd(in.w);
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out.r : err.r;
      std::string& into = i == 0 ? ran.out : ran.err;
      if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        // Past the cap the pipe is still drained, or the tool would block on a full one.
        if (into.size() < kMaxToolOutput) into.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        Pipe::closeFd(fd);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ran.error = "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) ran.error = std::string("signal: ") + strsignal(WTERMSIG(status));
  return ran;
}

}  // namespace tivane::helper
