// The service client's transport: requests over one kept-alive connection
// beside a fresh connection for each, and the time to the first healthy
// endpoint with the primary blackholed. Driven by kit_service_race.sh, which
// runs loopback nginx and the nftables drop in a namespace of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "TivaneKit/endpoint_router.h"
#include "TivaneKit/failover_race.h"
#include "TivaneKit/http_session.h"
#include "TivaneKit/tests/testutil/real_loop.h"
#include "platform/async/offload.h"

using namespace tivane::kit;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void requests(benchmark::State& state, bool fresh) {
  const std::string url = env("KIT_BENCH_HEALTHY");
  if (url.empty()) {
    state.SkipWithError("run through bench/kit_service_race.sh");
    return;
  }
  HttpSession session(HttpSessionOptions{12, 12, env("KIT_BENCH_CA")});
  HttpRequest r;
  r.url = url.substr(0, url.rfind('/')) + "/health";
  for (auto _ : state) {
    if (fresh) session.flush();
    HttpResponse response = session.perform(r);
    if (response.status != 200) state.SkipWithError("no 200");
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_RequestsKeptAlive(benchmark::State& state) { requests(state, false); }
void BM_RequestsFreshConnections(benchmark::State& state) { requests(state, true); }
BENCHMARK(BM_RequestsKeptAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RequestsFreshConnections)->Unit(benchmark::kMicrosecond)->UseRealTime();

async::Task<bool> probeOnPool(async::OffloadPool* pool, HttpSession* session, std::string url) {
  async::Offload<bool> job = async::offload(*pool, [session, url] { return endpointHealthy(*session, url); });
  bool ok = co_await job;
  co_return ok;
}

async::Task<std::optional<int64_t>> race(async::OffloadPool* pool, HttpSession* session,
                                         std::vector<std::string> endpoints) {
  FailoverRace::Probe probe = [pool, session, endpoints](int64_t k) {
    return probeOnPool(pool, session, endpoints[static_cast<size_t>(k)]);
  };
  async::Task<std::optional<int64_t>> t =
      FailoverRace::run(static_cast<int64_t>(endpoints.size()), FailoverTiming{3, 0.5, 6, 30}, probe);
  std::optional<int64_t> winner = co_await std::move(t);
  co_return winner;
}

// The router's race with the primary's packets dropped: the secondary is
// probed at the 0.5 s stagger and wins.
void BM_FirstHealthyEndpointPrimaryBlackholed(benchmark::State& state) {
  const std::string primary = env("KIT_BENCH_BLACKHOLED"), secondary = env("KIT_BENCH_HEALTHY");
  if (primary.empty() || secondary.empty()) {
    state.SkipWithError("run through bench/kit_service_race.sh");
    return;
  }
  HttpSession session(HttpSessionOptions{12, 12, env("KIT_BENCH_CA")});
  testing::RealLoop loop;
  async::OffloadPool pool(4);
  for (auto _ : state) {
    session.flush();
    auto h = async::spawn(loop, race(&pool, &session, {primary, secondary}));
    if (!loop.runUntil([&] { return h.done(); }, 10) || h.get() != 1) state.SkipWithError("secondary did not win");
    // The dropped probe holds a pool thread until its 3 s time-out; let it
    // end so that the next round does not queue behind it.
    state.PauseTiming();
    loop.runUntil([] { return false; }, 3.2);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstHealthyEndpointPrimaryBlackholed)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
