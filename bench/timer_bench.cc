// Arm and cancel cost with 10k and 100k live timers, on the fake clock (the
// table alone) and on the system clock (the table with its timer thread
// asleep). Builds against the Clock interface alone as well, so that
// timer_before_after.sh can run the same cases on an older clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "common/clock/clock.h"
#include "common/clock/fake_clock.h"

#if __has_include("common/clock/timer_queue.h")
#define HAVE_TIMER_HANDLES 1
#endif

// Allocations made while measuring, reported per operation.
static std::atomic<std::size_t> g_allocs{0};
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using korrin::common::clock::Clock;
using korrin::common::clock::Duration;
using korrin::common::clock::FakeClock;
using korrin::common::clock::Timer;
using namespace std::chrono_literals;

constexpr std::size_t kDelays = 1 << 16;

// Deadlines an hour or two out: nothing fires while measuring, and new
// timers land at random places among the live ones.
std::vector<Duration> Delays() {
  std::mt19937_64 rng(42);
  std::vector<Duration> d(kDelays);
  for (auto& x : d) x = 1h + Duration(static_cast<Duration::rep>(rng() % 3'600'000'000'000ull));
  return d;
}

void Report(benchmark::State& state, std::size_t allocs_before) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - allocs_before) / static_cast<double>(state.iterations()));
}

// The clock of a case and its live timers, armed through AfterFunc. They are
// stopped in deadline order: the old clock scanned from the earliest for
// every stop, and a teardown in any other order took minutes.
struct Live {
  std::unique_ptr<FakeClock> fake;
  Clock& clk;
  std::vector<Duration> delays = Delays();
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<Duration> due;

  explicit Live(benchmark::State& state)
      : fake(state.range(1) == 0 ? std::make_unique<FakeClock>() : nullptr),
        clk(fake ? static_cast<Clock&>(*fake) : korrin::common::clock::System()) {}
  void ArmLegacy(std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
      due.push_back(delays[static_cast<std::size_t>(i) % kDelays]);
      timers.push_back(clk.AfterFunc(due.back(), [] {}));
    }
  }
  ~Live() {
    std::vector<std::size_t> order(timers.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return due[a] < due[b]; });
    for (std::size_t i : order) timers[i]->Stop();
  }
};

// A new timer armed and stopped at once through the Clock interface.
void BM_AfterFuncStop(benchmark::State& state) {
  Live live(state);
  live.ArmLegacy(state.range(0));
  std::size_t k = 0;
  std::size_t allocs = g_allocs.load();
  for (auto _ : state) {
    auto t = live.clk.AfterFunc(live.delays[k++ % kDelays], [] {});
    benchmark::DoNotOptimize(t->Stop());
  }
  Report(state, allocs);
}

// A random live timer stopped and armed again, as a connection resets its
// retransmission timer.
void BM_StopLiveAndRearm(benchmark::State& state) {
  Live live(state);
  live.ArmLegacy(state.range(0));
  std::mt19937 rng(7);
  std::size_t k = 0;
  std::size_t allocs = g_allocs.load();
  for (auto _ : state) {
    std::size_t i = rng() % live.timers.size();
    live.timers[i]->Stop();
    live.due[i] = live.delays[k++ % kDelays];
    live.timers[i] = live.clk.AfterFunc(live.due[i], [] {});
  }
  Report(state, allocs);
}

#ifdef HAVE_TIMER_HANDLES
using korrin::common::clock::TimerHandle;

// Live timers armed by handle, cancelled when the case ends.
struct LiveHandles : Live {
  std::vector<TimerHandle> handles;
  explicit LiveHandles(benchmark::State& state) : Live(state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      handles.push_back(clk.Arm(delays[static_cast<std::size_t>(i) % kDelays], [] {}));
    }
  }
  ~LiveHandles() {
    for (auto h : handles) clk.Cancel(h);
  }
};

void BM_HandleArmCancel(benchmark::State& state) {
  LiveHandles live(state);
  std::size_t k = 0;
  std::size_t allocs = g_allocs.load();
  for (auto _ : state) {
    TimerHandle h = live.clk.Arm(live.delays[k++ % kDelays], [] {});
    benchmark::DoNotOptimize(live.clk.Cancel(h));
  }
  Report(state, allocs);
}

// The same reset by handle: one heap move, no allocation.
void BM_HandleRearmLive(benchmark::State& state) {
  LiveHandles live(state);
  std::mt19937 rng(7);
  std::size_t k = 0;
  std::size_t allocs = g_allocs.load();
  for (auto _ : state) {
    auto h = live.handles[rng() % live.handles.size()];
    benchmark::DoNotOptimize(live.clk.Rearm(h, live.delays[k++ % kDelays]));
  }
  Report(state, allocs);
}
#endif

// {live timers, 0 = fake clock / 1 = system clock}
void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"live", "system"});
  for (int sys : {0, 1}) {
    for (int n : {10'000, 100'000}) b->Args({n, sys});
  }
}

BENCHMARK(BM_AfterFuncStop)->Apply(Cases);
BENCHMARK(BM_StopLiveAndRearm)->Apply(Cases);
#ifdef HAVE_TIMER_HANDLES
BENCHMARK(BM_HandleArmCancel)->Apply(Cases);
BENCHMARK(BM_HandleRearmLive)->Apply(Cases);
#endif

}  // namespace
