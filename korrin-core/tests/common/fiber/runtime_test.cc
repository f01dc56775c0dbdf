#include "common/fiber/runtime.h"

#include <alloca.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/fiber/wait.h"
#include "platform/sync/park.h"
#include "testutil/stack_pages.h"

namespace korrin::common::fiber {
namespace {

TEST(FiberRuntime, RunsOnWorkersAndJoinsFromThreadsAndFibers) {
  Runtime rt({.workers = 2});
  const auto caller = std::this_thread::get_id();
  std::thread::id outer_thread, inner_thread;
  bool outer_on_fiber = false, inner_done_seen = false;
  auto outer = rt.Spawn([&] {
    outer_thread = std::this_thread::get_id();
    outer_on_fiber = OnFiber() && CurrentRuntime() == &rt && static_cast<bool>(Current());
    // A fiber spawned from a fiber starts on the same worker and the join
    // suspends only the joiner.
    auto inner = rt.Spawn([&] { inner_thread = std::this_thread::get_id(); });
    ASSERT_TRUE(inner.ok());
    inner->Join();
    inner_done_seen = inner->Done();
  });
  ASSERT_TRUE(outer.ok());
  outer->Join();
  EXPECT_TRUE(outer->Done());
  EXPECT_NE(outer_thread, caller);
  EXPECT_EQ(inner_thread, outer_thread);
  EXPECT_TRUE(outer_on_fiber);
  EXPECT_TRUE(inner_done_seen);
  EXPECT_FALSE(OnFiber());
  EXPECT_FALSE(Current());
  EXPECT_EQ(rt.Fibers(), 0u);
}

// By default one worker per core the process may use, not per core the
// machine has: under taskset or a container's cpuset the others would only
// take turns on the same cores.
TEST(FiberRuntime, DefaultWorkersFollowTheCoresTheProcessMayUse) {
  cpu_set_t was;
  ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
    if (CPU_ISSET(c, &was)) cpus.push_back(c);
  for (std::size_t n = 1; n <= cpus.size(); ++n) {
    SCOPED_TRACE(n);
    cpu_set_t only;
    CPU_ZERO(&only);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &only);
    ASSERT_EQ(sched_setaffinity(0, sizeof only, &only), 0);
    const std::size_t workers = Runtime().Workers();
    ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
    EXPECT_EQ(workers, n);
  }
  EXPECT_EQ(Runtime().Workers(), static_cast<std::size_t>(CPU_COUNT(&was)));
  EXPECT_EQ(Runtime({.workers = 3}).Workers(), 3u);
}

TEST(FiberRuntime, YieldTakesTurnsAndNeverMovesAFiber) {
  Runtime rt({.workers = 1});
  std::mutex mu;
  std::string order;
  bool stayed = true;
  auto body = [&](char name) {
    return [&, name] {
      const auto home = std::this_thread::get_id();
      for (int i = 0; i < 3; ++i) {
        {
          std::lock_guard lock(mu);
          order += name;
        }
        Yield();
        if (std::this_thread::get_id() != home) stayed = false;
      }
    };
  };
  // Both are queued before the worker runs either: the first fiber spawns the other.
  auto a = rt.Spawn([&] {
    auto b = rt.Spawn(body('b'));
    ASSERT_TRUE(b.ok());
    body('a')();
    b->Join();
  });
  ASSERT_TRUE(a.ok());
  a->Join();
  EXPECT_EQ(order, "ababab");
  EXPECT_TRUE(stayed);
}

TEST(FiberRuntime, RefusedSpawnsReturnErrorsAndTheRuntimeGoesOn) {
  struct Case {
    const char* name;
    Options opts;
    std::size_t started_first;  // fibers that must start before the refusal
    std::string text;
    int errnum;
  };
  const Case cases[] = {
      {"limit", {.workers = 1, .max_fibers = 2}, 2, "fiber limit reached", 0},
      // Beyond the address space: no mapping can hold it.
      {"no stack",
       {.workers = 1, .stack_size = std::size_t{1} << 50},
       0,
       "mmap fiber stack: Cannot allocate memory",
       ENOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(c.opts);
    std::atomic<bool> release{false};
    std::vector<FiberHandle> held;
    for (std::size_t i = 0; i < c.started_first; ++i) {
      auto h = rt.Spawn([&] {
        while (!release.load()) Yield();
      });
      ASSERT_TRUE(h.ok());
      held.push_back(*h);
    }
    auto refused = rt.Spawn([] { ADD_FAILURE() << "a refused fiber ran"; });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.err()->Error(), c.text);
    EXPECT_EQ(ErrnoOf(refused.err()), c.errnum);
    release = true;
    for (auto& h : held) h.Join();
    EXPECT_EQ(rt.Fibers(), 0u);
    if (c.started_first > 0) {
      // The room of ended fibers is given back.
      bool ran = false;
      auto again = rt.Spawn([&] { ran = true; });
      ASSERT_TRUE(again.ok());
      again->Join();
      EXPECT_TRUE(ran);
    }
  }
}

// An exception that leaves a fiber (from a container, an allocation, a
// library; or not a std::exception at all) ends that fiber alone with a line
// in the log: a fiber parked beside it on the same worker goes on, and the
// worker runs new fibers after it.
TEST(FiberRuntime, AnExceptionEndsItsFiberAloneWithALogLine) {
  struct Case {
    std::function<void()> raise;
    const char* line;
  };
  const Case cases[] = {
      {[] {
         std::vector<int> v;
         v.reserve(v.max_size() + 1);  // std::length_error
       },
       "fiber ended by an exception: vector::reserve"},
      {[] { throw std::bad_alloc(); }, "fiber ended by an exception: std::bad_alloc"},
      {[] { throw 42; }, "fiber ended by an exception: (not a std::exception)"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Runtime rt({.workers = 1});
    Event resume;
    bool neighbour_done = false;
    auto neighbour = rt.Spawn([&] {
      (void)resume.Wait();
      neighbour_done = true;
    });
    ASSERT_TRUE(neighbour.ok());
    auto thrower = rt.Spawn(c.raise);
    ASSERT_TRUE(thrower.ok());
    thrower->Join();
    resume.Set();
    neighbour->Join();
    EXPECT_TRUE(neighbour_done);
    bool after = false;
    auto later = rt.Spawn([&] { after = true; });
    ASSERT_TRUE(later.ok());
    later->Join();
    EXPECT_TRUE(after);
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t seen = 0;
    for (std::size_t at = 0; (at = err.find(c.line, at)) != std::string::npos; ++at) ++seen;
    EXPECT_EQ(seen, 1u) << err;
  }
}

int Deep(int n) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(n);
  return n == 0 ? pad[0] : Deep(n - 1) + pad[0];
}

TEST(FiberRuntimeDeathTest, OverflowHitsTheGuardPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt({.workers = 1, .stack_size = 16 * 1024});
        auto h = rt.Spawn([] { Deep(1000); });
        if (h.ok()) h->Join();
      },
      "fiber stack overflow: fiber 0x[0-9a-f]+ on worker 0 ran past its 16384-byte stack");
  // The same depth fits a larger stack.
  Runtime rt({.workers = 1, .stack_size = 2 * 1024 * 1024});
  auto h = rt.Spawn([] { Deep(1000); });
  ASSERT_TRUE(h.ok());
  h->Join();
}

using testutil::deepest;
using testutil::DeepMark;
using testutil::Resident;

// A fiber parked after deep calls gives their pages back once it has not run
// for a trim period, and the same depth works again afterwards.
TEST(FiberRuntime, AParkedFiberGivesBackThePagesBelowItsFrame) {
  Runtime rt({.workers = 1, .stack_size = 512 * 1024,
              .trim_parked_after = std::chrono::milliseconds(20)});
  std::atomic<std::uintptr_t> top{0};
  std::atomic<std::size_t> before{0};
  Event go;
  int again = -1;
  auto h = rt.Spawn([&] {
    volatile char here = 0;
    DeepMark(200);
    before = Resident(deepest, reinterpret_cast<std::uintptr_t>(&here) - 8192);
    top = reinterpret_cast<std::uintptr_t>(&here) - 8192;
    (void)go.Wait();
    again = DeepMark(200);
  });
  ASSERT_TRUE(h.ok());
  std::size_t now = ~std::size_t{0};
  for (int i = 0; i < 300 && now > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (top != 0) now = Resident(deepest, top);
  }
  go.Set();
  h->Join();
  EXPECT_GE(before, 40u);  // some 200 KiB of frames
  EXPECT_LE(now, 2u);
  EXPECT_EQ(again, DeepMark(200));
}

// Parked at every depth within two pages: what the fiber still holds (its
// frames, the locals just above its wait) survives the trim.
[[gnu::noinline]] bool ParkFrom(std::size_t pad, std::atomic<int>& parked, Event& gate) {
  auto* p = static_cast<volatile char*>(alloca(pad + 1));
  p[0] = 'x';
  volatile std::uint64_t canary = 0x5a5a5a5a5a5a5a5a;
  DeepMark(8);  // pages below the wait, for the trim to take
  parked.fetch_add(1);
  (void)gate.Wait();
  return canary == 0x5a5a5a5a5a5a5a5a && p[0] == 'x';
}

TEST(FiberRuntime, TrimmingAParkedFiberKeepsWhatItHolds) {
  Runtime rt({.workers = 2, .trim_parked_after = std::chrono::milliseconds(10)});
  constexpr std::size_t kStep = 24, kDepths = 2 * 4096 / kStep;
  Event gate;
  std::atomic<int> parked{0}, failed{0};
  std::vector<FiberHandle> fibers;
  for (std::size_t i = 0; i < kDepths; ++i) {
    auto h = rt.Spawn([&, pad = i * kStep] { failed += ParkFrom(pad, parked, gate) ? 0 : 1; });
    ASSERT_TRUE(h.ok());
    fibers.push_back(*h);
  }
  while (parked.load() < static_cast<int>(kDepths))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Several trim periods: each fiber is trimmed in the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate.Set();
  for (auto& f : fibers) f.Join();
  EXPECT_EQ(failed.load(), 0);
}

// What a waiter set to give back goes once its fiber has stayed parked
// through a trim period, once however long it stays; a scope the fiber left
// before parking gives nothing, and neither does one whose fiber keeps
// running (short sleeps) through many periods.
TEST(FiberRuntime, AFiberParkedLongRunsItsIdleReleaseOnce) {
  namespace psync = tivane::platform::sync;
  Runtime rt({.workers = 1, .trim_parked_after = std::chrono::milliseconds(10)});
  auto count = [](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); };
  std::atomic<int> parked_long{0}, left{0}, busy{0};
  std::atomic<bool> busy_done{false};
  Event gate;
  auto waiter = rt.Spawn([&] {
    { psync::IdleRelease gone(count, &left); }
    psync::IdleRelease idle(count, &parked_long);
    (void)gate.Wait();
  });
  ASSERT_TRUE(waiter.ok());
  auto runner = rt.Spawn([&] {
    psync::IdleRelease idle(count, &busy);
    for (int i = 0; i < 200; ++i) psync::SleepFor(std::chrono::milliseconds(1));
    busy_done = true;
  });
  ASSERT_TRUE(runner.ok());
  for (int i = 0; i < 500 && parked_long.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runner->Join();
  ASSERT_TRUE(busy_done.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // more periods parked
  gate.Set();
  waiter->Join();
  EXPECT_EQ(parked_long.load(), 1);
  EXPECT_EQ(left.load(), 0);
  EXPECT_EQ(busy.load(), 0);
}

TEST(FiberConcurrency, HundredThousandShortFibersFromThreadsAndFibers) {
  constexpr int kPerSpawner = 25'000;
  constexpr int kWindow = 1'000;
  Runtime rt({.workers = 4});
  std::atomic<int> ran{0};
  auto spawn_many = [&] {
    std::vector<FiberHandle> window;
    for (int i = 0; i < kPerSpawner; ++i) {
      auto h = rt.Spawn([&] { ran.fetch_add(1, std::memory_order_relaxed); });
      ASSERT_TRUE(h.ok()) << h.err()->Error();
      window.push_back(*h);
      if (window.size() == kWindow) {
        for (auto& w : window) w.Join();
        window.clear();
      }
    }
    for (auto& w : window) w.Join();
  };
  // Two plain threads spawn round the workers, two fibers on their own worker.
  std::thread t1(spawn_many), t2(spawn_many);
  auto f1 = rt.SpawnOn(0, spawn_many);
  auto f2 = rt.SpawnOn(3, spawn_many);
  ASSERT_TRUE(f1.ok() && f2.ok());
  t1.join();
  t2.join();
  f1->Join();
  f2->Join();
  EXPECT_EQ(ran.load(), 4 * kPerSpawner);
  EXPECT_EQ(rt.Fibers(), 0u);
}

}  // namespace
}  // namespace korrin::common::fiber
