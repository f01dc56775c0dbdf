/*
 * Hands calls from fibers to a pool of plain threads and parks each caller until its call has run.
 * A job lives in the calling fiber's frame and is linked into the queue in place, so that fiber's
 * wait keeps it valid. The mutex guards the list; the semaphore gets one permit per queued job.
 */
#include "common/fiber/offload.h"

#include "common/fiber/runtime.h"
#include "common/fiber/worker.h"

namespace korrin::common::fiber {

const error& ErrOffloadFull() {
  static const error* const e = new error(MakeError("offload queue full"));
  return *e;
}

error Offload(std::function<void()> fn) {
  detail::Fiber* f = detail::CurrentFiber();
  if (f == nullptr) {
    fn();
    return nullptr;
  }
  detail::OffloadPool::Job job;
  job.fn = std::move(fn);
  if (!f->worker->Owner().Offloads().Submit(&job)) return ErrOffloadFull();
  job.waiters.Wait([&job]() REQUIRES(job.waiters) { return job.done; }, kNoDeadline, false);
  return nullptr;
}

namespace detail {

OffloadPool::OffloadPool(std::size_t threads, std::size_t queue) : bound_(queue) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

OffloadPool::~OffloadPool() {
  {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    stop_ = true;
  }
  // One more permit per thread: with 4 threads and 2 jobs queued, 2 of the 6 permits run jobs and
  // 4 end threads.
  items_.release(static_cast<std::ptrdiff_t>(threads_.size()));
  for (auto& t : threads_) t.join();
}

bool OffloadPool::Submit(Job* job) {
  {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    // Jobs already taken don't count: a bound of 1024 with 4 threads admits 1028 unfinished calls.
    if (queued_ >= bound_) return false;
    job->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = job;
    } else {
      head_ = job;
    }
    tail_ = job;
    ++queued_;
  }
  items_.release();
  return true;
}

void OffloadPool::Serve() {
  for (;;) {
    items_.acquire();
    Job* job;
    {
      tivane::platform::sync::ThreadMutexLock lock(mu_);
      job = head_;
      if (job == nullptr) {
        // Only the stop's releases find the queue empty.
        if (stop_) return;
        continue;
      }
      head_ = job->next;
      // A stale tail would make the next Submit write into a job that may be gone.
      if (head_ == nullptr) tail_ = nullptr;
      --queued_;
    }
    job->fn();
    // The last touch of the job: its fiber may free it once woken.
    job->waiters.WakeAll([job]() REQUIRES(job->waiters) { job->done = true; });
  }
}

}  // namespace detail
}  // namespace korrin::common::fiber
