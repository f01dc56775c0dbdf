#include "platform/async/offload.h"

#include <sched.h>

#include <algorithm>
#include <stdexcept>

namespace tivane::platform::async {

OffloadPool::OffloadPool(size_t threads, size_t maxThreads) {
  threads = std::clamp<size_t>(threads, 1, kMaxThreads);
  maxThreads_ = std::clamp<size_t>(std::max(threads, maxThreads), threads, kMaxThreads);
  sync::ThreadMutexLock lock(mu_);
  threads_.reserve(maxThreads_);
  for (size_t i = 0; i < threads; ++i) start();
}

void OffloadPool::start() {
  ++idle_;  // counted from its start, so that one job never starts two
  threads_.emplace_back([this] { work(); });
}

OffloadPool::~OffloadPool() {
  std::vector<std::thread> threads;
  {
    sync::ThreadMutexLock lock(mu_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  ready_.release(static_cast<std::ptrdiff_t>(threads.size()));
  for (auto& t : threads) t.join();
}

void OffloadPool::submit(std::function<void()> job) {
  {
    sync::ThreadMutexLock lock(mu_);
    if (stopping_) throw std::logic_error("offload pool: stopping");
    if (jobs_.size() >= kMaxQueued) throw std::length_error("offload pool: too many queued jobs");
    jobs_.push_back(std::move(job));
    // Every thread busy: a job never waits behind a slow one while the
    // bound allows another thread.
    if (jobs_.size() > idle_ && threads_.size() < maxThreads_) start();
  }
  ready_.release();
}

void OffloadPool::work() {
  // Woken for a job, a pool thread would otherwise often take the CPU from
  // the loop that handed it over, which then waits for the job's first
  // stretch (a TLS handshake, a keyring call) to end. A batch thread never
  // preempts on its wake-up; it runs once a CPU is free.
  sched_param none{};
  (void)sched_setscheduler(0, SCHED_BATCH, &none);
  for (;;) {
    // A permit stands for a job or for the end. None is found without a job
    // but at the end, and jobs queued before it have permits of their own.
    ready_.acquire();
    sync::ThreadMutexLock lock(mu_);
    if (jobs_.empty()) return;
    --idle_;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the next wait
    lock.lock();
    ++idle_;
  }
}

}  // namespace tivane::platform::async
