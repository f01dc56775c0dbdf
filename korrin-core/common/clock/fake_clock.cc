#include "common/clock/fake_clock.h"

namespace korrin::common::clock {

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* c, std::uint64_t id) : clock_(c), id_(id) {}
  bool Stop() override {
    std::unique_lock lock(clock_->mu_);
    if (clock_->StopLocked(id_)) return true;
    // Running on the advancing thread: wait unless this is that thread.
    if (clock_->running_id_ == id_ && clock_->running_thread_ != std::this_thread::get_id()) {
      clock_->done_cv_.wait(lock, [&] { return clock_->running_id_ != id_; });
    }
    return false;
  }

 private:
  FakeClock* clock_;
  std::uint64_t id_;
};

FakeClock::FakeClock()
    : now_(TimePoint{} + std::chrono::hours(1000)),
      wall_base_(std::chrono::system_clock::now()),
      steady_base_(now_) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime FakeClock::WallNow() {
  std::lock_guard lock(mu_);
  return wall_base_ + std::chrono::duration_cast<WallTime::duration>(now_ - steady_base_);
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  timers_.emplace(now_ + std::max(d, Duration::zero()), Entry{id, std::move(fn)});
  return std::make_unique<FakeTimer>(this, id);
}

bool FakeClock::StopLocked(std::uint64_t id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  TimePoint target = now_ + d;
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first > target) break;
    now_ = std::max(now_, it->first);
    auto fn = std::move(it->second.fn);
    running_id_ = it->second.id;
    running_thread_ = std::this_thread::get_id();
    timers_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    running_id_ = 0;
    done_cv_.notify_all();
  }
  now_ = target;
}

std::size_t FakeClock::Pending() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace korrin::common::clock
