#include "transport/internet/context_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "common/signal/waitable.h"

namespace korrin::transport::internet {

ContextWake::ContextWake(const Context& ctx) {
  common::signal::Waitable& done = ctx.Done();
  if (dynamic_cast<common::signal::Never*>(&done)) return;
  efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd_ < 0) return;
  // The context is copied: the watcher must not depend on the caller's.
  try {
    watcher_ = common::task::Owned([this, ctx] {
      if (common::signal::Select({&ctx.Done(), &stop_}) == 0) {
        std::uint64_t one = 1;
        (void)!::write(efd_, &one, sizeof one);
      }
    });
  } catch (...) {
    // Out of threads: the dial's flow is refused further up; no descriptor stays behind.
    ::close(efd_);
    throw;
  }
}

ContextWake::~ContextWake() {
  if (watcher_.joinable()) {
    stop_.Signal();
    watcher_.join();
  }
  if (efd_ >= 0) ::close(efd_);
}

}  // namespace korrin::transport::internet
