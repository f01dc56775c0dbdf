#pragma once

#include <thread>

#include "common/context/context.h"
#include "common/signal/notifier.h"
#include "common/task/owned.h"

namespace korrin::transport::internet {

// An eventfd that turns readable when a context ends, so that a thread in
// poll (a connect in progress) wakes on cancellation. A context that can
// never end needs no descriptor and no thread; any other is watched by a
// thread that lives exactly as long as this object.
class ContextWake {
 public:
  explicit ContextWake(const Context& ctx);
  ~ContextWake();
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

  // -1 when the context cannot end or no eventfd could be made.
  int fd() const { return efd_; }

 private:
  int efd_ = -1;
  common::signal::Notifier stop_;
  common::task::Owned watcher_;  // last: started once the rest exists
};

}  // namespace korrin::transport::internet
