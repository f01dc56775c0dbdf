#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/clock/clock.h"
#include "common/signal/activity_updater.h"
#include "platform/sync/sync.h"

// Only named: the signals sit below the context, whose done signal is one.
namespace korrin::common::context {
class Context;
}
namespace korrin {
using common::context::Context;
}

namespace korrin::common::signal {

// Ends a flow after a period without traffic. A check runs once per timeout;
// the first check that finds no activity since the previous one fires the
// timer, so it fires between one and two timeouts after the last Update. It
// fires at most once, running on_timeout on the checking thread (the clock's
// timer thread, or the caller of SetTimeout(0)). A fired timer stays fired.
//
// Dropping the last reference disarms it: no check runs afterwards.
class ActivityTimer final : public ActivityUpdater,
                            public std::enable_shared_from_this<ActivityTimer> {
  struct Key {};

 public:
  ActivityTimer(Key, std::function<void()> on_timeout, clock::Clock& clk);
  ~ActivityTimer() override;

  // Marks activity. Lock-free, never waits; no effect once fired.
  void Update() override;
  // Restarts the idle period with the new length. Zero or less fires now.
  // Nothing once fired.
  void SetTimeout(clock::Duration timeout);

  friend std::shared_ptr<ActivityTimer> CancelAfterInactivity(const Context&, std::function<void()>,
                                                              clock::Duration, clock::Clock&);

 private:
  void Check();
  void Finish();

  clock::Clock& clock_;
  const std::function<void()> on_timeout_;
  std::atomic<bool> updated_{false};   // one pending activity mark
  std::atomic<bool> consumed_{false};  // fired
  std::once_flag once_;
  tivane::platform::sync::Mutex mu_;  // over the check's timer, its period and the firing
  // One timer for the flow's life, re-armed for each check and each new
  // period: a flow changes its timeout a few times and re-arming allocates
  // nothing, where a task per period took a few allocations and two trips
  // through the clock's lock.
  clock::TimerHandle check_ GUARDED_BY(mu_);
  clock::Duration period_ GUARDED_BY(mu_){};
  clock::TimePoint period_from_ GUARDED_BY(mu_){};  // when the current period began
};

// A timer that calls cancel after timeout without activity. The context is
// not consulted; it is the flow's, for the caller's convenience.
std::shared_ptr<ActivityTimer> CancelAfterInactivity(const Context& ctx,
                                                     std::function<void()> cancel,
                                                     clock::Duration timeout,
                                                     clock::Clock& clk = clock::System());

}  // namespace korrin::common::signal
