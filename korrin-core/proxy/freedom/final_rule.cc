/*
 * Decides whether a target of the direct outbound is allowed or blocked, and for how long a
 * blocked flow is held. buildFinalRule turns configuration into immutable rules, matchFinalRule
 * walks them in order and falls back to a default chosen by the inbound's name, and blockDelay
 * draws the holding time from the rule that matched.
 */
#include "proxy/freedom/final_rule.h"

#include <random>

#include "common/base/random_seed.h"
#include "common/geodata/ip_registry.h"

namespace korrin::proxy::freedom {

namespace net = common::net;

bool FinalRule::matchIP(const net::Address& address) const {
  if (!ip) return true;
  // A domain never matches a rule with an IP matcher, so callers must resolve the name and test
  // its addresses; a rule without a matcher has already accepted it above.
  if (!address || !address.Family().IsIP()) return false;
  return ip->Match(address.IPView());
}

bool FinalRule::Apply(net::Network n, const net::Address& address, net::Port p) const {
  auto idx = static_cast<std::size_t>(n);
  if (idx >= network.size() || !network[idx]) return false;
  // No ranges means any port; otherwise one hit is enough. With 80-90 and 440-450, port 443 passes
  // through the second range and 8080 fails the rule.
  if (!port.empty()) {
    bool hit = false;
    for (const auto& r : port) hit = hit || r.Contains(p);
    if (!hit) return false;
  }
  return matchIP(address);
}

Result<std::shared_ptr<const FinalRule>> buildFinalRule(const FinalRuleConfig& config) {
  auto r = std::make_shared<FinalRule>();
  r->action = config.action();
  if (config.has_block_delay()) r->blockDelay = config.block_delay();
  // An empty network list means every network, unlike an FinalRule built by hand, whose flags
  // start out false.
  if (config.networks().empty()) {
    r->network.fill(true);
  } else {
    for (int n : config.networks()) {
      // Values above 7 have no flag.
      if (n >= 0 && n < static_cast<int>(r->network.size())) r->network[n] = true;
    }
  }
  if (config.has_port_list()) {
    for (const auto& pr : config.port_list().range()) {
      r->port.push_back({net::FromPort(pr), net::ToPort(pr)});
    }
  }
  if (!config.ip().empty()) {
    std::vector<common::geodata::IPRule> rules(config.ip().begin(), config.ip().end());
    auto m = common::geodata::GlobalIPRegistry().BuildIPMatcher(rules);
    if (!m.ok()) return m.err();
    r->ip = *m;
  }
  return std::shared_ptr<const FinalRule>(std::move(r));
}

// Built at the first call and never freed, so the returned reference stays valid until the process
// ends.
const std::shared_ptr<const FinalRule>& DefaultPrivateRule() {
  static const auto* r = new std::shared_ptr<const FinalRule>([] {
    auto f = std::make_shared<FinalRule>();
    f->action = Block;
    f->network.fill(true);
    f->ip = common::geodata::GetPrivateIPMatcher();
    return f;
  }());
  return *r;
}

const std::shared_ptr<const FinalRule>& DefaultBlockAllRule() {
  static const auto* r = new std::shared_ptr<const FinalRule>([] {
    auto f = std::make_shared<FinalRule>();
    f->action = Block;
    f->network.fill(true);
    return f;
  }());
  return *r;
}

std::shared_ptr<const FinalRule> getDefaultFinalRule(const std::string& name) {
  if (name == "vless" || name == "vmess" || name == "trojan" || name == "hysteria" ||
      name == "wireguard" || name.starts_with("shadowsocks")) {
    return DefaultPrivateRule();
  }
  if (name == "vless-reverse") return DefaultBlockAllRule();
  return nullptr;
}

std::shared_ptr<const FinalRule> matchFinalRule(
    const std::vector<std::shared_ptr<const FinalRule>>& rules, net::Network network,
    const net::Address& address, net::Port port, const std::shared_ptr<const FinalRule>& def) {
  for (const auto& r : rules) {
    // The first rule that applies wins whatever its action, so an earlier Allow shields a target
    // from later Block rules and from the default.
    if (r->Apply(network, address, port)) return r;
  }
  if (def && def->Apply(network, address, port)) return def;
  return nullptr;
}

std::chrono::seconds blockDelay(const FinalRule& rule) {
  std::uint64_t min = 30, max = 90;
  if (rule.blockDelay) {
    min = rule.blockDelay->min();
    max = rule.blockDelay->max();
  }
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping. The
  // default 30 and 90 give d = 60, so extra is 0 to 60 and the result 30 to 90 s; equal ends draw
  // nothing.
  std::uint64_t d = max > min ? max - min : min - max;
  std::uint64_t extra = 0;
  if (d > 0) {
    thread_local std::mt19937_64 rng{::korrin::common::RandomSeed()};
    extra = std::uniform_int_distribution<std::uint64_t>(0, d)(rng);
  }
  return std::chrono::seconds(static_cast<std::int64_t>(min + extra));
}

}  // namespace korrin::proxy::freedom
