#pragma once

#include <memory>

#include "common/context/context.h"

namespace korrin::features {

// The core instance as the layers beneath the core see it. The core's
// contexts carry it, so that a transport can tell when the instance that
// made something of its has stopped.
class InstanceHandle {
 public:
  virtual ~InstanceHandle() = default;
  virtual bool IsRunning() const = 0;
};

inline constexpr common::context::Key<std::weak_ptr<InstanceHandle>> kInstanceKey{
    "korrin instance"};

// The instance a context carries; empty when none.
inline std::weak_ptr<InstanceHandle> InstanceFromContext(const common::context::Context& ctx) {
  const auto* w = ctx.Value(kInstanceKey);
  return w ? *w : std::weak_ptr<InstanceHandle>();
}

}  // namespace korrin::features
