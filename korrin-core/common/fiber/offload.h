#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "common/base/error_value.h"
#include "common/fiber/wait_list.h"

namespace korrin::common::fiber {

// Runs fn, a call with no readiness form (getaddrinfo, a file read, a process
// lookup), on the runtime's offload threads while the calling fiber waits. The
// call always runs to its end and the fiber waits for it, interrupted or not,
// since fn may use the fiber's frame. On a plain thread fn runs right there.
// "offload queue full" when the queue is at its bound: nothing ran.
error Offload(std::function<void()> fn);

const error& ErrOffloadFull();

namespace detail {

// A fixed set of threads taking calls from a bounded queue.
class OffloadPool {
 public:
  struct Job {
    std::function<void()> fn;
    WaitList waiters;
    bool done GUARDED_BY(waiters) = false;
    Job* next = nullptr;
  };

  OffloadPool(std::size_t threads, std::size_t queue);
  // Runs what is queued, then ends the threads.
  ~OffloadPool();
  OffloadPool(const OffloadPool&) = delete;
  OffloadPool& operator=(const OffloadPool&) = delete;

  // False when the queue is full.
  bool Submit(Job* job);

 private:
  void Serve();

  const std::size_t bound_;
  tivane::platform::sync::ThreadMutex mu_;
  Job* head_ GUARDED_BY(mu_) = nullptr;
  Job* tail_ GUARDED_BY(mu_) = nullptr;
  std::size_t queued_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::counting_semaphore<> items_{0};
  std::vector<std::thread> threads_;
};

}  // namespace detail
}  // namespace korrin::common::fiber
