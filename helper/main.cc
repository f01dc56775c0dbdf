// com.tivanevpn.helper: the root daemon that owns the machine's one tunnel
// session and serves the app over a Unix socket.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "helper/blocked/blocked.h"
#include "helper/daemon/daemon.h"
#include "helper/server/server.h"
#include "helper/supervisor/supervisor.h"
#include "helper/system/linux_system.h"
#include "helper/system/nft_events.h"
#include "platform/limits/open_files.h"

namespace {
using namespace tivane::helper;

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::mutex logMu;  // orders whole lines; it guards no data

// One write per line, so that lines of several tasks never interleave.
void logLine(const std::string& line) {
  std::string l = logStamp(nowMicros()) + line + "\n";
  std::lock_guard lock(logMu);
  (void)::write(2, l.data(), l.size());
}

// The app runs as root or as the user of the active seat, never as another.
bool activeSeatUser(uid_t uid) {
  std::ifstream seat("/run/systemd/seats/seat0");
  std::string line;
  while (std::getline(seat, line))
    if (line.rfind("ACTIVE_UID=", 0) == 0) return line.substr(11) == std::to_string(uid);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(usage().c_str(), stderr);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usage().c_str());
    return 2;
  }
  const Flags& f = parsed.flags;
  // Raised at start as in every program of ours; the engine inherits it.
  if (const auto files = tivane::platform::limits::RaiseOpenFilesLimit(); files.error != 0)
    logLine(std::string("cannot raise the open-files limit: ") + std::strerror(files.error));
  // Only the signal task takes these; blocked before any thread exists.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (geteuid() != 0) {
    logLine("the helper runs as root (a LaunchDaemon)");
    return 1;
  }
  std::error_code ec;
  ::umask(077);
  std::filesystem::create_directories(f.state, ec);
  if (ec) {
    logLine("mkdir " + f.state + ": " + ec.message());
    return 1;
  }
  (void)::chmod(f.state.c_str(), 0700);
  auto blocked = BlockedTotals::load(f.state + "/blocked.json");
  LinuxSystem sys({f.engine, f.state, &blocked, logLine});
  Supervisor sup(sys, &blocked);
  const std::string marker = f.state + "/update-hold";
  if (::unlink(marker.c_str()) != 0 && errno == EISDIR) std::filesystem::remove_all(marker, ec);
  sup.recover(f.undo);
  if (f.undo) return 0;

  Server server(PeerChecker(f.app, activeSeatUser),
                [&](const Request& r, pid_t asker) {
                  Reply reply = sup.handle(r, asker);
                  return Answer{reply.line(), reply.ok ? std::string() : reply.error};
                },
                logLine);
  if (auto err = server.listen(f.socket); !err.empty()) {
    logLine(err);
    return 1;
  }
  std::jthread watcher([&](std::stop_token st) {
    for (std::int64_t tick = 1; !st.stop_requested(); ++tick) {
      server.flushLogs();
      if (!sup.active()) {
        // Idle: nothing to watch until a connect signals.
        if (!sup.wakeups().takeWithin(std::chrono::seconds(1))) continue;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      sup.watch(tick);
    }
  });
  // A ruleset changed by anyone is checked at once, not at the next tick.
  NftEvents nftEvents;
  if (auto err = nftEvents.start(); !err.empty()) logLine(err);
  std::jthread firewall([&](std::stop_token st) {
    while (!st.stop_requested())
      if (nftEvents.changes().takeWithin(std::chrono::seconds(1))) sup.checkFirewall();
  });
  logLine("ready on " + f.socket);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  // The supervisor stays locked from here on: no request or tick runs
  // against what is being suspended or torn down.
  sup.endForSignal([&] { return updateHoldRequested(marker, nowMicros()); });
  ::unlink(f.socket.c_str());
  std::_Exit(0);
}
