#pragma once

// An executor on the steady clock, run by the calling thread, for tests and
// benchmarks whose timing must be real (the virtual loop stands still while
// work runs on other threads); and the router's health race on it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "TivaneKit/endpoint_router.h"
#include "TivaneKit/failover_race.h"
#include "TivaneKit/http_session.h"
#include "platform/async/executor.h"
#include "platform/async/offload.h"

namespace tivane::kit::testing {

namespace async = tivane::platform::async;

class RealLoop final : public async::Executor {
 public:
  static constexpr size_t kMaxPending = 4096;

  async::Seconds now() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  void post(std::function<void()> work) override { postFromThread(std::move(work)); }
  uint64_t postAt(async::Seconds at, std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (timers_.size() >= kMaxPending) throw std::length_error("real loop: too many timers");
    const uint64_t id = next_++;
    timers_[{at, id}] = std::move(work);
    ids_[id] = at;
    return id;
  }
  void cancelTimer(uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    timers_.erase({it->second, id});
    ids_.erase(it);
  }
  void postFromThread(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (ready_.size() >= kMaxPending) throw std::length_error("real loop: too much work");
    ready_.push_back(std::move(work));
    cv_.notify_all();
  }
  // Runs work and due timers until `done` holds or `limit` seconds passed.
  bool runUntil(const std::function<bool()>& done, double limit) {
    const double end = now() + limit;
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mu_);
        if (ready_.empty() && !timers_.empty() && timers_.begin()->first.first <= now()) {
          auto it = timers_.begin();
          ids_.erase(it->first.second);
          work = std::move(it->second);
          timers_.erase(it);
        } else if (!ready_.empty()) {
          work = std::move(ready_.front());
          ready_.pop_front();
        } else {
          if (now() >= end) return false;
          // Woken every 10 ms as well: `done` may turn true on another thread.
          double wake = std::min(end, now() + 0.01);
          if (!timers_.empty()) wake = std::min(wake, timers_.begin()->first.first);
          cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, wake - now())));
          continue;
        }
      }
      work();
    }
    return true;
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  std::deque<std::function<void()>> ready_;
  std::map<std::pair<double, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, double> ids_;
};

inline async::Task<bool> probeOnPool(async::OffloadPool* pool, HttpSession* session, std::string url) {
  async::Offload<bool> job = async::offload(*pool, [session, url] { return endpointHealthy(*session, url); });
  bool ok = co_await job;
  co_return ok;
}

// The staggered race of endpointHealthy() probes on `pool` with the
// router's timing; the index of the winner.
inline async::Task<std::optional<int64_t>> healthRace(async::OffloadPool* pool, HttpSession* session,
                                         std::vector<std::string> endpoints) {
  FailoverRace::Probe probe = [pool, session, endpoints](int64_t k) {
    return probeOnPool(pool, session, endpoints[static_cast<size_t>(k)]);
  };
  async::Task<std::optional<int64_t>> t =
      FailoverRace::run(static_cast<int64_t>(endpoints.size()), FailoverTiming{3, 0.5, 6, 30}, probe);
  std::optional<int64_t> winner = co_await std::move(t);
  co_return winner;
}

}  // namespace tivane::kit::testing
