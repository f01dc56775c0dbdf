#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "common/base/result.h"
#include "platform/sync/mutex.h"

namespace korrin::common::fiber::detail {

// One fiber stack: a mapping whose lowest page is a guard, so that an overflow
// faults instead of writing into the next stack. Pages are resident only once
// touched.
struct Stack {
  void* base = nullptr;  // start of the mapping (the guard page)
  std::size_t mapping = 0;
  std::size_t guard = 0;
  void* Bottom() const { return static_cast<char*>(base) + guard; }
  void* Top() const { return static_cast<char*>(base) + mapping; }
  std::size_t Usable() const { return mapping - guard; }
};

// Stacks of one size, mapped on demand, with up to `cache` of them kept
// mapped after use so that a spawn after a join costs no system call.
class StackPool {
 public:
  StackPool(std::size_t usable, std::size_t cache);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // An error with the errno of mmap or mprotect when no stack can be had.
  Result<Stack> Acquire();
  void Release(Stack s);

 private:
  const std::size_t guard_;
  const std::size_t mapping_;
  const std::size_t cache_;
  tivane::platform::sync::ThreadMutex mu_;
  std::vector<Stack> free_ GUARDED_BY(mu_);
};

// An alternate signal stack for the calling thread while it lives, so that a
// fault on a fiber whose stack is used up still has a stack to be reported
// on. A stack the thread has already (the sanitizers give their threads one)
// is kept.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korrin::common::fiber::detail
