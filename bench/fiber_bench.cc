// The fiber runtime against plain threads in the same run: spawn and join,
// a wake on the same worker and on another worker (a ping-pong: one
// iteration is a round trip, two wakes), and the same with std::thread and a
// condition variable. Also the resident memory of a parked fiber.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fiber/runtime.h"
#include "common/fiber/wait.h"

namespace fiber = korrin::common::fiber;

namespace {

// Runs body on a fiber of rt's given worker and waits for it.
template <class F>
void OnWorker(fiber::Runtime& rt, std::size_t worker, F body) {
  auto h = rt.SpawnOn(worker, body);
  if (!h.ok()) std::abort();
  h->Join();
}

void BM_FiberSpawnJoin(benchmark::State& state) {
  fiber::Runtime rt({.workers = 1});
  OnWorker(rt, 0, [&] {
    for (auto _ : state) {
      auto h = rt.Spawn([] {});
      if (!h.ok()) std::abort();
      h->Join();
    }
  });
}
BENCHMARK(BM_FiberSpawnJoin)->UseRealTime();

void BM_ThreadSpawnJoin(benchmark::State& state) {
  for (auto _ : state) std::thread([] {}).join();
}
BENCHMARK(BM_ThreadSpawnJoin)->UseRealTime();

struct Side {
  fiber::Parker parker;
  std::atomic<long> turn{0};
};

// Waits until me.turn reaches at least n.
void Await(Side& me, long n) {
  while (me.turn.load(std::memory_order_acquire) < n) (void)me.parker.Park();
}

void Pass(Side& peer, long n) {
  peer.turn.store(n, std::memory_order_release);
  peer.parker.Unpark();
}

// Fiber ping-pong; arg 0: both on one worker, 1: on two workers.
void BM_FiberPingPong(benchmark::State& state) {
  const bool cross = state.range(0) == 1;
  fiber::Runtime rt({.workers = 2});
  Side a, b;
  std::atomic<long> rounds{-1};
  auto echo = rt.SpawnOn(cross ? 1 : 0, [&] {
    for (long i = 1;; ++i) {
      Await(b, i);
      long last = rounds.load(std::memory_order_acquire);
      Pass(a, i);
      if (last >= 0 && i >= last) return;
    }
  });
  if (!echo.ok()) std::abort();
  OnWorker(rt, 0, [&] {
    long i = 0;
    for (auto _ : state) {
      ++i;
      Pass(b, i);
      Await(a, i);
    }
    rounds.store(i + 1, std::memory_order_release);
    Pass(b, i + 1);
    Await(a, i + 1);
  });
  echo->Join();
  state.SetLabel(cross ? "two workers" : "one worker");
}
BENCHMARK(BM_FiberPingPong)->Arg(0)->Arg(1)->UseRealTime();

// The same round trip between two threads with a mutex and condition variable.
void BM_ThreadPingPongCondvar(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  long turn_a = 0, turn_b = 0;  // under mu (locals: no annotation)
  bool stop = false;            // under mu
  std::thread echo([&] {
    long seen = 0;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || turn_b > seen; });
      if (stop) return;
      seen = turn_b;
      turn_a = seen;
      cv.notify_all();
    }
  });
  long i = 0;
  for (auto _ : state) {
    ++i;
    std::unique_lock lock(mu);
    turn_b = i;
    cv.notify_all();
    cv.wait(lock, [&] { return turn_a >= i; });
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  echo.join();
}
BENCHMARK(BM_ThreadPingPongCondvar)->UseRealTime();

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory added per parked fiber: 10,000 fibers waiting on one event.
void BM_ParkedFiberResident(benchmark::State& state) {
  constexpr int kParked = 10'000;
  for (auto _ : state) {
    fiber::Runtime rt({.workers = 2});
    fiber::Event go;
    std::atomic<int> parked{0};
    std::vector<fiber::FiberHandle> hs;
    hs.reserve(kParked);
    const long before = ResidentKiB();
    for (int i = 0; i < kParked; ++i) {
      auto h = rt.Spawn([&] {
        ++parked;
        (void)go.Wait();
      });
      if (!h.ok()) std::abort();
      hs.push_back(*h);
    }
    while (parked.load() < kParked) std::this_thread::yield();
    state.counters["KiB_per_fiber"] = static_cast<double>(ResidentKiB() - before) / kParked;
    go.Set();
    for (auto& h : hs) h.Join();
  }
}
BENCHMARK(BM_ParkedFiberResident)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
