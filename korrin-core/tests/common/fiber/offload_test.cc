/*
 * Checks that Offload runs a blocking call on a separate thread, suspends only the calling fiber
 * and returns once the call has finished. A null result means the call ran; an error means it was
 * refused and never ran. The tests hold calls open with flags and latches to fix the order of
 * events, and read plain variables only after Join. The cases cover a worker kept free, use from a
 * plain thread, a full queue and an interrupt during the call.
 */
#include "common/fiber/offload.h"

#include <netdb.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "common/fiber/runtime.h"
#include "common/fiber/wait.h"

namespace korrin::common::fiber {
namespace {

using namespace std::chrono_literals;

TEST(FiberOffload, BlockingCallLeavesTheWorkerToOtherFibers) {
  // A single worker makes the test strict: if the offloaded call held it, fiber b could never run
  // and the call would never end.
  Runtime rt({.workers = 1, .offload_threads = 2});
  std::atomic<bool> other_ran{false};
  std::thread::id worker_thread, call_thread;
  int result = 0;
  auto a = rt.Spawn([&] {
    worker_thread = std::this_thread::get_id();
    error e = Offload([&] {
      call_thread = std::this_thread::get_id();
      // Ends only if the one worker goes on running fiber b meanwhile.
      while (!other_ran.load()) std::this_thread::sleep_for(1ms);
      result = 42;
    });
    EXPECT_EQ(e, nullptr);
  });
  auto b = rt.Spawn([&] { other_ran = true; });
  ASSERT_TRUE(a.ok() && b.ok());
  a->Join();
  b->Join();
  EXPECT_EQ(result, 42);
  EXPECT_NE(call_thread, worker_thread);
}

TEST(FiberOffload, ResolvesLocalhostOnFibersAndThreads) {
  Runtime rt({.workers = 1});
  auto resolve = [] {
    // Starts at -1 so that a call that never ran cannot pass for getaddrinfo's success value, 0.
    int rc = -1;
    error e = Offload([&] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      rc = ::getaddrinfo("localhost", "443", &hints, &res);
      if (res != nullptr) ::freeaddrinfo(res);
    });
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(rc, 0) << ::gai_strerror(rc);
  };
  // First from the plain test thread, then from a fiber: the same code must work in both places.
  resolve();
  auto h = rt.Spawn(resolve);
  ASSERT_TRUE(h.ok());
  h->Join();
}

TEST(FiberOffload, FullQueueRefusesAndQueuedCallsStillRun) {
  // One thread and one queue slot leave room for two calls at a time, one running and one waiting,
  // so the third must be refused.
  Runtime rt({.workers = 2, .offload_threads = 1, .offload_queue = 1});
  std::latch release(1);
  std::atomic<int> ran{0};
  std::atomic<bool> running{false};
  auto blocker = rt.SpawnOn(0, [&] {
    EXPECT_EQ(Offload([&] {
                running = true;
                release.wait();
                ++ran;
              }),
              nullptr);
  });
  ASSERT_TRUE(blocker.ok());
  while (!running.load()) std::this_thread::sleep_for(1ms);
  // The one thread is busy: one call waits in the queue, the next is refused.
  std::atomic<bool> queued{false};
  auto waiting = rt.SpawnOn(1, [&] {
    queued = true;
    EXPECT_EQ(Offload([&] { ++ran; }), nullptr);
  });
  ASSERT_TRUE(waiting.ok());
  while (!queued.load()) std::this_thread::sleep_for(1ms);
  // The flag is set just before Offload is entered, so it does not prove that the call is in the
  // queue yet. The pause gives it time to get there.
  std::this_thread::sleep_for(10ms);
  error refused;
  auto third = rt.SpawnOn(1, [&] { refused = Offload([&] { ++ran; }); });
  ASSERT_TRUE(third.ok());
  third->Join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Error(), "offload queue full");
  // Released only after the refusal was seen, since a free thread would empty the queue and let
  // the third call in. The blocker and the waiting call then make `ran` 2.
  release.count_down();
  blocker->Join();
  waiting->Join();
  EXPECT_EQ(ran.load(), 2);
}

TEST(FiberOffload, InterruptedFiberWaitsForItsCall) {
  Runtime rt({.workers = 1});
  std::atomic<bool> started{false};
  std::latch release(1);
  bool written_before_return = false;
  error after;
  auto h = rt.Spawn([&] {
    // Offload must not return early on an interrupt: the call would then write to a frame that may
    // be gone.
    int slot = 0;  // in the fiber's frame, written by the offloaded call
    EXPECT_EQ(Offload([&] {
                started = true;
                release.wait();
                slot = 7;
              }),
              nullptr);
    written_before_return = slot == 7;
    // The interrupt is kept for the next interruptible wait.
    after = SleepUntil(Now() + 1h);
  });
  ASSERT_TRUE(h.ok());
  while (!started.load()) std::this_thread::sleep_for(1ms);
  h->Interrupt();
  std::this_thread::sleep_for(10ms);
  // The interrupt has arrived but the call is still held by the latch, so the fiber cannot have
  // ended.
  EXPECT_FALSE(h->Done());
  release.count_down();
  h->Join();
  EXPECT_TRUE(written_before_return);
  // The one-hour sleep ends at once with the interrupt that came during the call, which shows that
  // Offload did not swallow it.
  EXPECT_TRUE(Is(after, ErrInterrupted()));
}

}  // namespace
}  // namespace korrin::common::fiber
