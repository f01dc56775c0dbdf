#pragma once

namespace korrin::common::signal {

// Told of every batch of data a flow moves, so that its idle timer lives on.
// Update must never block.
class ActivityUpdater {
 public:
  virtual ~ActivityUpdater() = default;
  virtual void Update() = 0;
};

}  // namespace korrin::common::signal
