#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "common/clock/clock.h"
#include "features/policy/manager.h"
#include "proxy/freedom/config.pb.h"
#include "proxy/freedom/final_rule.h"
#include "proxy/proxy.h"
#include "transport/internet/config.h"

namespace korrin::proxy::freedom {

// The direct outbound: carries a flow to its own destination from this machine.
class Handler final : public common::Object, public proxy::Outbound {
 public:
  error Init(const Config& config, std::shared_ptr<features::policy::Manager> policy);
  error Process(const Context& ctx, transport::Link link,
                transport::internet::Dialer& dialer) override;

  std::shared_ptr<const FinalRule> matchFinalRule(common::net::Network network,
                                                  const common::net::Address& address,
                                                  common::net::Port port,
                                                  const std::shared_ptr<const FinalRule>& def) const;
  // Holds a blocked flow, reading and dropping its data, for the rule's delay.
  error blackhole(const Context& ctx, const std::shared_ptr<common::buf::Reader>& reader,
                  const std::shared_ptr<common::buf::Writer>& writer, const FinalRule& rule,
                  const common::net::Destination& dest) const;

  transport::internet::DomainStrategy ResolveStrategy() const { return resolve_strategy_; }

  // Before Init: the clock of the idle timers and the blackhole delays.
  void SetClock(common::clock::Clock& clk) { clock_ = &clk; }
  // Before Init.
  void SetSocketSettings(const transport::internet::SocketConfig* s);

 private:
  features::policy::Session Policy() const;

  std::shared_ptr<features::policy::Manager> policy_;
  Config config_;
  std::vector<std::shared_ptr<const FinalRule>> final_rules_;
  transport::internet::DomainStrategy resolve_strategy_ = transport::internet::AS_IS;
  bool uses_dialer_proxy_ = false;
  common::clock::Clock* clock_ = &common::clock::System();
};

// Keeps the package's configuration creators in a static link.
void LinkConfig();

}  // namespace korrin::proxy::freedom
