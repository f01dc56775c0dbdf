#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app/router/config.h"
#include "features/dns/dns.h"
#include "features/outbound/outbound.h"
#include "features/routing/dispatcher.h"
#include "features/routing/routing.h"
#include "platform/sync/sync.h"

namespace korrin::app::router {

class ScriptEngine;

using RuleList = std::vector<std::shared_ptr<const Rule>>;
using BalancerMap = std::map<std::string, std::shared_ptr<Balancer>>;

// The answer of one pick: the tags and the view the rules saw.
class Route final : public features::routing::Route {
 public:
  Route(const Context* ctx, std::unique_ptr<Context> owned, std::string out, std::string rule)
      : ctx_(owned ? owned.get() : ctx), owned_(std::move(owned)), out_(std::move(out)),
        rule_(std::move(rule)) {}

  std::vector<std::string> GetOutboundGroupTags() const override { return {}; }
  std::string GetOutboundTag() const override { return out_; }
  std::string GetRuleTag() const override { return rule_; }

  const std::optional<std::map<std::string, std::string>>* GetAttributes() const override;
  std::string GetInboundTag() const override;
  std::vector<common::net::Address> GetLocalIPs() const override;
  common::net::Port GetLocalPort() const override;
  common::net::Network GetNetwork() const override;
  std::string GetProtocol() const override;
  bool GetSkipDNSResolve() const override;
  std::vector<common::net::Address> GetSourceIPs() const override;
  common::net::Port GetSourcePort() const override;
  std::string GetTargetDomain() const override;
  std::vector<common::net::Address> GetTargetIPs() const override;
  common::net::Port GetTargetPort() const override;
  std::string GetUser() const override;
  std::uint16_t GetVlessRoute() const override;

 private:
  const Context* ctx_;  // null for a listed rule
  std::unique_ptr<Context> owned_;
  std::string out_, rule_;
};

// Picks the outbound of each flow by the first rule that holds.
class Router final : public features::routing::Router {
 public:
  Router();
  ~Router() override;
  error Init(const korrin::Context& ctx, const Config& config,
             std::shared_ptr<features::dns::Client> dns,
             std::shared_ptr<features::outbound::Manager> ohm,
             std::shared_ptr<features::routing::Dispatcher> dispatcher);
  error ReloadRules(const Config& config, bool should_append);

  error AddRule(const common::serial::TypedMessage& rule, bool should_append) override;
  std::vector<std::shared_ptr<features::routing::Route>> ListRule() override;
  Result<std::shared_ptr<features::routing::Route>> PickRoute(const Context& ctx) override;
  error RemoveRule(const std::string& tag) override;
  error Start() override;
  // Stops the script and closes the webhook notifier of every current rule.
  error Close() override;

  // Balancer control for management interfaces.
  Result<std::vector<std::string>> GetPrincipleTarget(const std::string& tag);
  error SetOverrideTarget(const std::string& tag, const std::string& target);
  Result<std::string> GetOverrideTarget(const std::string& tag);

 private:
  std::shared_ptr<const RuleList> Rules() const { return rules_.load(); }
  std::shared_ptr<Balancer> FindBalancer(const std::string& tag) const;

  Config::DomainStrategy strategy_ = Config::AsIs;
  std::atomic<std::shared_ptr<const RuleList>> rules_{std::make_shared<const RuleList>()};
  std::atomic<std::shared_ptr<const BalancerMap>> balancers_{std::make_shared<const BalancerMap>()};
  korrin::Context ctx_;  // the instance's, handed to balancer strategies and the script
  std::shared_ptr<features::dns::Client> dns_;
  std::shared_ptr<features::outbound::Manager> ohm_;
  // Weak: the dispatcher holds the router.
  std::weak_ptr<features::routing::Dispatcher> dispatcher_;
  tivane::platform::sync::Mutex mu_;  // serialises changes of the rule list
  // When set, it routes every flow in place of the rules.
  std::unique_ptr<ScriptEngine> script_;
};

// Keeps the package's configuration creators in a static link.
void LinkConfig();

}  // namespace korrin::app::router
