/*
 * Holds the process's single engine state, created on first use, and retires a running probe by
 * raising the epoch and cancelling its context.
 */
#include "engine/engine_state.h"

namespace tivane::engine {

EngineState& State() {
  static EngineState state;
  return state;
}

void advanceHealthEpochLocked(EngineState& state) {
  state.epoch += 1;
  if (state.healthWork && state.healthWork->cancel) state.healthWork->cancel();
}

}  // namespace tivane::engine
