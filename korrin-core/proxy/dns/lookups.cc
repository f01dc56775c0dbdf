#include "proxy/dns/lookups.h"

#include <system_error>

#include "common/signal/waitable.h"
#include "common/task/pool.h"

namespace korrin::proxy::dns {

LookupQueue::LookupQueue() : state_(std::make_shared<State>()) {}

LookupQueue::~LookupQueue() {
  bool wait = false;
  std::deque<std::function<void()>> dropped;
  {
    tivane::platform::sync::MutexLock lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->jobs);
    wait = state_->workers > 0;
  }
  dropped.clear();  // outside the lock: a job's captures may take locks of their own
  if (wait) common::signal::Wait(state_->idle->Wait());
}

bool LookupQueue::Submit(std::function<void()> job) {
  {
    tivane::platform::sync::MutexLock lock(state_->mu);
    if (state_->closed || state_->jobs.size() >= kMaxQueuedLookups) return false;
    state_->jobs.push_back(std::move(job));
    if (state_->workers >= kMaxLookupWorkers) return true;
    ++state_->workers;
  }
  try {
    common::task::Go([st = state_] { Work(st); });
    return true;
  } catch (const std::system_error&) {
  }
  // No task for a new worker: a running one takes the job; with none
  // running, what waits is dropped (its owners learn it from the jobs'
  // destructors).
  std::deque<std::function<void()>> dropped;
  {
    tivane::platform::sync::MutexLock lock(state_->mu);
    if (--state_->workers > 0) return true;
    dropped.swap(state_->jobs);
    if (state_->closed) state_->idle->Close();
  }
  return false;
}

std::size_t LookupQueue::Workers() {
  tivane::platform::sync::MutexLock lock(state_->mu);
  return state_->workers;
}

void LookupQueue::Work(const std::shared_ptr<State>& st) {
  tivane::platform::sync::MutexLock lock(st->mu);
  while (!st->jobs.empty()) {
    std::function<void()> job = std::move(st->jobs.front());
    st->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::system_error&) {
      // The lookup ran out of tasks further down: it goes unanswered, and this
      // worker still counts itself out below.
    }
    job = nullptr;  // its captures go before the queue may be gone
    lock.lock();
  }
  if (--st->workers == 0 && st->closed) st->idle->Close();
}

}  // namespace korrin::proxy::dns
