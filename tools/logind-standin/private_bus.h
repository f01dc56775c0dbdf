/*
 * Runs a message bus and a login service script as child processes for the life of one object. A
 * Child holds the pipes to one process and hands out its output line by line. PrivateBus starts
 * the daemon, waits for its first line, then starts the script and waits for its word. Check
 * started() before using the rest.
 */
#pragma once

// A private dbus-daemon with the logind stand-in on it, for tests of the
// power watch; both are killed by their pids and the folder removed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef TIVANE_LOGIND_STANDIN
#error "TIVANE_LOGIND_STANDIN names tools/logind-standin/logind_standin.py"
#endif

namespace tivane::testing {

// A child process with its stdin and stdout on pipes; killed by its pid.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    // The flag keeps these pipe ends out of programs started later; the copies dup2 makes on 0 and
    // 1 lack it and survive execv.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Built before the fork: the child only calls what is safe there.
    std::vector<char*> args;
    // The pointers lead into argv's own strings, so argv must not change before execv.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    // The child sees end of input first, then SIGTERM. Its output pipe stays open until it is
    // reaped, so late writes still have a reader.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool say(const std::string& line) {
    std::string l = line + "\n";
    return ::write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  // The next line within `seconds`, or none.
  std::optional<std::string> line(double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      // Buffered text is served before the clock is checked. If one read brings "ready\nab", this
      // returns "ready" and keeps "ab" for the next call; a timeout keeps a partial line too.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where the remaining time decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[512];
      ssize_t n = ::read(stdout_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
};

class PrivateBus {
 public:
  // `delay` is the stand-in's InhibitDelayMaxSec.
  explicit PrivateBus(double delay = 5) {
    // The pid separates test processes, the counter separates buses within one.
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("tivane-bus-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "bus").string();
    daemon_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session",
                                                               "--nofork", "--print-address=1",
                                                               "--address=" + address_});
    // The daemon's address line shows that it is up, so the script has a bus to connect to.
    if (!daemon_->line()) return;
    logind_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", TIVANE_LOGIND_STANDIN, "--address", address_,
                                 "--delay", std::to_string(delay)});
    started_ = logind_->line() == "ready";
  }
  ~PrivateBus() {
    // The script goes before its bus, and the folder with the socket goes last.
    logind_.reset();
    daemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool started() const { return started_; }
  const std::string& address() const { return address_; }
  // Valid only once the daemon has answered; before that logind_ is null.
  Child& logind() { return *logind_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  std::unique_ptr<Child> daemon_, logind_;
  bool started_ = false;
};

}  // namespace tivane::testing
