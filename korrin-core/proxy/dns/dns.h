#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/geodata/domain_matcher.h"
#include "common/protocol/dns/io.h"
#include "features/dns/dns.h"
#include "features/policy/manager.h"
#include "platform/dns/name.h"
#include "proxy/dns/config.pb.h"
#include "proxy/proxy.h"

namespace korrin::proxy::dns {

// Lookups of one flow running at once; further hijacked queries wait for a
// slot, so that a flood of queries cannot start threads without end.
inline constexpr std::size_t kMaxLookupsPerFlow = 64;

struct DNSRule {
  RuleAction action = Direct;
  std::vector<std::uint16_t> qTypes;
  std::shared_ptr<common::geodata::DomainMatcher> domains;  // none: any name
  std::uint16_t rCode = 0;
  bool Apply(std::uint16_t type, const std::string& domain) const;
};

struct ParsedQuery {
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  tivane::platform::dns::Name name;
};
// The id, type and name of a query's first question; none when the header or
// question cannot be read.
std::optional<ParsedQuery> parseQuery(std::span<const std::uint8_t> bytes);

// Terminates DNS flows: A and AAAA from the core's DNS client, other types
// an empty answer with a chosen code, or dropped.
class Handler final : public common::Object, public proxy::Outbound {
 public:
  error Init(const Config& config, std::shared_ptr<features::dns::Client> client,
             std::shared_ptr<features::policy::Manager> policy);
  error Process(const Context& ctx, transport::Link link,
                transport::internet::Dialer& dialer) override;

  std::pair<RuleAction, std::uint16_t> applyRules(std::uint16_t type, const std::string& domain) const;
  // Before use: the clock of the idle timer.
  void SetClock(common::clock::Clock& clk) { clock_ = &clk; }

 private:
  void handleIPQuery(const ParsedQuery& q, common::protocol::dns::MessageWriter& w) const;
  error rejectNonIPQuery(const ParsedQuery& q, common::protocol::dns::MessageWriter& w,
                         std::uint16_t rCode) const;

  std::shared_ptr<features::dns::Client> client_;
  common::clock::Duration timeout_{};
  std::vector<DNSRule> rules_;
  common::clock::Clock* clock_ = &common::clock::System();
};

void LinkConfig();

}  // namespace korrin::proxy::dns
