/*
 * Ends a Runtime by leaving its scope while fibers are still blocked or still spawning, and checks
 * what becomes of them. The first test blocks fibers in different waits, lets the destructor break
 * those waits and compares the errors the fibers noted. The second has fibers spawn without pause
 * until the destructor makes Spawn refuse. What the fibers write to is declared before the
 * Runtime, so it outlives them.
 */
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fiber/offload.h"
#include "common/fiber/runtime.h"
#include "common/fiber/wait.h"
#include "testutil/process_threads.h"

namespace korrin::common::fiber {
namespace {

using namespace std::chrono_literals;

TEST(FiberShutdown, EndsEveryBlockedFiberAndLeavesNoThread) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Event never;
  Parker parker;
  std::mutex mu;
  std::vector<std::string> ended;  // the wait each fiber came out of, and with what
  // Taken before the Runtime exists, so that its threads count as new in both checks below.
  const auto threads_before = testutil::ThreadIds();
  // Fibers on different workers call this at about the same time, hence the lock; a null error is
  // noted as "no error".
  auto note = [&](const char* what, const error& e) {
    std::lock_guard lock(mu);
    ended.push_back(std::string(what) + ": " + (e ? e->Error() : "no error"));
  };
  std::atomic<int> blocked{0};
  {
    Runtime rt({.workers = 3, .offload_threads = 2});
    // A server-like loop that goes on until its wait fails.
    ASSERT_TRUE(rt.SpawnOn(0, [&] {
                    ++blocked;
                    Result<std::uint32_t> r = 0u;
                    // Nothing is written to the pipe and its write end stays open, so only an
                    // error can end this loop.
                    while ((r = WaitFd(p[0], EPOLLIN)).ok()) {
                    }
                    note("descriptor", r.err());
                  }).ok());
    ASSERT_TRUE(rt.SpawnOn(1, [&] {
                    ++blocked;
                    note("sleep", SleepUntil(kNoDeadline));
                  }).ok());
    ASSERT_TRUE(rt.SpawnOn(2, [&] {
                    ++blocked;
                    note("event", never.Wait());
                  }).ok());
    // The joiner waits, uninterruptibly, for a child the stop ends.
    ASSERT_TRUE(rt.SpawnOn(2, [&] {
                    auto child = rt.Spawn([&] {
                      ++blocked;
                      note("parker", parker.Park());
                    });
                    ASSERT_TRUE(child.ok());
                    // The fifth count: three lone fibers, the child and this joiner. Counts go up
                    // just before the waits, so a fiber may still be on its way into one when the
                    // stop begins.
                    ++blocked;
                    child->Join();
                    // Nothing new starts once the runtime ends.
                    auto late = rt.Spawn([] {});
                    note("spawn", late.ok() ? nullptr : late.err());
                  }).ok());
    while (blocked.load() < 5) std::this_thread::sleep_for(1ms);
    EXPECT_GT(testutil::ThreadsSince(threads_before), 0u);
  }
  // The fibers end in no fixed order.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended,
            (std::vector<std::string>{"descriptor: fiber interrupted", "event: fiber interrupted",
                                      "parker: fiber interrupted", "sleep: fiber interrupted",
                                      "spawn: fiber runtime is stopping"}));
  EXPECT_EQ(testutil::ThreadsLeftSince(threads_before), 0u);
  ::close(p[0]);
  ::close(p[1]);
}

// Fibers keep spawning sleepers while the runtime ends: each spawn is either
// refused or its fiber is interrupted with the rest, and the end comes.
TEST(FiberShutdownConcurrency, SpawnsRacingTheEndAreRefusedOrEnded) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0}, refused{0};
    {
      Runtime rt({.workers = 4});
      for (std::size_t w = 0; w < 4; ++w) {
        ASSERT_TRUE(rt.SpawnOn(w, [&] {
                        for (;;) {
                          auto h = rt.Spawn([&] { (void)SleepUntil(kNoDeadline); });
                          if (!h.ok()) {
                            // A spawner leaves at its first refusal, so four spawners make exactly
                            // four refusals, however many spawns went through before.
                            ++refused;
                            return;
                          }
                          ++started;
                          Yield();
                        }
                      }).ok());
      }
      while (started.load() < 100) std::this_thread::yield();
    }
    EXPECT_EQ(refused.load(), 4);
  }
}

}  // namespace
}  // namespace korrin::common::fiber
