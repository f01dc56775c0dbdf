#include "common/task/pool.h"

#include <algorithm>
#include <system_error>

#include "common/clock/clock.h"

namespace korrin::common::task {

Pool::Pool(std::size_t max_idle) : max_idle_(max_idle) {}

Pool::~Pool() {
  std::vector<std::jthread> finished;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    changed_.wait(lock, [this] { return workers_.empty(); });
    finished.swap(exited_);
  }
  // jthread destructors join.
}

void Pool::Go(std::function<void()> fn) {
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(mu_);
    finished.swap(exited_);
    ++running_;
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(fn);
      w->wake.notify_one();
    } else {
      auto it = workers_.emplace(workers_.end());
      it->self = it;
      it->task = std::move(fn);
      Worker* w = &*it;
      // The worker starts by taking mu_, so it sees its own thread handle set.
      try {
        it->thread = std::jthread([this, w] { Loop(w); });
      } catch (...) {
        workers_.erase(it);  // out of threads: leave no task counted as running
        --running_;
        throw;
      }
    }
  }
  // Threads that left are joined here, outside the lock they need to leave.
}

void Pool::Loop(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    w->wake.wait(lock, [&] { return w->task || stopping_; });
    if (!w->task) break;
    std::function<void()> fn = std::move(w->task);
    w->task = nullptr;
    lock.unlock();
    try {
      fn();
    } catch (const std::system_error&) {
      // A task that ran out of threads for tasks of its own ends here; the
      // process goes on.
    }
    fn = nullptr;  // captures are released before the task counts as ended
    lock.lock();
    --running_;
    changed_.notify_all();
    if (stopping_ || idle_.size() >= max_idle_) break;
    idle_.push_back(w);
  }
  std::erase(idle_, w);
  exited_.push_back(std::move(w->thread));
  workers_.erase(w->self);  // w is gone from here on
  changed_.notify_all();
}

void Pool::WaitIdle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return running_ == 0; });
}

std::size_t Pool::Threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t Pool::IdleThreads() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Pool& DefaultPool() {
  // The process clock is made first so that it is destroyed after the pool:
  // tasks still running at exit may use its timers while the pool joins them.
  clock::System();
  static Pool pool;
  return pool;
}

void Go(std::function<void()> fn) { DefaultPool().Go(std::move(fn)); }

}  // namespace korrin::common::task
