#pragma once

// Puts a core instance into the engine state as a start would (a new epoch)
// and takes it out again as a stop would, also when a test fails half-way.

#include <memory>

#include "engine/engine_state.h"

namespace tivane::engine::testing {

class RunningEngine {
 public:
  explicit RunningEngine(std::shared_ptr<korrin::core::Instance> instance) {
    EngineState& s = State();
    tivane::platform::sync::MutexLock lock(s.mu);
    s.instance = std::move(instance);
    s.epoch += 1;
  }
  ~RunningEngine() { Stop(); }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;

  void Stop() {
    EngineState& s = State();
    tivane::platform::sync::MutexLock lock(s.mu);
    if (!s.instance) return;
    advanceHealthEpochLocked(s);
    s.instance.reset();
  }
  static int64_t Epoch() {
    EngineState& s = State();
    tivane::platform::sync::MutexLock lock(s.mu);
    return s.epoch;
  }
};

}  // namespace tivane::engine::testing
