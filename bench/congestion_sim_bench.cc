// Simulated goodput and queueing delay of the Hysteria congestion
// controllers over a table of bottleneck links, beside the link's ideal (its
// rate less random loss). Nothing here is timed: each case runs the
// discrete-event link model once and reports its figures as counters.
//
//   build/release/bench/congestion_sim_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>

#include "testutil/link_sim.h"
#include "transport/internet/hysteria/congestion/bbr/bbr_sender.h"
#include "transport/internet/hysteria/congestion/brutal/brutal.h"

namespace {

using namespace korrin;
namespace cc = transport::internet::hysteria::congestion;

class FixedClock final : public cc::bbr::Clock {
 public:
  tivane::platform::quic::Instant Now() const override { return 1; }
};
const FixedClock kClock;

testutil::LinkProfile Link(const benchmark::State& state) {
  testutil::LinkProfile link;
  link.mbit = static_cast<double>(state.range(0));
  link.rtt_ms = static_cast<double>(state.range(1));
  link.loss = static_cast<double>(state.range(2)) / 1000;
  link.seconds = link.rtt_ms >= 100 ? 30 : 15;
  return link;
}

void Report(benchmark::State& state, const testutil::LinkResult& r, double ideal) {
  state.counters["goodput_mbit"] = r.goodput_mbit;
  state.counters["ideal_mbit"] = ideal;
  state.counters["of_ideal"] = ideal > 0 ? r.goodput_mbit / ideal : 0;
  state.counters["queue_ms"] = r.mean_queue_ms;
  state.counters["queue_max_ms"] = r.max_queue_ms;
  state.counters["sent_mbit"] = r.sent_mbit;
  state.counters["drops_queue"] = static_cast<double>(r.queue_drops);
}

void BM_BBR(benchmark::State& state, const char* profile) {
  auto link = Link(state);
  for (auto _ : state) {
    auto s = cc::bbr::NewBbrSender(kClock, 1280, profile);
    auto r = testutil::RunLink(link, *s);
    Report(state, r, r.ideal_mbit);
  }
}

// Brutal is told to send at 80 % of the bottleneck, as a user who knows the
// link would configure it; its ideal is that target.
void BM_Brutal(benchmark::State& state) {
  auto link = Link(state);
  const double target = 0.8 * link.mbit;
  for (auto _ : state) {
    cc::brutal::BrutalSender s(static_cast<std::int64_t>(target * 1e6 / 8), false);
    auto r = testutil::RunLink(link, s);
    Report(state, r, target);
  }
}

void Links(benchmark::internal::Benchmark* b) {
  for (int mbit : {10, 100, 1000}) {
    for (int rtt : {10, 50, 200}) {
      for (int loss_permille : {0, 10, 50}) b->Args({mbit, rtt, loss_permille});
    }
  }
  b->ArgNames({"mbit", "rtt_ms", "loss_permille"})->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_BBR, standard, "standard")->Apply(Links);
BENCHMARK_CAPTURE(BM_BBR, conservative, "conservative")->Apply(Links);
BENCHMARK(BM_Brutal)->Apply(Links);

}  // namespace
