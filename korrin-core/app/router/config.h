#pragma once

#include <memory>
#include <string>

#include "app/router/balancing.h"
#include "app/router/condition.h"
#include "app/router/config.pb.h"
#include "app/router/webhook.h"

namespace korrin::app::router {

// One compiled routing rule, shared read-only by every pick.
struct Rule {
  std::string Tag;
  std::string RuleTag;
  std::unique_ptr<Condition> Cond;  // always a ConditionChan
  std::shared_ptr<router::Balancer> Balancer;   // or none
  std::shared_ptr<WebhookNotifier> Webhook;    // or none

  bool Apply(const Context& ctx) const { return Cond->Apply(ctx); }
  Result<std::string> GetTag() const { return Balancer ? Balancer->PickOutbound() : Tag; }
};

// The rule's conditions, cheap tests first, the process lookup last.
Result<std::unique_ptr<Condition>> BuildCondition(const RoutingRule& rule);

}  // namespace korrin::app::router
