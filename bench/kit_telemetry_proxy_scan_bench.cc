// The system-proxy listener scan (which process listens on a loopback port)
// with about 2,000 extra processes running, beside `ss -ltnp` for the same
// port in the same run.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TivaneKit/process_runner.h"
#include "TivaneKit/system_proxy.h"

namespace {

using tivane::kit::ProcessRunner;
using tivane::kit::SystemProxy;

// Times three ways of finding out who listens on a loopback port: the in-process scan, ss filtered
// to that port, and ss listing every listener. All three share one Crowd, built by the first
// crowd() call before a timing loop starts and torn down at normal process exit, so neither cost
// is measured. The scan must return the listener's name and the filtered ss must print a pid, or
// the run is marked as failed.
constexpr int kProcesses = 2000;

// argv points into args, so args has to live until posix_spawn returns. There is no PATH search,
// hence the absolute paths in the callers. A failure gives -1, which ~Crowd skips.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), nullptr) != 0) return -1;
  return pid;
}

// sin_port stays zero, so bind makes the kernel choose a port and getsockname reads it back. The
// socket is closed so that socat can bind the same number.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Sleepers, then the listener last so that the scan walks past them all.
struct Crowd {
  std::vector<pid_t> pids;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tivane-scan-bench-" + std::to_string(getpid()));
  int port = freePort();
  Crowd() {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kProcesses; ++i) pids.push_back(spawn({"/bin/sleep", "3600"}));
    // The copy's file name becomes the process name that BM_ListeningProcessName expects.
    auto exe = dir / "clashx";
    std::filesystem::copy_file("/usr/bin/socat", exe);
    pids.push_back(spawn({exe.string(),
                          "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                          "SYSTEM:true"}));
    // Waits at most 200 sleeps of 20 ms, about 4 s plus the scans, and stops as soon as the
    // listener is seen.
    for (int i = 0; i < 200 && !SystemProxy::listeningProcessName(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Crowd() {
    // Signal everyone before waiting for anyone, so that the sleepers exit side by side. The p > 0
    // test matters: kill(-1) would signal every process this user may signal.
    for (pid_t p : pids) {
      if (p > 0) kill(p, SIGTERM);
    }
    for (pid_t p : pids) {
      if (p > 0) waitpid(p, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

Crowd& crowd() {
  static Crowd c;
  return c;
}

void BM_ListeningProcessName(benchmark::State& state) {
  int port = crowd().port;
  for (auto _ : state) {
    auto name = SystemProxy::listeningProcessName(port);
    if (name != "clashx") state.SkipWithError("listener not found");
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_ListeningProcessName)->Unit(benchmark::kMillisecond);

void BM_SsLtnp(benchmark::State& state) {
  std::string filter = "sport = :" + std::to_string(crowd().port);
  for (auto _ : state) {
    auto r = ProcessRunner::run({"/usr/bin/ss", "-Hltnp", filter});
    if (!r || r->output.find("pid=") == std::string::npos)
      state.SkipWithError("ss found no listener");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SsLtnp)->Unit(benchmark::kMillisecond);

// The unfiltered listing, as `ss -ltnp` is usually typed.
void BM_SsLtnpAll(benchmark::State& state) {
  // Called only so that the crowd exists when a filter selects this benchmark alone.
  crowd();
  for (auto _ : state) {
    auto r = ProcessRunner::run({"/usr/bin/ss", "-Hltnp"});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SsLtnpAll)->Unit(benchmark::kMillisecond);

}  // namespace
