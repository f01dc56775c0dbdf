/*
 * Runs posted work and timers on one thread against a clock that moves only between pieces of
 * work. Each step first empties the inbox, which other threads fill under a lock, then runs one
 * ready item; with none left it jumps the clock to the earliest timer. The ready queue and the
 * timers have no lock, so only the loop's thread may touch them.
 */
#include "platform/async/executor.h"

#include <limits>

namespace tivane::platform::async {

void VirtualLoop::post(std::function<void()> work) {
  if (ready_.size() >= kMaxReady) throw std::length_error("virtual loop: too much ready work");
  ready_.push_back(std::move(work));
}

uint64_t VirtualLoop::postAt(Seconds at, std::function<void()> work) {
  if (timers_.size() >= kMaxTimers) throw std::length_error("virtual loop: too many timers");
  // A NaN key would break the ordering of timers_.
  if (!(at >= now_)) at = now_;  // also catches NaN
  uint64_t id = nextId_++;
  timers_.emplace(std::make_pair(at, id), std::move(work));
  timerTimes_[id] = at;
  return id;
}

void VirtualLoop::cancelTimer(uint64_t id) {
  // Finds the time half of the timers_ key; an id that has already fired is gone from here and is
  // ignored.
  auto it = timerTimes_.find(id);
  if (it == timerTimes_.end()) return;
  timers_.erase({it->second, id});
  timerTimes_.erase(it);
}

void VirtualLoop::postFromThread(std::function<void()> work) {
  {
    sync::ThreadMutexLock lock(inboxMu_);
    if (inbox_.size() >= kMaxReady) throw std::length_error("virtual loop: too much work from other threads");
    inbox_.push_back(std::move(work));
  }
  inboxCv_.notify_one();
}

void VirtualLoop::takeInbox(bool wait) {
  sync::ThreadMutexLock lock(inboxMu_);
  if (wait) lock.Wait(inboxCv_, [this]() REQUIRES(inboxMu_) { return !inbox_.empty(); });
  while (!inbox_.empty()) {
    ready_.push_back(std::move(inbox_.front()));
    inbox_.pop_front();
  }
}

bool VirtualLoop::step(Seconds limit) {
  takeInbox(false);
  // Virtual time stands still while work on other threads is under way.
  if (ready_.empty() && held_ > 0) takeInbox(true);
  if (!ready_.empty()) {
    auto work = std::move(ready_.front());
    ready_.pop_front();
    work();
    return true;
  }
  if (timers_.empty()) return false;
  auto it = timers_.begin();
  if (it->first.first > limit) return false;
  now_ = std::max(now_, it->first.first);
  // Both entries go before the call, so work that cancels its own id finds nothing.
  auto work = std::move(it->second);
  timerTimes_.erase(it->first.second);
  timers_.erase(it);
  work();
  return true;
}

void VirtualLoop::run() {
  while (step(std::numeric_limits<Seconds>::infinity())) {
  }
}

bool VirtualLoop::runUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (!step(std::numeric_limits<Seconds>::infinity())) return done();
  }
  return true;
}

void VirtualLoop::runFor(Seconds duration) {
  // From 10, a duration of 5 with timers at 12 and 16 runs the first and ends at 15.
  const Seconds until = now_ + duration;
  while (step(until)) {
  }
  if (now_ < until) now_ = until;
}

}  // namespace tivane::platform::async
