#pragma once

#include <cstdint>

#include "features/feature.h"
#include "features/policy/policy.h"

namespace korrin::features::policy {

struct SystemStats {
  bool InboundUplink = false;
  bool InboundDownlink = false;
  bool OutboundUplink = false;
  bool OutboundDownlink = false;
};

struct System {
  SystemStats Stats;
};

class Manager : public Feature {
 public:
  virtual Session ForLevel(std::uint32_t level) = 0;
  virtual System ForSystem() = 0;
  FeatureType Type() const override { return TypeOf<Manager>(); }
};

// The policy when none is configured: the level-0 defaults, 600 s idle for
// level 1, no traffic counted.
class DefaultManager final : public Manager {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  Session ForLevel(std::uint32_t level) override;
  System ForSystem() override { return {}; }
};

}  // namespace korrin::features::policy
