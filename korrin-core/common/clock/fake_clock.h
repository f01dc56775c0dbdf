#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock/clock.h"

namespace korrin::common::clock {

// A clock that moves only when told. Advance runs every callback that falls
// due, in time order, on the advancing thread. A timer's Stop from another
// thread waits for its running callback, as the Timer contract says.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  TimePoint Now() override;
  WallTime WallNow() override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  // Timers waiting to fire.
  std::size_t Pending();

 private:
  class FakeTimer;
  struct Entry {
    std::uint64_t id;
    std::function<void()> fn;
  };

  bool StopLocked(std::uint64_t id);

  std::mutex mu_;
  TimePoint now_;
  WallTime wall_base_;
  TimePoint steady_base_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;       // the callback Advance is running
  std::thread::id running_thread_;
  std::condition_variable done_cv_;    // running_id_ went back to 0
  // Ordered by due time, then by creation.
  std::multimap<TimePoint, Entry> timers_;
};

}  // namespace korrin::common::clock
