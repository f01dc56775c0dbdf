#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/sync.h"

namespace korrin::common::fiber {
class Runtime;
}

namespace korrin::common::task {

// Threads kept parked for reuse once their task has ended; more exit.
inline constexpr std::size_t kMaxIdleThreads = 16;

// Where a fiber starts: on the caller's worker, or on the one after it.
enum class Place { kHere, kBeside };

// Where the second half of a flow starts (the outbound half the dispatcher
// starts beside the inbound's, with the pipes between them): on the same
// worker, so that no flow moves its data between cores, unless the program
// spreads its flows. A server whose every flow may be bulk (the test gateway)
// spreads them, so that one flow has two cores.
Place FlowPlace();
void SpreadFlows(bool on);

// Runs each task as a fiber of the process's task runtime once a program has
// chosen one (UseRuntime), else on a thread of its own: an idle thread when
// one is parked, else a new one. Tasks block freely (one per flow and per copy direction), so
// the number of running threads follows the number of running tasks; only the
// idle ones are bounded. The destructor waits for every task, including tasks
// started by tasks during shutdown, and joins every thread. Never destroy a
// pool from one of its own tasks.
class Pool {
 public:
  explicit Pool(std::size_t max_idle = kMaxIdleThreads);
  // A pool whose tasks always run on threads: for calls that block by nature
  // (system name lookups), bounded by their caller.
  struct OnThreads {};
  Pool(OnThreads, std::size_t max_idle = kMaxIdleThreads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Throws std::system_error when no task can be started (no thread, the
  // fiber limit, the runtime ending); nothing is left running then.
  // A fiber starts where `where` says when the caller is on a worker.
  void Go(std::function<void()> fn, Place where = Place::kHere);

  // Until no task of this pool runs.
  void WaitIdle();
  // Tasks started and not yet ended.
  std::size_t Running();
  // Threads alive (running a task or parked).
  std::size_t Threads();
  std::size_t IdleThreads();

 private:
  struct Worker {
    // Set and taken under the pool's mu_, which the analysis cannot name
    // from a worker.
    std::function<void()> task;
    tivane::platform::sync::CondVar wake;
    std::list<Worker>::iterator self;
    std::jthread thread;
  };

  void Loop(Worker* w);
  void FiberEnded();

  const std::size_t max_idle_;
  const bool threads_only_ = false;
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar changed_;  // a task ended or a worker left
  std::list<Worker> workers_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);         // at most max_idle_
  std::vector<std::jthread> exited_ GUARDED_BY(mu_);  // left, not yet joined
  std::size_t running_ GUARDED_BY(mu_) = 0;
  std::size_t fibers_ GUARDED_BY(mu_) = 0;  // running as fibers
  bool stopping_ GUARDED_BY(mu_) = false;
};

// Tasks of every pool start as fibers of rt from now on; null goes back to
// threads. A program sets it once before its first task and clears it before
// the runtime ends.
void UseRuntime(fiber::Runtime* rt);
fiber::Runtime* TaskRuntime();
// On: a task started from a thread that has entered another network namespace
// than the runtime's workers runs on a thread of its own, which inherits that
// namespace as threads do (tests that run parts of a core inside namespaces).
// Off, as in the programs: every task is a fiber.
void FollowNamespaces(bool on);
// The runtime for a task the caller starts now: TaskRuntime(), or null when
// it must be a thread.
fiber::Runtime* RuntimeForCaller();

// A program's task runtime: fibers on one worker per core, used by every pool
// from construction until destruction, which waits for the fibers to end.
// Made on the program's main thread after its signal mask is set, so that
// the workers inherit it.
class ProgramRuntime {
 public:
  ProgramRuntime();
  ~ProgramRuntime();
  ProgramRuntime(const ProgramRuntime&) = delete;
  ProgramRuntime& operator=(const ProgramRuntime&) = delete;
  fiber::Runtime& Get() { return *rt_; }

 private:
  std::unique_ptr<fiber::Runtime> rt_;
};

// The process-wide pool, joined at exit.
Pool& DefaultPool();

// Runs fn on a task of its own (the process-wide pool).
void Go(std::function<void()> fn);

}  // namespace korrin::common::task
