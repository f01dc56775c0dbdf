#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock/clock.h"

namespace korrin::common::clock {

// A clock that moves only when told. Advance runs every callback that falls
// due, in time order, on the advancing thread.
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

  bool Stop(std::uint64_t id);

  std::mutex mu_;
  std::condition_variable done_cv_;
  // The callback Advance is running, so that Stop can wait for it as the
  // Timer contract says.
  std::uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  TimePoint now_;
  WallTime wall_base_;
  TimePoint steady_base_;
  std::uint64_t next_id_ = 1;
  // Ordered by due time, then by creation.
  std::multimap<TimePoint, Entry> timers_;
};

}  // namespace korrin::common::clock
