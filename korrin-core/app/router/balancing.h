#pragma once

// Balancers: a routing rule's group of outbounds, chosen by tag prefix, of
// which a strategy picks one per flow.

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/observatory/config.pb.h"
#include "app/router/config.pb.h"
#include "common/base/result.h"
#include "common/context/context.h"
#include "features/extension/observatory.h"
#include "features/outbound/outbound.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/sync.h"

namespace korrin::app::router {

using ObservationResult = core::app::observatory::ObservationResult;

// Picks run on many flow tasks at once; InjectContext runs once, at load.
class BalancingStrategy {
 public:
  virtual ~BalancingStrategy() = default;
  virtual void InjectContext(const korrin::Context& ctx) = 0;
  // One of the candidates, or empty when none can be picked.
  virtual std::string PickOutbound(const std::vector<std::string>& candidates) = 0;
  // The tags the strategy would choose from, best first.
  virtual std::vector<std::string> GetPrincipleTarget(const std::vector<std::string>& candidates) = 0;
};

// The observatory a strategy reads, written once when the feature appears.
class ObservatoryRef {
 public:
  void Require(const korrin::Context& ctx);
  std::shared_ptr<features::extension::Observatory> Get() const { return slot_->load(); }
  // The observatory's records; an error when it has none to give.
  static Result<std::shared_ptr<const ObservationResult>> Observe(
      features::extension::Observatory& o, const korrin::Context& ctx);

 private:
  using Slot = std::atomic<std::shared_ptr<features::extension::Observatory>>;
  // Shared with a pending feature request, which may outlive the strategy.
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// The override target: set, it is every pick of its balancer.
class override {
 public:
  std::string Get() const {
    tivane::platform::sync::ReaderLock lk(mu_);
    return target_;
  }
  void Put(std::string tag) {
    tivane::platform::sync::WriterLock lk(mu_);
    target_ = std::move(tag);
  }
  void Clear() { Put(""); }

 private:
  mutable tivane::platform::sync::SharedMutex mu_;
  std::string target_ GUARDED_BY(mu_);
};

class Balancer {
 public:
  Balancer(std::vector<std::string> selectors, std::unique_ptr<BalancingStrategy> strategy,
           std::shared_ptr<features::outbound::Manager> ohm, std::string fallback)
      : selectors_(std::move(selectors)), strategy_(std::move(strategy)), ohm_(std::move(ohm)),
        fallbackTag_(std::move(fallback)) {}

  void InjectContext(const korrin::Context& ctx) {
    ctx_ = ctx;
    strategy_->InjectContext(ctx);
  }
  Result<std::vector<std::string>> SelectOutbounds() const;
  Result<std::string> PickOutbound();

  BalancingStrategy& strategy() { return *strategy_; }
  override& Override() { return override_; }

 private:
  const std::vector<std::string> selectors_;
  const std::unique_ptr<BalancingStrategy> strategy_;
  const std::shared_ptr<features::outbound::Manager> ohm_;
  const std::string fallbackTag_;
  korrin::Context ctx_;  // set once by InjectContext, before any pick
  override override_;
};

// The balancer of a rule; the dispatcher is not used.
Result<std::shared_ptr<Balancer>> Build(const BalancingRule& rule,
                                        std::shared_ptr<features::outbound::Manager> ohm,
                                        std::shared_ptr<features::routing::Dispatcher> dispatcher);

}  // namespace korrin::app::router
