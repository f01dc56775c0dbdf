#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace korrin::common::task {

// Threads kept parked for reuse once their task has ended; more exit.
inline constexpr std::size_t kMaxIdleThreads = 16;

// Runs each task on a thread of its own: an idle thread when one is parked,
// else a new one. Tasks block freely (one per flow and per copy direction), so
// the number of running threads follows the number of running tasks; only the
// idle ones are bounded. The destructor waits for every task, including tasks
// started by tasks during shutdown, and joins every thread. Never destroy a
// pool from one of its own tasks.
class Pool {
 public:
  explicit Pool(std::size_t max_idle = kMaxIdleThreads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Go(std::function<void()> fn);

  // Until no task of this pool runs.
  void WaitIdle();
  // Threads alive (running a task or parked).
  std::size_t Threads();
  std::size_t IdleThreads();

 private:
  struct Worker {
    std::function<void()> task;  // guarded by mu_
    std::condition_variable wake;
    std::list<Worker>::iterator self;
    std::jthread thread;
  };

  void Loop(Worker* w);

  const std::size_t max_idle_;
  std::mutex mu_;
  std::condition_variable changed_;   // a task ended or a worker left
  std::list<Worker> workers_;         // guarded by mu_
  std::vector<Worker*> idle_;         // guarded by mu_; at most max_idle_
  std::vector<std::jthread> exited_;  // guarded by mu_; left, not yet joined
  std::size_t running_ = 0;           // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
};

// The process-wide pool, joined at exit.
Pool& DefaultPool();

// Runs fn on a task of its own (the process-wide pool).
void Go(std::function<void()> fn);

}  // namespace korrin::common::task
