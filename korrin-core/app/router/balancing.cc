/*
 * Builds balancers from routing rules and picks an outbound tag for a flow. A pick first resolves
 * the selectors to candidate tags, then takes the override if one is set, else asks the strategy,
 * and turns to the fallback tag when these give nothing. ObservatoryRef supplies strategies with
 * an observatory that may appear after they are set up.
 */
#include "app/router/balancing.h"

#include <algorithm>
#include <cctype>

#include "app/router/strategy.h"
#include "common/errors/errors.h"
#include "common/serial/typed_message.h"
#include "core/core.h"

namespace korrin::app::router {

namespace errors = common::errors;

void ObservatoryRef::Require(const korrin::Context& ctx) {
  // Pending until an observatory registers; an instance without one refuses
  // to start.
  (void)core::RequireFeatures<features::extension::Observatory>(
      ctx, [weak = std::weak_ptr<Slot>(slot_)](std::shared_ptr<features::extension::Observatory> o) {
        // If the strategy has gone by the time the observatory appears, the slot has too, and the
        // callback does nothing.
        if (auto slot = weak.lock()) slot->store(std::move(o));
      });
}

Result<std::shared_ptr<const ObservationResult>> ObservatoryRef::Observe(
    features::extension::Observatory& o, const korrin::Context& ctx) {
  auto m = o.GetObservation(ctx);
  if (!m.ok()) return m.err();
  auto r = std::dynamic_pointer_cast<const ObservationResult>(*m);
  if (!r) return errors::New("unexpected observation type");
  return r;
}

Result<std::vector<std::string>> Balancer::SelectOutbounds() const {
  auto* sel = dynamic_cast<features::outbound::HandlerSelector*>(ohm_.get());
  if (!sel) return errors::New("outbound.Manager is not a HandlerSelector");
  return sel->Select(selectors_);
}

// Candidates are resolved before the override is read, so a failed selection leads to the fallback
// even with an override set. The override is not checked against the candidates. With no fallback,
// a failed selection or an empty pick is returned as an error.
Result<std::string> Balancer::PickOutbound() {
  auto candidates = SelectOutbounds();
  if (!candidates.ok()) {
    if (fallbackTag_.empty()) return candidates.err();
    errors::LogInfo(ctx_, "fallback to [", fallbackTag_, "], due to error: ", candidates.err()->Error());
    return fallbackTag_;
  }
  std::string tag = override_.Get();
  if (tag.empty()) tag = strategy_->PickOutbound(*candidates);
  if (!tag.empty()) return tag;
  if (fallbackTag_.empty()) return errors::New("balancing strategy returns empty tag");
  errors::LogInfo(ctx_, "fallback to [", fallbackTag_, "], due to empty tag returned");
  return fallbackTag_;
}

Result<std::shared_ptr<Balancer>> Build(const BalancingRule& rule,
                                        std::shared_ptr<features::outbound::Manager> ohm,
                                        std::shared_ptr<features::routing::Dispatcher>) {
  // Names match in any letter case, so "LeastPing" selects leastping; an empty name means random.
  std::string kind = rule.strategy();
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::unique_ptr<BalancingStrategy> s;
  if (kind.empty() || kind == "random") {
    s = std::make_unique<RandomStrategy>(rule.fallback_tag());
  } else if (kind == "roundrobin") {
    s = std::make_unique<RoundRobinStrategy>(rule.fallback_tag());
  } else if (kind == "leastping") {
    s = std::make_unique<LeastPingStrategy>();
  } else if (kind == "leastload") {
    auto m = common::serial::GetInstance(rule.strategy_settings());
    if (!m.ok()) return m.err();
    // Points into the message m owns, so it is valid only within this branch.
    auto* cfg = dynamic_cast<const StrategyLeastLoadConfig*>(m->get());
    if (!cfg) return errors::New("not a StrategyLeastLoadConfig");
    s = std::make_unique<LeastLoadStrategy>(*cfg);
  } else {
    return errors::New("unrecognized balancer type");
  }
  return std::make_shared<Balancer>(
      std::vector<std::string>(rule.outbound_selector().begin(), rule.outbound_selector().end()),
      std::move(s), std::move(ohm), rule.fallback_tag());
}

}  // namespace korrin::app::router
