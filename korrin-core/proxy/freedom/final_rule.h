#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/result.h"
#include "common/geodata/ip_matcher.h"
#include "common/net/address.h"
#include "common/net/port.h"
#include "proxy/freedom/config.pb.h"

namespace korrin::proxy::freedom {

// One built target rule of the direct outbound; immutable once built.
struct FinalRule {
  RuleAction action = Allow;
  std::array<bool, 8> network{};  // indexed by the Network value
  std::vector<common::net::MemoryPortRange> port;
  std::shared_ptr<common::geodata::IPMatcher> ip;  // none: every address
  std::optional<Range> blockDelay;

  bool Apply(common::net::Network network, const common::net::Address& address,
             common::net::Port port) const;
  bool matchIP(const common::net::Address& address) const;
};

Result<std::shared_ptr<const FinalRule>> buildFinalRule(const FinalRuleConfig& config);

// Blocks the special-purpose ranges (private, loopback, link-local, ...).
const std::shared_ptr<const FinalRule>& DefaultPrivateRule();
// Blocks every target.
const std::shared_ptr<const FinalRule>& DefaultBlockAllRule();
// The default rule for flows of an inbound of this name; none for most.
std::shared_ptr<const FinalRule> getDefaultFinalRule(const std::string& inbound_name);

// The first configured rule that applies, else the default when it applies.
std::shared_ptr<const FinalRule> matchFinalRule(
    const std::vector<std::shared_ptr<const FinalRule>>& rules, common::net::Network network,
    const common::net::Address& address, common::net::Port port,
    const std::shared_ptr<const FinalRule>& def);

// How long a blocked flow is held: min plus 0..|max-min| whole seconds
// (30 to 90 s when the rule sets no range).
std::chrono::seconds blockDelay(const FinalRule& rule);

}  // namespace korrin::proxy::freedom
