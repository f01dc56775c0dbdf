#pragma once

// The engine's one running core instance, its epoch and the claim of the one
// health probe that may be running, all under the engine lock. Start and stop
// own the instance; the probes only read it and claim `healthWork`.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/context/context.h"
#include "core/core.h"
#include "platform/sync/sync.h"

namespace tivane::engine {

struct HealthWork {
  std::shared_ptr<korrin::core::Instance> instance;
  int64_t epoch = 0;
  korrin::common::context::Context ctx;
  korrin::common::context::CancelFunc cancel;
};

struct EngineState {
  tivane::platform::sync::Mutex mu;  // the engine lock; never held while probing
  std::shared_ptr<korrin::core::Instance> instance GUARDED_BY(mu);
  int descriptor GUARDED_BY(mu) = 0;  // the engine's own duplicate of the TUN descriptor
  int64_t epoch GUARDED_BY(mu) = 0;   // grows at every successful start and every stop
  std::optional<HealthWork> healthWork GUARDED_BY(mu);
};

// The process's one engine state.
EngineState& State();

// With the engine lock held: a new epoch, and the running probe (if any) is
// told to stop so that its result cannot be taken for the new run's.
void advanceHealthEpochLocked(EngineState& state) REQUIRES(state.mu);

}  // namespace tivane::engine
