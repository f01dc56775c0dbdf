#pragma once

// Where the app's coroutines run: an executor owns a clock and runs posted
// work and timers on its one thread. The app runs on its event loop; tests
// run on VirtualLoop, whose clock only moves when nothing else can run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <deque>
#include <stdexcept>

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

  // Runs until nothing is ready and no timer is left.
  void run();
  // Runs until `done()` holds or nothing is left; true when it holds.
  bool runUntil(const std::function<bool()>& done);
  // Runs everything due up to `until`, then leaves the clock there.
  void runFor(Seconds duration);

 private:
  bool step(Seconds limit);

  Seconds now_;
  uint64_t nextId_ = 1;
  std::deque<std::function<void()>> ready_;
  // Ordered by time, then by id so that equal times keep posting order.
  std::map<std::pair<Seconds, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, Seconds> timerTimes_;
};

}  // namespace tivane::platform::async
