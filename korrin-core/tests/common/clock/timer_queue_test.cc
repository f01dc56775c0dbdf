#include "common/clock/timer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"

namespace korrin::common::clock {
namespace {

using namespace std::chrono_literals;

// The naive model: every live timer in a list, the earliest found by a scan.
struct ModelTimer {
  TimePoint due;
  std::uint64_t seq;
  int id;
  int rearms_left;  // re-arms itself from its callback this many times
  bool live = true;
};

struct Fired {
  int id;
  TimePoint at;
  bool operator==(const Fired&) const = default;
};

// Random arm, cancel, re-arm and advance sequences, with some timers that
// re-arm themselves from their callback; the fake clock must fire the same
// timers in the same order at the same times as the model, and agree on
// every return value.
TEST(TimerQueue, MatchesANaiveModel) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    FakeClock fake;
    std::vector<TimerHandle> handles;
    std::vector<Fired> got, want;
    std::vector<int> rearms;  // per id, left to do in the real callbacks
    std::vector<ModelTimer> model;
    std::uint64_t seq = 0;
    TimePoint now = fake.Now();
    constexpr Duration kSelfRearm = 7ms;

    for (int op = 0; op < 400; ++op) {
      int kind = pick(10);
      if (kind < 4 || handles.empty()) {
        // Coarse delays so that deadlines often tie.
        Duration d = 10ms * pick(20);
        int id = static_cast<int>(handles.size());
        int self = pick(4) == 0 ? 1 + pick(3) : 0;
        rearms.push_back(self);
        handles.push_back(fake.Arm(d, [&, id] {
          got.push_back({id, fake.Now()});
          if (rearms[id] > 0 && fake.Rearm(handles[id], kSelfRearm)) --rearms[id];
        }));
        ASSERT_TRUE(handles.back());
        model.push_back({now + d, seq++, id, self});
      } else if (kind < 6) {
        int id = pick(static_cast<int>(handles.size()));
        bool live = model[id].live;
        EXPECT_EQ(fake.Cancel(handles[id]), live) << "cancel " << id;
        model[id].live = false;
      } else if (kind < 8) {
        int id = pick(static_cast<int>(handles.size()));
        Duration d = 10ms * pick(20);
        bool live = model[id].live;
        EXPECT_EQ(fake.Rearm(handles[id], d), live) << "rearm " << id;
        if (live) {
          model[id].due = now + d;
          model[id].seq = seq++;
        }
      } else {
        TimePoint target = now + 5ms * pick(40);
        for (;;) {
          ModelTimer* next = nullptr;
          for (auto& t : model) {
            if (t.live && t.due <= target &&
                (!next || t.due < next->due || (t.due == next->due && t.seq < next->seq))) {
              next = &t;
            }
          }
          if (!next) break;
          now = next->due;
          want.push_back({next->id, now});
          if (next->rearms_left > 0) {
            --next->rearms_left;
            next->due = now + kSelfRearm;
            next->seq = seq++;
          } else {
            next->live = false;
          }
        }
        now = target;
        fake.Advance(target - fake.Now());
        ASSERT_EQ(got, want);
        EXPECT_EQ(fake.Now(), now);
      }
      auto live = static_cast<std::size_t>(
          std::count_if(model.begin(), model.end(), [](const ModelTimer& t) { return t.live; }));
      ASSERT_EQ(fake.Pending(), live) << "after op " << op;
    }
  }
}

// A capture that reports when it is destroyed, and may act then.
struct Witness {
  std::function<void()> on_destroy;
  explicit Witness(std::function<void()> f) : on_destroy(std::move(f)) {}
  Witness(Witness&& o) noexcept : on_destroy(std::exchange(o.on_destroy, nullptr)) {}
  ~Witness() {
    if (on_destroy) on_destroy();
  }
};

TEST(TimerQueue, CallbackMayActOnTimersFromInside) {
  FakeClock fake;
  std::vector<std::string> log;
  TimerHandle self, other, rearmed;
  other = fake.Arm(2s, [&] { log.push_back("other"); });
  self = fake.Arm(1s, [&] {
    log.push_back("self");
    EXPECT_FALSE(fake.Cancel(self));  // its own, running: returns at once
    EXPECT_TRUE(fake.Cancel(other));
    EXPECT_FALSE(fake.Cancel(other));
  });
  rearmed = fake.Arm(1500ms, [&, n = 0]() mutable {
    log.push_back("rearmed " + std::to_string(++n));
    if (n < 3) {
      EXPECT_TRUE(fake.Rearm(rearmed, 1s));
    } else {
      // Re-armed and cancelled from inside: it does not come back.
      EXPECT_TRUE(fake.Rearm(rearmed, 1s));
      EXPECT_TRUE(fake.Cancel(rearmed));
    }
  });
  fake.Advance(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"self", "rearmed 1", "rearmed 2", "rearmed 3"}));
  EXPECT_EQ(fake.Pending(), 0u);
  EXPECT_FALSE(fake.Rearm(rearmed, 1s));  // stale once finished
}

// Captures are destroyed outside the table's lock, so their destructors may
// arm and cancel: after firing, on cancel and when the table goes.
TEST(TimerQueue, CaptureDestructorsMayUseTheTable) {
  FakeClock fake;
  int destroyed = 0;
  auto victim = [&] { return fake.Arm(1h, [] { ADD_FAILURE() << "should be cancelled"; }); };
  TimerHandle v1 = victim(), v2 = victim();
  auto fired = fake.Arm(1s, [w = Witness([&] {
                                ++destroyed;
                                fake.Cancel(v1);
                                fake.Arm(1ms, [] {});
                              })] {});
  auto cancelled = fake.Arm(1s, [w = Witness([&] {
                                    ++destroyed;
                                    fake.Cancel(v2);
                                  })] {});
  ASSERT_TRUE(fake.Cancel(cancelled));
  EXPECT_EQ(destroyed, 1);
  fake.Advance(1s);
  EXPECT_EQ(destroyed, 2);
  EXPECT_FALSE(fake.Timers().Pending(fired));
  EXPECT_EQ(fake.Pending(), 1u);  // the one armed by the destructor
  {
    TimerQueue q;
    q.Arm(TimePoint{} + 1h, [w = Witness([&] {
                               ++destroyed;
                               q.Arm(TimePoint{}, [] {});  // refused or dropped: nothing leaks
                             })] {});
  }
  EXPECT_EQ(destroyed, 3);
}

TEST(TimerQueue, FullTableRefusesUntilASlotIsFree) {
  TimerQueue q(2);
  TimerHandle a = q.Arm(TimePoint{} + 1s, [] {});
  TimerHandle b = q.Arm(TimePoint{} + 2s, [] {});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(q.Arm(TimePoint{} + 3s, [] {}));
  ASSERT_TRUE(q.Cancel(a));
  TimerHandle c = q.Arm(TimePoint{} + 3s, [] {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c.slot, a.slot);  // reused, and the old handle does not reach it
  EXPECT_FALSE(q.Cancel(a));
  EXPECT_FALSE(q.Rearm(a, TimePoint{}));
  EXPECT_TRUE(q.Pending(c));
}

// A Cancel from another thread returns only once the running callback has
// returned and its captures are gone, and takes back a re-arm the callback
// made before or while it waited; Disarm returns at once.
TEST(TimerQueue, CancelWaitsForARunningCallbackAndDisarmDoesNot) {
  enum Rearm { kNone, kBefore, kWhileWaited };
  struct Case {
    bool wait;
    Rearm rearm;
  };
  for (Case tc : {Case{true, kNone}, Case{true, kBefore}, Case{true, kWhileWaited}, Case{false, kNone},
                  Case{false, kBefore}}) {
    SCOPED_TRACE(testing::Message() << "wait " << tc.wait << " rearm " << tc.rearm);
    struct {
      FakeClock fake;
      std::latch entered{1};
      std::atomic<bool> release{false}, destroyed{false};
      TimerHandle h;
      Rearm rearm;
    } r;
    r.rearm = tc.rearm;
    r.h = r.fake.Arm(1s, [&r, w = Witness([&r] { r.destroyed = true; })] {
      if (r.rearm == kBefore) r.fake.Rearm(r.h, 1s);
      r.entered.count_down();
      while (!r.release.load()) std::this_thread::sleep_for(1ms);
      if (r.rearm == kWhileWaited) r.fake.Rearm(r.h, 1s);
    });
    std::thread advancer([&] { r.fake.Advance(1s); });
    r.entered.wait();
    auto cancel = std::async(std::launch::async, [&] {
      bool was_pending = tc.wait ? r.fake.Cancel(r.h) : r.fake.Disarm(r.h);
      return std::pair{was_pending, r.destroyed.load()};
    });
    if (tc.wait) {
      EXPECT_EQ(cancel.wait_for(50ms), std::future_status::timeout);
    } else {
      cancel.wait();
    }
    r.release = true;
    auto [was_pending, gone] = cancel.get();
    EXPECT_EQ(was_pending, tc.rearm != kNone);
    EXPECT_EQ(gone, tc.wait);
    advancer.join();
    EXPECT_TRUE(r.destroyed);
    EXPECT_EQ(r.fake.Pending(), 0u);
    EXPECT_FALSE(r.fake.Timers().Pending(r.h));
  }
}

}  // namespace
}  // namespace korrin::common::clock
