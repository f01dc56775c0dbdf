// A latency pass of 50 and 500 probes to a loopback listener, with the
// model's bound on probes in flight and, in the same run, with every probe
// started at once (the pass before the bound) and with one probe at a time
// (the sum of single probes). Reports the probes measured.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <benchmark/benchmark.h>

#include "TivaneKit/latency.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneKit/tests/testutil/real_loop.h"

using namespace tivane::kit;

namespace {

struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4096);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

void pass(benchmark::State& state, size_t inFlight) {
  const size_t n = static_cast<size_t>(state.range(0));
  Listener listener;
  testing::RealLoop loop;
  async::OffloadPool pool(16);
  // One timed connect per probe on the pool (the meter itself leaves
  // loopback hosts unmeasured).
  AppModel::MeasureLatency measure = [&pool](std::string host, int64_t port) -> async::Task<Latency> {
    async::Offload<Latency> job = async::offload(pool, [host, port] {
      auto t = LatencyMeter::connectTime(host, port, 2.0, std::nullopt);
      return t ? Latency::ms(std::max<int64_t>(1, static_cast<int64_t>(*t * 1000 + 0.5))) : Latency::unreachable();
    });
    Latency l = co_await job;
    co_return l;
  };
  std::vector<SessionWatch::ProbeTarget> probes;
  for (size_t i = 0; i < n; ++i) probes.push_back({"loc" + std::to_string(i), "127.0.0.1", listener.port});
  size_t measured = 0;
  for (auto _ : state) {
    auto h =
        async::spawn(loop, SessionWatch::measureProbes(measure, probes, inFlight ? inFlight : n));
    loop.runUntil([&] { return h.done(); }, 60);
    measured = 0;
    for (const auto& [id, l] : h.get()) measured += l.reachable;
  }
  state.counters["measured"] = static_cast<double>(measured);
}

void BM_LatencyPassBounded(benchmark::State& state) {
  pass(state, SessionWatch::kMaxProbesInFlight);
}
void BM_LatencyPassAllAtOnce(benchmark::State& state) { pass(state, 0); }
void BM_LatencyPassOneAtATime(benchmark::State& state) { pass(state, 1); }
BENCHMARK(BM_LatencyPassBounded)->Arg(50)->Arg(500)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatencyPassAllAtOnce)->Arg(50)->Arg(500)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatencyPassOneAtATime)
    ->Arg(50)
    ->Arg(500)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
