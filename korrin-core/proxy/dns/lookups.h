#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/signal/done/done.h"
#include "platform/sync/sync.h"

namespace korrin::proxy::dns {

// Lookups running at once for all flows of one handler.
inline constexpr std::size_t kMaxLookupWorkers = 32;
// Lookups waiting for a worker; a query past this goes unanswered, and the
// client asks again.
inline constexpr std::size_t kMaxQueuedLookups = 4096;

// The hijacked lookups of one handler, served by a few worker tasks shared by
// every flow: a query costs a queue entry, not a task of its own. Workers
// start when work arrives (up to kMaxLookupWorkers) and end when the queue is
// empty. The destructor drops what still waits and waits for the workers.
class LookupQueue {
 public:
  LookupQueue();
  ~LookupQueue();
  LookupQueue(const LookupQueue&) = delete;
  LookupQueue& operator=(const LookupQueue&) = delete;

  // False when the queue is full or closed, or no worker could be started for
  // it; the job is then dropped unrun. A job is destroyed once, run or not, so
  // what it holds for its flow is given back in its captures' destructors.
  bool Submit(std::function<void()> job);
  // Worker tasks alive now.
  std::size_t Workers();

 private:
  struct State {
    tivane::platform::sync::Mutex mu;
    std::deque<std::function<void()>> jobs GUARDED_BY(mu);
    std::size_t workers GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;
    std::shared_ptr<common::signal::done::Instance> idle = common::signal::done::New();
  };
  static void Work(const std::shared_ptr<State>& st);

  std::shared_ptr<State> state_;
};

}  // namespace korrin::proxy::dns
