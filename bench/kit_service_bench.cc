// The service client's transport: requests over one kept-alive connection
// beside a fresh connection for each, and the time to the first healthy
// endpoint with the primary blackholed. Driven by kit_service_race.sh, which
// runs loopback nginx and the nftables drop in a namespace of its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "TivaneKit/http_session.h"
#include "TivaneKit/tests/testutil/real_loop.h"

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
    auto h = async::spawn(loop, testing::healthRace(&pool, &session, {primary, secondary}));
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
