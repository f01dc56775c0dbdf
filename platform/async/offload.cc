#include "platform/async/offload.h"

#include <algorithm>
#include <stdexcept>

namespace tivane::platform::async {

OffloadPool::OffloadPool(size_t threads) {
  threads = std::clamp<size_t>(threads, 1, kMaxThreads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

OffloadPool::~OffloadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void OffloadPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) throw std::logic_error("offload pool: stopping");
    if (jobs_.size() >= kMaxQueued) throw std::length_error("offload pool: too many queued jobs");
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void OffloadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace tivane::platform::async
