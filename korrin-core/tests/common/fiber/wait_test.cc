/*
 * Ends waits on descriptors, sleeps, events and parkers by readiness, deadline, wake or interrupt,
 * and checks which answer comes back. Bodies that must behave alike on a fiber and on a plain
 * thread go through RunOn, while the other tests spawn their fibers themselves. Fibers report
 * through atomics or locals captured by reference, so a test joins them before it reads the final
 * results or leaves the scope. The last tests use thousands of fibers or rounds to make wakes,
 * deadlines and interrupts collide.
 */
#include "common/fiber/wait.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/fiber/runtime.h"
#include "common/fiber/switch.h"
#include "test_pipe.h"

namespace korrin::common::fiber {
namespace {

using namespace std::chrono_literals;

// Runs fn on a fiber of rt, or on the calling thread.
void RunOn(Runtime* rt, const std::function<void()>& fn) {
  if (rt == nullptr) {
    fn();
    return;
  }
  auto h = rt->Spawn(fn);
  ASSERT_TRUE(h.ok());
  // The join makes the call synchronous on a fiber too, so fn may capture the caller's locals by
  // reference.
  h->Join();
}

using testing::Pipe;

TEST(FiberWaitFd, SameAnswersOnFibersAndThreads) {
  struct Case {
    const char* name;
    // Makes the descriptor to wait on; may start a peer that acts later.
    std::function<int(Pipe&, std::vector<std::thread>&)> setup;
    std::uint32_t events;
    std::chrono::milliseconds timeout;
    std::uint32_t want_events;  // all of these seen, when no error
    std::string want_error;     // "" for none; "*x": ends in x (the call named differs)
    int want_errno;
  };
  const Case cases[] = {
      {"written later",
       [](Pipe& p, std::vector<std::thread>& peers) {
         peers.emplace_back([w = p.w] {
           std::this_thread::sleep_for(20ms);
           (void)!::write(w, "x", 1);
         });
         return p.r;
       },
       EPOLLIN, 10s, EPOLLIN, "", 0},
      {"idle until the deadline", [](Pipe& p, std::vector<std::thread>&) { return p.r; }, EPOLLIN,
       30ms, 0, "fiber wait timed out", 0},
      {"writer gone",
       [](Pipe& p, std::vector<std::thread>&) {
         ::close(std::exchange(p.w, -1));
         // The exchange left -1 in the Pipe, so its destructor does not close that number again.
         // The hang-up is reported although only EPOLLIN was asked for.
         return p.r;
       },
       EPOLLIN, 10s, EPOLLHUP, "", 0},
      {"room to write", [](Pipe& p, std::vector<std::thread>&) { return p.w; }, EPOLLOUT, 10s,
       EPOLLOUT, "", 0},
      // Closed after the pipe is made, so that nothing reuses its number.
      {"closed descriptor",
       [](Pipe&, std::vector<std::thread>&) {
         int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
         ::close(fd);
         return fd;
       },
       EPOLLIN, 10s, 0, "*: Bad file descriptor", EBADF},
  };
  Runtime rt({.workers = 1});
  // The cast gives both list elements one type; a bare nullptr beside &rt would not deduce.
  for (Runtime* where : {static_cast<Runtime*>(nullptr), &rt}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (where != nullptr ? " on a fiber" : " on a thread"));
      Pipe p;
      std::vector<std::thread> peers;
      int fd = c.setup(p, peers);
      RunOn(where, [&] {
        auto start = std::chrono::steady_clock::now();
        // The deadline counts from start, taken inside the body, so the time a fiber needs to get
        // going does not eat into the timeout.
        auto got = WaitFd(fd, c.events, start + c.timeout);
        if (c.want_error.empty()) {
          ASSERT_TRUE(got.ok()) << got.err()->Error();
          // Further bits may be set as well: EPOLLIN | EPOLLHUP passes where EPOLLHUP is wanted.
          EXPECT_EQ(*got & c.want_events, c.want_events);
        } else {
          ASSERT_FALSE(got.ok());
          const std::string text = got.err()->Error();
          // For "*: Bad file descriptor" the text must end in ": Bad file descriptor", whatever
          // call it names in front.
          if (c.want_error[0] == '*') {
            EXPECT_TRUE(text.ends_with(c.want_error.substr(1))) << text;
          } else {
            EXPECT_EQ(text, c.want_error);
          }
          EXPECT_EQ(ErrnoOf(got.err()), c.want_errno);
          // An expected error without an errno is the timeout here, which must not come early: the
          // idle case has to last its full 30ms.
          if (c.want_errno == 0) {
            EXPECT_TRUE(HasCode(got.err(), ErrorCode::kTimeout));
            EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout);
          }
        }
      });
      // Joined before the Pipe closes, so a late write cannot hit a reused descriptor number. A
      // failed ASSERT in the body returns only from the lambda, so this line is still reached.
      for (auto& t : peers) t.join();
    }
  }
}

TEST(FiberWaitFd, RegularFileIsAlwaysReady) {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Runtime rt({.workers = 1});
  for (Runtime* where : {static_cast<Runtime*>(nullptr), &rt}) {
    RunOn(where, [&] {
      // epoll refuses regular files with EPERM, so the wait has to answer "ready" instead of
      // passing that error on.
      auto got = WaitFd(fd, EPOLLIN, Now() + 10s);
      ASSERT_TRUE(got.ok()) << got.err()->Error();
      EXPECT_TRUE(*got & EPOLLIN);
    });
  }
  ::close(fd);
}

TEST(FiberWaitFd, TwoFibersOfOneWorkerOnOneSocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  Runtime rt({.workers = 1});
  // The reader registers first; the writer's wait on the same descriptor must
  // not fail nor steal the reader's registration.
  auto reader = rt.Spawn([&] {
    auto got = WaitFd(sv[0], EPOLLIN, Now() + 10s);
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    char c;
    EXPECT_EQ(::read(sv[0], &c, 1), 1);
  });
  auto writer = rt.Spawn([&] {
    // A fresh socket has room to write but nothing to read, so this wait can end while the
    // reader's goes on; the write to sv[1] below then makes sv[0] readable.
    auto got = WaitFd(sv[0], EPOLLOUT, Now() + 10s);
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_TRUE(*got & EPOLLOUT);
    // The peer answers, which wakes the reader.
    EXPECT_EQ(::write(sv[1], "y", 1), 1);
  });
  ASSERT_TRUE(reader.ok() && writer.ok());
  reader->Join();
  writer->Join();
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(FiberInterrupt, EndsWaitsBeforeAndDuringAndStays) {
  struct Case {
    const char* name;
    std::function<error()> wait;
  };
  Pipe p;
  Event never;
  Parker parker;
  const Case cases[] = {
      {"descriptor", [&]() -> error { return WaitFd(p.r, EPOLLIN).err(); }},
      {"sleep", [] { return SleepUntil(kNoDeadline); }},
      {"event", [&] { return never.Wait(); }},
      {"parker", [&] { return parker.Park(Now() + 1h); }},
  };
  Runtime rt({.workers = 2});
  for (const Case& c : cases) {
    for (bool before : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (before ? ", interrupted before" : ", interrupted during"));
      // In the "before" rounds this starts false and holds the fiber in its Yield loop until
      // Interrupt has been called, so the wait begins with the interrupt pending. In the "during"
      // rounds the fiber goes straight in.
      std::atomic<bool> may_wait{!before};
      error first, second;
      auto h = rt.SpawnOn(1, [&] {
        while (!may_wait.load()) Yield();
        first = c.wait();
        // Sticky: the next wait ends at once.
        second = c.wait();
      });
      ASSERT_TRUE(h.ok());
      if (!before) std::this_thread::sleep_for(20ms);  // most often inside the wait by now
      h->Interrupt();
      may_wait = true;
      h->Join();
      EXPECT_TRUE(Is(first, ErrInterrupted())) << (first ? first->Error() : "no error");
      EXPECT_TRUE(Is(second, ErrInterrupted()));
      if (first) {
        EXPECT_EQ(first->Error(), "fiber interrupted");
      }
    }
  }
}

TEST(FiberClock, DeadlinesFollowAnInjectedClock) {
  clock::FakeClock fake;
  Runtime rt({.workers = 2, .clock = &fake});
  Event never;
  Pipe p;
  std::atomic<int> ended{0};
  // slept starts as an error, so the null check further down proves that the sleep itself returned
  // null.
  error slept = ErrInterrupted(), event_err, fd_err;
  std::vector<FiberHandle> hs;
  hs.push_back(*rt.SpawnOn(0, [&] {
    slept = SleepUntil(Now() + 1h);
    ++ended;
  }));
  hs.push_back(*rt.SpawnOn(1, [&] {
    event_err = never.Wait(Now() + 2h);
    ++ended;
  }));
  hs.push_back(*rt.SpawnOn(1, [&] {
    fd_err = WaitFd(p.r, EPOLLIN, Now() + 2h).err();
    ++ended;
  }));
  // Steady time passing moves nothing.
  while (fake.Pending() < 3) std::this_thread::yield();
  // All three timers are pending by now. Moving the fake clock sooner could let a fiber compute
  // its deadline from the later time, and that deadline would then not be reached.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended.load(), 0);
  fake.Advance(1h);
  hs[0].Join();
  // Reaching the deadline is success for a sleep, but a timeout for the event and descriptor waits
  // below.
  EXPECT_EQ(slept, nullptr);
  EXPECT_EQ(ended.load(), 1);
  fake.Advance(1h);
  hs[1].Join();
  hs[2].Join();
  EXPECT_TRUE(Is(event_err, ErrTimedOut()));
  EXPECT_TRUE(Is(fd_err, ErrTimedOut()));
  // Waits that are over leave no timer behind in the clock.
  EXPECT_EQ(fake.Pending(), 0u);
}

TEST(FiberEvent, SetWakesFibersOnEveryWorkerAndThreadsOnce) {
  Runtime rt({.workers = 3});
  Event ev;
  std::atomic<int> woke{0};
  std::vector<FiberHandle> hs;
  for (std::size_t i = 0; i < 9; ++i) {
    // The index runs to 8 on three workers, so SpawnOn has to accept one past the last worker.
    hs.push_back(*rt.SpawnOn(i, [&] {
      EXPECT_EQ(ev.Wait(), nullptr);
      ++woke;
    }));
  }
  std::thread t([&] {
    EXPECT_EQ(ev.Wait(), nullptr);
    ++woke;
  });
  // Gives the waiters time to block. One that comes later still passes, because the event stays
  // set.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke.load(), 0);
  EXPECT_FALSE(ev.IsSet());
  ev.Set();
  ev.Set();  // a second Set changes nothing
  for (auto& h : hs) h.Join();
  t.join();
  EXPECT_EQ(woke.load(), 10);
  EXPECT_TRUE(ev.IsSet());
  // Once set, waits pass, also with a deadline already gone.
  RunOn(&rt, [&] { EXPECT_EQ(ev.Wait(Now() - 1s), nullptr); });
  EXPECT_EQ(ev.Wait(Now() - 1s), nullptr);
}

TEST(FiberParker, PermitsAreKeptAndDoNotPileUp) {
  Runtime rt({.workers = 1});
  for (Runtime* where : {static_cast<Runtime*>(nullptr), &rt}) {
    SCOPED_TRACE(where != nullptr ? "fiber" : "thread");
    Parker parker;
    RunOn(where, [&] {
      // Given before the park: kept.
      parker.Unpark();
      EXPECT_EQ(parker.Park(Now() + 10s), nullptr);
      // Two before one park: one permit.
      parker.Unpark();
      parker.Unpark();
      EXPECT_EQ(parker.Park(Now() + 10s), nullptr);
      // The two Unparks left one permit and the park above used it, so this one has to time out.
      error e = parker.Park(Now() + 20ms);
      EXPECT_TRUE(Is(e, ErrTimedOut()));
      // Given from another thread while parked.
      std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        parker.Unpark();
      });
      EXPECT_EQ(parker.Park(Now() + 10s), nullptr);
      t.join();
    });
  }
}

TEST(FiberConcurrency, TenThousandParkedFibersAllWake) {
#ifdef KORRIN_FIBER_TSAN
  // ThreadSanitizer keeps a thread's worth of state and mappings per fiber:
  // ten thousand of them exceed the process's mapping limit.
  constexpr std::size_t kParked = 2'000;
#else
  constexpr std::size_t kParked = 10'000;
#endif
  Runtime rt({.workers = 4});
  Event go;
  std::atomic<std::size_t> waiting{0}, woke{0};
  std::vector<FiberHandle> hs;
  hs.reserve(kParked);
  for (std::size_t i = 0; i < kParked; ++i) {
    auto h = rt.Spawn([&] {
      // Counted before the wait, so some fibers may not be parked yet when go is set; they then
      // find it set and pass.
      ++waiting;
      EXPECT_EQ(go.Wait(), nullptr);
      ++woke;
    });
    ASSERT_TRUE(h.ok()) << h.err()->Error();
    hs.push_back(*h);
  }
  while (waiting.load() < kParked) std::this_thread::sleep_for(1ms);
  // None can have ended before go is set, so the runtime still counts them all.
  EXPECT_EQ(rt.Fibers(), kParked);
  EXPECT_EQ(woke.load(), 0u);
  go.Set();
  for (auto& h : hs) h.Join();
  EXPECT_EQ(woke.load(), kParked);
  EXPECT_EQ(rt.Fibers(), 0u);
}

// Ping-pong where every park has a deadline close enough to race the wake:
// one lost wake-up stops the game, and the test with it.
TEST(FiberConcurrency, NoWakeUpLostWhenWakesRaceParksAndDeadlines) {
  constexpr int kRounds = 20'000;
  Runtime rt({.workers = 4});
  struct Side {
    Parker parker;
    // The highest round this side may play; the peer raises it.
    std::atomic<int> turn{0};
  };
  // One side plays the even rounds and the other the odd ones. x starts with round 0 at once, as
  // its turn is 0, and sets y's turn to 1; y plays round 1 and sets x's turn to 2, and so on.
  auto play = [&](Side& me, Side& peer, int first) {
    return [&me, &peer, first] {
      for (int i = first; i < kRounds; i += 2) {
        // Park may return for a timeout or for a permit from an earlier round, so only turn
        // decides whether to go on.
        while (me.turn.load(std::memory_order_acquire) < i) {
          error e = me.parker.Park(Now() + 20us);
          if (e && !Is(e, ErrTimedOut())) {
            ADD_FAILURE() << e->Error();
            return;
          }
        }
        // Stored before the Unpark, so that a side woken by it finds its turn raised. The release
        // pairs with the acquire load in the loop above.
        peer.turn.store(i + 1, std::memory_order_release);
        peer.parker.Unpark();
      }
    };
  };
  struct Pairing {
    const char* name;
    std::size_t a, b;  // workers; SIZE_MAX for a plain thread
  };
  for (Pairing pr : {Pairing{"same worker", 0, 0}, Pairing{"two workers", 1, 2},
                     Pairing{"worker and thread", 3, SIZE_MAX}}) {
    SCOPED_TRACE(pr.name);
    Side x, y;
    auto a = rt.SpawnOn(pr.a, play(x, y, 0));
    ASSERT_TRUE(a.ok());
    if (pr.b == SIZE_MAX) {
      // The calling thread plays the second side itself, so there is no second handle to join.
      play(y, x, 1)();
    } else {
      auto b = rt.SpawnOn(pr.b, play(y, x, 1));
      ASSERT_TRUE(b.ok());
      b->Join();
    }
    a->Join();
    EXPECT_GE(x.turn.load() + y.turn.load(), kRounds - 1);
  }
}

TEST(FiberConcurrency, InterruptsRaceWakesAndEachWaitEndsOnce) {
  constexpr int kFibers = 2'000;
  Runtime rt({.workers = 4});
  std::vector<std::unique_ptr<Event>> events;
  for (int i = 0; i < kFibers; ++i) events.push_back(std::make_unique<Event>());
  std::atomic<int> set_seen{0}, interrupted_seen{0};
  std::vector<FiberHandle> hs;
  for (int i = 0; i < kFibers; ++i) {
    hs.push_back(*rt.Spawn([&, i] {
      // Whichever of Set and Interrupt gets there first decides the answer. The fiber waits only
      // once, so the later one goes unseen.
      error e = events[i]->Wait();
      if (e == nullptr) {
        ++set_seen;
      } else if (Is(e, ErrInterrupted())) {
        ++interrupted_seen;
      }
    }));
  }
  // Each fiber gets both a Set and an Interrupt, from two threads at once.
  std::thread setter([&] {
    for (auto& e : events) e->Set();
  });
  std::thread interrupter([&] {
    // Some of these fibers may already have ended through their Set, so Interrupt has to cope with
    // a finished one.
    for (auto& h : hs) h.Interrupt();
  });
  setter.join();
  interrupter.join();
  for (auto& h : hs) h.Join();
  // The split differs from run to run, but the sum does not: a wait that ended with another error
  // would leave it short of 2000, and one that never ended would hang the joins.
  EXPECT_EQ(set_seen.load() + interrupted_seen.load(), kFibers);
}

}  // namespace
}  // namespace korrin::common::fiber
