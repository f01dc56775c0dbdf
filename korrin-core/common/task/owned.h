#pragma once

#include <functional>
#include <thread>

#include "common/fiber/runtime.h"

namespace korrin::common::task {

// A task its owner joins, in place of a std::thread: a fiber of the process's
// task runtime once a program has chosen one, else a thread. The constructor
// throws std::system_error when no task can be started, as std::thread's does;
// the destructor joins.
class Owned {
 public:
  Owned() = default;
  explicit Owned(std::function<void()> fn);
  Owned(Owned&&) noexcept = default;
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      join();
      fiber_ = std::move(other.fiber_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~Owned() { join(); }

  bool joinable() const { return static_cast<bool>(fiber_) || thread_.joinable(); }
  void join();

 private:
  fiber::FiberHandle fiber_;
  std::thread thread_;
};

}  // namespace korrin::common::task
