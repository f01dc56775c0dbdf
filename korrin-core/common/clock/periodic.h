#pragma once

#include <functional>
#include <memory>

#include "common/base/error_value.h"
#include "common/base/lifecycle.h"
#include "common/clock/clock.h"

namespace korrin::common::clock {

// Runs Execute again and again, pausing Interval between the end of one pass
// and the start of the next, until a pass fails or Close is called.
//
// The first pass runs on the thread of Start; later passes run inside the
// clock's timer callbacks, so Execute must be short (hand long work to Go).
// Passes never overlap, and Execute never runs under the task's own lock, so it
// may call Start and Close.
//
// Close does not wait for a pass in progress; the destructor does (unless it
// runs inside that pass), so that an owner may free what Execute uses once the
// Periodic is gone. Do not destroy the Periodic while holding a lock that
// Execute takes.
class Periodic final : public Runnable {
 public:
  using Function = std::function<error()>;

  Periodic(Duration interval, Function execute, Clock& clk = System());
  ~Periodic() override;
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Nothing when already running. Otherwise runs the first pass now and
  // returns its error (the task is then stopped again).
  error Start() override;
  // Stops the task and drops the pending timer. Always succeeds.
  error Close() override;

  Duration Interval() const { return interval_; }

 private:
  class State;
  const Duration interval_;
  std::shared_ptr<State> state_;
};

}  // namespace korrin::common::clock
