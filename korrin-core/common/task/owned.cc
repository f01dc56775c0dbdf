/*
 * Runs fn on a fiber when RuntimeForCaller returns a runtime, otherwise on a new thread; join
 * waits for whichever was started.
 */
#include "common/task/owned.h"

#include <system_error>

#include "common/task/pool.h"

namespace korrin::common::task {

Owned::Owned(std::function<void()> fn) {
  fiber::Runtime* rt = RuntimeForCaller();
  if (rt == nullptr) {
    thread_ = std::thread(std::move(fn));
    return;
  }
  Result<fiber::FiberHandle> started = rt->Spawn(std::move(fn));
  if (!started.ok())
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            started.err()->Error());
  fiber_ = std::move(started.value());
}

void Owned::join() {
  if (fiber_) {
    fiber_.Join();
    // Cleared so that a later join, such as the destructor's, skips this handle.
    fiber_ = {};
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace korrin::common::task
