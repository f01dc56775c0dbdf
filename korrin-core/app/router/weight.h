#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/router/config.pb.h"
#include "common/context/context.h"
#include "platform/sync/sync.h"

namespace korrin::app::router {

// The weight of each outbound tag by the first weight rule that matches it,
// computed once per tag and cached for the life of the manager.
class WeightManager {
 public:
  WeightManager(const korrin::Context& ctx, std::vector<StrategyWeight> settings, float defaultWeight = 1.0f)
      : ctx_(ctx), settings_(std::move(settings)), defaultWeight_(defaultWeight) {}

  float Get(const std::string& tag);
  // value × √(weight of tag).
  double Apply(const std::string& tag, double value) { return scaler_(value, Get(tag)); }

 private:
  float getWeight(const std::string& tag) const;

  const korrin::Context ctx_;
  const std::vector<StrategyWeight> settings_;
  const float defaultWeight_;
  std::function<double(double, double)> scaler_ = [](double value, double weight) {
    return value * std::sqrt(weight);
  };
  tivane::platform::sync::Mutex mu_;
  std::map<std::string, float> cache_ GUARDED_BY(mu_);  // one entry per tag seen
};

}  // namespace korrin::app::router
