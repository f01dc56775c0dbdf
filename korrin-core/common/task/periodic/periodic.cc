#include "common/task/periodic/periodic.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sync/sync.h"

namespace korrin::common::task {

// Shared with the pending timer callback, so that a pass that outlives its
// Periodic (the owner was freed from inside Execute) still has its state.
class Periodic::State final : public std::enable_shared_from_this<State> {
 public:
  State(clock::Duration interval, Function execute, clock::Clock& clk)
      : interval_(interval), execute_(std::move(execute)), clock_(clk) {}

  error Start() {
    tivane::platform::sync::MutexLock lock(access_);
    if (running_) return nullptr;
    // A pass of the previous run may still be finishing after Close: wait for
    // it so that passes never overlap.
    idle_.wait(lock, [this]() REQUIRES(access_) { return in_pass_ == PassesOnThisThread(); });
    if (running_) return nullptr;
    running_ = true;
    std::uint64_t run = ++run_;
    lock.unlock();
    return Pass(run, false);
  }

  void Close() {
    std::unique_ptr<clock::Timer> t;
    {
      tivane::platform::sync::MutexLock lock(access_);
      running_ = false;
      t = std::move(timer_);
    }
    // Outside the lock: a timer that has just fired waits in Pass for the lock
    // and Stop waits for that callback; it finds the task stopped and returns.
    if (t) t->Stop();
  }

  // Until no pass runs on another thread.
  void WaitForPasses() {
    tivane::platform::sync::MutexLock lock(access_);
    idle_.wait(lock, [this]() REQUIRES(access_) { return in_pass_ == PassesOnThisThread(); });
  }

 private:
  // Passes of this task that the caller (a thread or a fiber) is inside; a
  // Start or Close made from inside Execute must not wait for its own pass.
  std::size_t PassesOnThisThread() const REQUIRES(access_) {
    return static_cast<std::size_t>(
        std::count(passers_.begin(), passers_.end(), tivane::platform::sync::CurrentWaiter()));
  }

  error Pass(std::uint64_t run, bool from_timer) {
    {
      tivane::platform::sync::MutexLock lock(access_);
      if (from_timer && run == run_) timer_.reset();  // it has fired
      if (!running_ || run != run_) return nullptr;
      ++in_pass_;
      passers_.push_back(tivane::platform::sync::CurrentWaiter());
    }
    error err = execute_();

    tivane::platform::sync::MutexLock lock(access_);
    --in_pass_;
    passers_.erase(
        std::find(passers_.begin(), passers_.end(), tivane::platform::sync::CurrentWaiter()));
    idle_.notify_all();
    if (running_ && run == run_) {
      if (err) {
        running_ = false;
      } else {
        timer_ = clock_.AfterFunc(interval_, [self = shared_from_this(), run] {
          // A later pass has nobody to report to: its error only stops the task.
          (void)self->Pass(run, true);
        });
      }
    }
    return err;
  }

  const clock::Duration interval_;
  const Function execute_;
  clock::Clock& clock_;

  tivane::platform::sync::Mutex access_;
  tivane::platform::sync::CondVar idle_;  // in_pass_ went down
  std::unique_ptr<clock::Timer> timer_ GUARDED_BY(access_);
  bool running_ GUARDED_BY(access_) = false;
  std::uint64_t run_ GUARDED_BY(access_) = 0;  // one per Start
  std::size_t in_pass_ GUARDED_BY(access_) = 0;
  std::vector<const void*> passers_ GUARDED_BY(access_);  // who runs each pass
};

Periodic::Periodic(clock::Duration interval, Function execute, clock::Clock& clk)
    : interval_(interval), state_(std::make_shared<State>(interval, std::move(execute), clk)) {}

Periodic::~Periodic() {
  state_->Close();
  state_->WaitForPasses();
}

error Periodic::Start() {
  // Held here too: Execute may destroy this Periodic during the first pass.
  std::shared_ptr<State> st = state_;
  return st->Start();
}

error Periodic::Close() {
  state_->Close();
  return nullptr;
}

}  // namespace korrin::common::task
