#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock/clock.h"

namespace korrin::common::clock {
namespace {

// One thread serves every timer of the process, in due order.
class TimerThread final : public Clock {
 public:
  TimerThread() : thread_([this](std::stop_token st) { Loop(st); }) {}

  ~TimerThread() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  bool Stop(std::uint64_t id) {
    std::unique_lock lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.id == id) {
        timers_.erase(it);
        return true;
      }
    }
    if (running_id_ == id && std::this_thread::get_id() != thread_.get_id()) {
      done_cv_.wait(lock, [&] { return running_id_ != id; });
    }
    return false;
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::function<void()> fn;
  };

  void Loop(std::stop_token) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      if (it->first > std::chrono::steady_clock::now()) {
        // A copy: Stop may erase the entry while this thread waits.
        TimePoint due = it->first;
        cv_.wait_until(lock, due);
        continue;
      }
      Entry e = std::move(it->second);
      timers_.erase(it);
      running_id_ = e.id;
      lock.unlock();
      e.fn();
      lock.lock();
      running_id_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::multimap<TimePoint, Entry> timers_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;
  bool stopping_ = false;
  std::jthread thread_;  // last: started after every other member exists
};

class SystemTimer final : public Timer {
 public:
  SystemTimer(TimerThread* t, std::uint64_t id) : thread_(t), id_(id) {}
  bool Stop() override { return thread_->Stop(id_); }

 private:
  TimerThread* thread_;
  std::uint64_t id_;
};

std::unique_ptr<Timer> TimerThread::AfterFunc(Duration d, std::function<void()> fn) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    timers_.emplace(std::chrono::steady_clock::now() + std::max(d, Duration::zero()),
                    Entry{id, std::move(fn)});
  }
  cv_.notify_all();
  return std::make_unique<SystemTimer>(this, id);
}

}  // namespace

Clock& System() {
  static TimerThread clock;
  return clock;
}

}  // namespace korrin::common::clock
