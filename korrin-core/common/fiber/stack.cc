#include "common/fiber/stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "common/fiber/switch.h"

namespace korrin::common::fiber::detail {

namespace {

std::size_t PageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::size_t RoundUp(std::size_t n, std::size_t to) {
  // A size near SIZE_MAX stays too large for mmap instead of wrapping to a small one.
  if (n > SIZE_MAX - to) return SIZE_MAX - to + 1;
  return (n + to - 1) / to * to;
}

}  // namespace

StackPool::StackPool(std::size_t usable, std::size_t cache)
    : guard_(PageSize()), mapping_(RoundUp(usable, guard_) + guard_), cache_(cache) {
  free_.reserve(cache_);
}

StackPool::~StackPool() {
  for (const Stack& s : free_) ::munmap(s.base, s.mapping);
}

Result<Stack> StackPool::Acquire() {
  {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    if (!free_.empty()) {
      Stack s = free_.back();
      free_.pop_back();
      return s;
    }
  }
  void* p = ::mmap(nullptr, mapping_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return SystemError("mmap fiber stack", errno);
  if (::mprotect(p, guard_, PROT_NONE) != 0) {
    int err = errno;
    ::munmap(p, mapping_);
    return SystemError("mprotect fiber stack guard", err);
  }
  return Stack{p, mapping_, guard_};
}

void StackPool::Release(Stack s) {
  // The last frames of an ended fiber never returned: their redzones would
  // trip the next fiber on this stack.
  UnpoisonStack(s.Bottom(), s.Usable());
  {
    tivane::platform::sync::ThreadMutexLock lock(mu_);
    if (free_.size() < cache_) {
      free_.push_back(s);
      return;
    }
  }
  ::munmap(s.base, s.mapping);
}

SignalStack::SignalStack() {
  stack_t now{};
  if (::sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE) == 0) return;
  // Room for the report and for a chained handler (a sanitizer's report
  // symbolizes on it), with a guard page below.
  const std::size_t page = PageSize();
  const std::size_t usable = RoundUp(64 * 1024, page);
  void* p = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return;  // faults are then reported by the default action only
  if (::mprotect(p, page, PROT_NONE) != 0) {
    ::munmap(p, usable + page);
    return;
  }
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(p) + page;
  ss.ss_size = usable;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(p, usable + page);
    return;
  }
  mapping_ = p;
  size_ = usable + page;
}

SignalStack::~SignalStack() {
  if (mapping_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  (void)::sigaltstack(&off, nullptr);
  ::munmap(mapping_, size_);
}

}  // namespace korrin::common::fiber::detail
