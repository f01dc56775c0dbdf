#pragma once

#include "common/fiber/runtime.h"
#include "common/task/pool.h"

namespace korrin::testutil {

// The core's tests run their tasks as fibers, as the programs do
// (KORRIN_TASKS=threads runs them on threads). A case about the thread pool
// itself holds one of these for its length.
class ThreadTasks {
 public:
  ThreadTasks() : saved_(common::task::TaskRuntime()) { common::task::UseRuntime(nullptr); }
  ~ThreadTasks() { common::task::UseRuntime(saved_); }
  ThreadTasks(const ThreadTasks&) = delete;
  ThreadTasks& operator=(const ThreadTasks&) = delete;

 private:
  common::fiber::Runtime* saved_;
};

// The tasks of one case run on the given runtime, and the one before comes
// back at the end.
class UsingRuntime {
 public:
  explicit UsingRuntime(common::fiber::Runtime& rt) : saved_(common::task::TaskRuntime()) {
    common::task::UseRuntime(&rt);
  }
  ~UsingRuntime() { common::task::UseRuntime(saved_); }
  UsingRuntime(const UsingRuntime&) = delete;
  UsingRuntime& operator=(const UsingRuntime&) = delete;

 private:
  common::fiber::Runtime* saved_;
};

}  // namespace korrin::testutil
