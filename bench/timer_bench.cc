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
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// Live timers are stopped in deadline order: the old clock scanned from the
// earliest for every stop, and a teardown in any other order took minutes.
template <class T, class Stop>
void StopInDeadlineOrder(std::vector<T>& live, const std::vector<Duration>& due, Stop stop) {
  std::vector<std::size_t> order(live.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return due[a] < due[b]; });
  for (std::size_t i : order) stop(live[i]);
}

void Report(benchmark::State& state, std::size_t allocs_before) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - allocs_before) / static_cast<double>(state.iterations()));
}

Clock& Pick(benchmark::State& state, std::unique_ptr<FakeClock>& fake) {
  if (state.range(1) == 0) {
    fake = std::make_unique<FakeClock>();
    return *fake;
  }
  return korrin::common::clock::System();
}

// A new timer armed and stopped at once through the Clock interface.
void BM_AfterFuncStop(benchmark::State& state) {
  std::unique_ptr<FakeClock> fake;
  Clock& clk = Pick(state, fake);
  auto delays = Delays();
  std::vector<std::unique_ptr<Timer>> live;
  std::vector<Duration> due;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    due.push_back(delays[static_cast<std::size_t>(i) % kDelays]);
    live.push_back(clk.AfterFunc(due.back(), [] {}));
  }
  std::size_t k = 0;
  std::size_t allocs = g_allocs.load();
  for (auto _ : state) {
    auto t = clk.AfterFunc(delays[k++ % kDelays], [] {});
    benchmark::DoNotOptimize(t->Stop());
  }
  Report(state, allocs);
  StopInDeadlineOrder(live, due, [](auto& t) { t->Stop(); });
}

// A random live timer stopped and armed again, as a connection resets its
// retransmission timer.
void BM_StopLiveAndRearm(benchmark::State& state) {
  std::unique_ptr<FakeClock> fake;
  Clock& clk = Pick(state, fake);
  auto delays = Delays();
  std::vector<std::unique_ptr<Timer>> live;
  std::vector<Duration> due;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    due.push_back(delays[static_cast<std::size_t>(i) % kDelays]);
    live.push_back(clk.AfterFunc(due.back(), [] {}));
  }
  std::mt19937 rng(7);
  std::size_t k = 0;
  std::size_t allocs = g_allocs.load();
  for (auto _ : state) {
    std::size_t i = rng() % live.size();
    live[i]->Stop();
    due[i] = delays[k++ % kDelays];
    live[i] = clk.AfterFunc(due[i], [] {});
  }
  Report(state, allocs);
  StopInDeadlineOrder(live, due, [](auto& t) { t->Stop(); });
}

#ifdef HAVE_TIMER_HANDLES
using korrin::common::clock::TimerHandle;

void BM_HandleArmCancel(benchmark::State& state) {
  std::unique_ptr<FakeClock> fake;
  Clock& clk = Pick(state, fake);
  auto delays = Delays();
  std::vector<TimerHandle> live;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    live.push_back(clk.Arm(delays[static_cast<std::size_t>(i) % kDelays], [] {}));
  }
  std::size_t k = 0;
  std::size_t allocs = g_allocs.load();
  for (auto _ : state) {
    TimerHandle h = clk.Arm(delays[k++ % kDelays], [] {});
    benchmark::DoNotOptimize(clk.Cancel(h));
  }
  Report(state, allocs);
  for (auto h : live) clk.Cancel(h);
}

// The same reset by handle: one heap move, no allocation.
void BM_HandleRearmLive(benchmark::State& state) {
  std::unique_ptr<FakeClock> fake;
  Clock& clk = Pick(state, fake);
  auto delays = Delays();
  std::vector<TimerHandle> live;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    live.push_back(clk.Arm(delays[static_cast<std::size_t>(i) % kDelays], [] {}));
  }
  std::mt19937 rng(7);
  std::size_t k = 0;
  std::size_t allocs = g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(clk.Rearm(live[rng() % live.size()], delays[k++ % kDelays]));
  }
  Report(state, allocs);
  for (auto h : live) clk.Cancel(h);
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
