// tivane-engine: the tunnel engine the helper starts for each session.
//
//   tivane-engine version | render PARAMS_FILE TUN_NAME
//     | run PARAMS_FILE TUN_NAME [--until-stdin-closes]
//     | run-fd PARAMS_FILE FD [--until-stdin-closes]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/task/pool.h"
#include "control.h"
#include "core/core.h"
#include "engine/blocked.h"
#include "engine/engine.h"
#include "engine/health.h"
#include "engine/params.h"
#include "engine/probe_http.h"
#include "engine/quality.h"
#include "health.h"
#include "platform/limits/open_files.h"
#include "platform/sync/sync.h"

namespace tivane::engine::cmd {
namespace {

constexpr const char* kUsage =
    "usage: tivane-engine version | render PARAMS_FILE TUN_NAME | run PARAMS_FILE TUN_NAME "
    "[--until-stdin-closes] | run-fd PARAMS_FILE FD [--until-stdin-closes]";
constexpr auto kBlockedEvery = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& message) {
  reportLine(STDERR_FILENO, message);
  _exit(1);
}

// /dev/fd/N names an inherited descriptor. Opening it anew would check the
// pipe's owner on Linux (the helper made it as root, the engine runs as its
// own account), so it is duplicated instead, as the name means on macOS.
int openSettings(const std::string& path) {
  const std::string prefix = "/dev/fd/";
  if (path.rfind(prefix, 0) == 0) {
    const std::string n = path.substr(prefix.size());
    if (!n.empty() && n.size() < 10 && n.find_first_not_of("0123456789") == std::string::npos)
      return fcntl(std::stoi(n), F_DUPFD_CLOEXEC, 0);
  }
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

bool readSettings(const std::string& path, std::string& out) {
  int fd = openSettings(path);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxParamsBytes) {
      ok = false;
      break;
    }
  }
  close(fd);
  return ok;
}

// A decimal descriptor number of 3 or more, written canonically.
int parseFD(const std::string& s) {
  if (s.empty() || s.size() > 9 || s[0] == '0') return -1;
  for (char c : s)
    if (c < '0' || c > '9') return -1;
  int v = std::stoi(s);
  return v >= 3 ? v : -1;
}

void reportBlocked() {
  const std::string counts = TakeBlocked();
  if (counts != "ads=0 trackers=0 malicious=0") reportLine(STDOUT_FILENO, "blocked " + counts);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "version") {
    reportLine(STDOUT_FILENO, korrin::core::Version());
    return 0;
  }
  const bool follow = args.size() == 4 && (args[0] == "run" || args[0] == "run-fd") &&
                      args[3] == "--until-stdin-closes";
  if (!(args.size() == 3 || follow) ||
      (args[0] != "render" && args[0] != "run" && args[0] != "run-fd")) {
    reportLine(STDERR_FILENO, kUsage);
    return 2;
  }

  // A reader that went away must not end the engine: report lines are
  // written and their errors ignored.
  signal(SIGPIPE, SIG_IGN);
  // Signals wait for the main task only; every thread made from here on
  // inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Every task of the core from here on is a fiber of this runtime.
  korrin::common::task::ProgramRuntime tasks;

  std::string text;
  if (!readSettings(args[1], text)) fail("cannot read the connection settings");

  if (args[0] == "render") {
    auto preview = RenderConfig(text, args[2]);
    if (!preview) fail(preview.err()->Error());
    reportLine(STDOUT_FILENO, *preview);
    return 0;
  }
  if (args[0] == "run-fd") {
    int fd = parseFD(args[2]);
    if (fd < 0) fail("FD must be an inherited descriptor number, 3 or higher");
    if (korrin::error e = StartVless(text, fd)) fail(e->Error());
    // Which path the stack runs follows from the descriptor the helper made
    // and from what this kernel offloads.
    reportLine(STDERR_FILENO, "tun: stack path: " + StackPath());
    close(fd);  // the engine keeps its own close-on-exec duplicate
  } else {
    if (korrin::error e = start(text, args[2], "")) fail(e->Error());
  }
  reportLine(STDOUT_FILENO, "running");

  std::atomic<bool> cancelled{false};
  HealthControl control;
  control.onNetwork = ResetHealthQuality;
  std::thread monitor([&] {
    monitorHealth(cancelled, control, ProbeHealth,
                  [](std::string_view word) { reportLine(STDOUT_FILENO, "health " + std::string(word)); });
  });
  // The first round's probe would read the system's trust store itself,
  // between its dial and its handshake: it is read now, while that round
  // is still 5 s away.
  std::thread warm;
  if (!CurrentProbeSettings().roots) {
    try {
      warm = std::thread(WarmSystemRoots);
    } catch (const std::system_error&) {
      // No thread to spare: the probe reads it.
    }
  }

  struct {
    tivane::platform::sync::Mutex mu;
    tivane::platform::sync::CondVar cv;
    bool stop GUARDED_BY(mu) = false;
  } reporter;
  std::thread blocked([&] {
    tivane::platform::sync::MutexLock lk(reporter.mu);
    auto next = std::chrono::steady_clock::now() + kBlockedEvery;
    auto stopped = [&]() REQUIRES(reporter.mu) { return reporter.stop; };
    while (!reporter.cv.wait_until(lk, next, stopped)) {
      lk.unlock();
      reportBlocked();
      lk.lock();
      next += kBlockedEvery;
    }
  });

  int stopPipe[2] = {-1, -1};
  std::thread reader;
  if (follow) {
    if (pipe2(stopPipe, O_CLOEXEC) != 0) fail("stopped with an error: pipe");
    reader = std::thread([&] {
      readControl(STDIN_FILENO, control, stopPipe[0]);
      kill(getpid(), SIGTERM);
    });
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);

  cancelled = true;
  control.wake.poke();
  reportBlocked();
  korrin::error stopErr = Stop();
  {
    tivane::platform::sync::MutexLock lk(reporter.mu);
    reporter.stop = true;
  }
  reporter.cv.notify_all();
  blocked.join();
  monitor.join();
  if (warm.joinable()) warm.join();
  if (reader.joinable()) {
    char one = 1;
    (void)!write(stopPipe[1], &one, 1);
    reader.join();
    close(stopPipe[0]);
    close(stopPipe[1]);
  }
  if (stopErr) fail("stopped with an error: " + stopErr->Error());
  return 0;
}

}  // namespace
}  // namespace tivane::engine::cmd

int main(int argc, char** argv) {
  // Each flow holds a socket to the gateway: a service's soft limit of 1024
  // would refuse flows long before memory does.
  const auto files = tivane::platform::limits::RaiseOpenFilesLimit();
  if (files.error != 0)
    std::fprintf(stderr, "cannot raise the open-files limit: %s\n", std::strerror(files.error));
  return tivane::engine::cmd::run(argc, argv);
}
