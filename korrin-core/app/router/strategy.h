/*
 * Declares the balancing strategies, which share one interface: InjectContext prepares a strategy,
 * PickOutbound returns a tag, and GetPrincipleTarget reports the targets. Round robin keeps a
 * mutex-guarded position between picks. Least load runs in two stages, getNodes to qualify and
 * sort, then selectLeastLoad to cut the list, and both its pick and its report go through them.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/router/balancing.h"
#include "app/router/weight.h"
#include "platform/sync/sync.h"

namespace korrin::app::router {

// Rotates over the live candidates; the counter is shared by all flows.
class RoundRobinStrategy final : public BalancingStrategy {
 public:
  explicit RoundRobinStrategy(std::string fallback) : FallbackTag(std::move(fallback)) {}
  void InjectContext(const korrin::Context& ctx) override;
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  // Reports the candidates unfiltered, including those PickOutbound would pass over as dead.
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& c) override { return c; }

  const std::string FallbackTag;

 private:
  korrin::Context ctx_;
  ObservatoryRef observatory_;
  tivane::platform::sync::Mutex mu_;
  // Position of the next pick, taken modulo the number of live candidates at that moment.
  std::uint64_t index_ GUARDED_BY(mu_) = 0;
};

// A uniformly random live candidate.
class RandomStrategy final : public BalancingStrategy {
 public:
  explicit RandomStrategy(std::string fallback) : FallbackTag(std::move(fallback)) {}
  void InjectContext(const korrin::Context& ctx) override;
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& c) override { return c; }

  const std::string FallbackTag;

 private:
  korrin::Context ctx_;
  ObservatoryRef observatory_;
};

// The alive candidate with the smallest delay.
class LeastPingStrategy final : public BalancingStrategy {
 public:
  void InjectContext(const korrin::Context& ctx) override;
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& c) override {
    return {PickOutbound(c)};
  }

 private:
  korrin::Context ctx_;
  ObservatoryRef observatory_;
};

// One outbound's figures copied out of an observation, so they stay usable after the observation
// is released.
struct node {
  std::string Tag;
  std::int64_t CountAll = 0;
  std::int64_t CountFail = 0;
  std::int64_t RTTAverage = 0;        // nanoseconds
  std::int64_t RTTDeviation = 0;      // nanoseconds
  // RTTDeviation scaled by the tag's weight; the first sort key and the value held against the
  // baselines.
  std::int64_t RTTDeviationCost = 0;  // nanoseconds
};

// A random one among the cheapest qualified outbounds.
class LeastLoadStrategy final : public BalancingStrategy {
 public:
  explicit LeastLoadStrategy(StrategyLeastLoadConfig settings)
      : settings_(std::move(settings)),
        costs_(korrin::Context(), {settings_.costs().begin(), settings_.costs().end()}) {}
  void InjectContext(const korrin::Context& ctx) override;
  std::string PickOutbound(const std::vector<std::string>& candidates) override;
  std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) override;

  // The qualified outbounds, cheapest first.
  std::vector<node> getNodes(const std::vector<std::string>& candidates);
  // Expects the order getNodes produces, because it returns the leading entries without sorting.
  std::vector<node> selectLeastLoad(const std::vector<node>& nodes);
  WeightManager& costs() { return costs_; }

 private:
  // Must stay declared before costs_, whose initialiser reads it: members are initialised in
  // declaration order.
  const StrategyLeastLoadConfig settings_;
  WeightManager costs_;
  korrin::Context ctx_;
  ObservatoryRef observatory_;
};

}  // namespace korrin::app::router
