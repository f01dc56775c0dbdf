#pragma once

// Where the app's coroutines run: an executor owns a clock and runs posted
// work and timers on its one thread. The app runs on its event loop; tests
// run on VirtualLoop, whose clock only moves when nothing else can run.

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/sync/mutex.h"

namespace tivane::platform::async {

// Seconds on the executor's clock.
using Seconds = double;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Seconds now() const = 0;
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` once the clock reaches `at`; the returned id cancels it.
  virtual uint64_t postAt(Seconds at, std::function<void()> work) = 0;
  virtual void cancelTimer(uint64_t id) = 0;

  // Hands work in from another thread; safe to call from any thread.
  virtual void postFromThread(std::function<void()> work) = 0;
  // Brackets work under way on another thread that will post back. A loop
  // on virtual time waits for it before moving its clock. Loop thread only.
  virtual void holdOutside() {}
  virtual void releaseOutside() {}
};

// A single-threaded loop on virtual time: run() executes ready work, and when
// none is left it jumps the clock to the earliest timer.
class VirtualLoop final : public Executor {
 public:
  // Bounds on pending work; exceeding one is a bug in the caller.
  static constexpr size_t kMaxReady = 1 << 16;
  static constexpr size_t kMaxTimers = 1 << 16;

  explicit VirtualLoop(Seconds start = 0) : now_(start) {}

  Seconds now() const override { return now_; }
  void post(std::function<void()> work) override;
  uint64_t postAt(Seconds at, std::function<void()> work) override;
  void cancelTimer(uint64_t id) override;
  void postFromThread(std::function<void()> work) override;
  void holdOutside() override { ++held_; }
  void releaseOutside() override {
    if (held_ > 0) --held_;
  }

  // Runs until nothing is ready and no timer is left.
  void run();
  // Runs until `done()` holds or nothing is left; true when it holds.
  bool runUntil(const std::function<bool()>& done);
  // Runs everything due up to `until`, then leaves the clock there.
  void runFor(Seconds duration);

 private:
  bool step(Seconds limit);
  // Moves work handed in from other threads to the ready queue; waits for
  // some while outside work is held and nothing else is ready.
  void takeInbox(bool wait);

  Seconds now_;
  uint64_t nextId_ = 1;
  std::deque<std::function<void()>> ready_;
  // Ordered by time, then by id so that equal times keep posting order.
  std::map<std::pair<Seconds, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, Seconds> timerTimes_;
  size_t held_ = 0;
  sync::ThreadMutex inboxMu_;
  std::condition_variable inboxCv_;
  std::deque<std::function<void()>> inbox_ GUARDED_BY(inboxMu_);  // bound kMaxReady
};

}  // namespace tivane::platform::async
