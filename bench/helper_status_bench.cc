// "status" requests per second over the helper's socket (peer check, line,
// supervisor, reply), and connect's longest hold of the supervisor lock on
// the fake clock, set against the app's 40 s window.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "helper/pf/anchor.h"
#include "helper/server/server.h"
#include "helper/supervisor/supervisor.h"
#include "helper/tests/testutil/fake_system.h"

namespace {
using namespace tivane::helper;

struct Rig {
  testing::FakeSystem sys;
  Supervisor sup{sys, nullptr};
  std::string dir, path;
  std::unique_ptr<Server> server;
};

Rig& rig() {
  static Rig* r = [] {
    auto* r = new Rig;
    char self[PATH_MAX];
    if (!realpath("/proc/self/exe", self)) std::abort();
    r->dir = (std::filesystem::temp_directory_path() / ("helper-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(r->dir);
    r->path = r->dir + "/helper.sock";
    r->server = std::make_unique<Server>(
        PeerChecker(self, nullptr),
        [r](const Request& q, pid_t pid) {
          return Answer{r->sup.handle(q, pid).line(), {}};
        },
        [](const std::string&) {});
    if (!r->server->listen(r->path).empty()) std::abort();
    std::atexit([] {
      rig().server.reset();
      std::filesystem::remove_all(rig().dir);
    });
    return r;
  }();
  return *r;
}

void BM_StatusOverSocket(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("the peer check needs a root-owned program");
    return;
  }
  Rig& r = rig();
  const char line[] = "{\"cmd\":\"status\"}\n";
  char buf[256];
  std::int64_t refused = 0;
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, r.path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      state.SkipWithError("connect failed");
      break;
    }
    (void)::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
    ssize_t n = 0, got = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got += n;
    if (got == 0) ++refused;  // closed at accept: the cap was full
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() - refused);
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
}
// Above 16 clients the rest are refused by design; 16 fill the cap exactly.
BENCHMARK(BM_StatusOverSocket)->Threads(1)->Threads(16)->UseRealTime();

// The engine takes its whole 15 s start-up wait, DNS never turns primary and
// the routes never win: every wait of connect runs to its end.
struct SlowMachine : testing::FakeSystem {
  Result<std::unique_ptr<EngineProcess>> startEngine(const Params& p, Tunnel& t, const Account& a) override {
    uptime += 15 * kSecond;
    return FakeSystem::startEngine(p, t, a);
  }
};

void BM_ConnectWorstLockHold(benchmark::State& state) {
  double held = 0;
  for (auto _ : state) {
    SlowMachine f;
    f.processes[400] = 11;
    f.routeInterfaces = {"en0"};
    f.pfctlAnswer = [](const Args& a) {
      if (a == pfctl::showRules()) return testing::Out("anchor \"com.apple/*\"\n");
      if (a == pfctl::enable()) return testing::Out("Token : 1\n");
      return testing::Out("");
    };
    Supervisor sup(f, nullptr);
    Request r;
    r.cmd = "start";
    r.params =
        "ADDRESS=203.0.113.7\nPORT=443\nID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\nSNI=a.bc\n"
        "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-x\nSID=\nFP=chrome\nDNS=1.1.1.1\n";
    r.expiresAt = f.now + 60;
    r.ownerPid = 400;
    std::int64_t before = f.uptime;
    benchmark::DoNotOptimize(sup.handle(r, 400));
    held = static_cast<double>(f.uptime - before) / kSecond;
  }
  state.counters["lock_hold_s"] = held;
  state.counters["app_window_s"] = 40;
}
BENCHMARK(BM_ConnectWorstLockHold);

}  // namespace
