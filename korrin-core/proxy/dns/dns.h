#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/geodata/domain_matcher.h"
#include "common/protocol/dns/io.h"
#include "common/signal/activity_timer.h"
#include "features/dns/dns.h"
#include "features/dns/own_link.h"
#include "features/policy/manager.h"
#include "platform/dns/name.h"
#include "proxy/dns/config.pb.h"
#include "proxy/dns/lookups.h"
#include "proxy/proxy.h"

namespace korrin::proxy::dns {

// Hijacked lookups of one flow waiting or running at once; the flow reads its
// next query once one of them is answered.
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

// What the loops and lookups of one flow share.
struct flowState;

// Terminates DNS flows: A and AAAA from the core's DNS client, other types
// an empty answer with a chosen code, dropped, or relayed unchanged to the
// server the client asked (or a configured replacement), whose replies go
// back as they came. The DNS client's own queries are always relayed.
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
  error requestLoop(const std::shared_ptr<flowState>& f) const;
  static void handleIPQuery(features::dns::Client& client, const ParsedQuery& q,
                            common::protocol::dns::MessageWriter& w,
                            common::signal::ActivityTimer& timer);
  error rejectNonIPQuery(const ParsedQuery& q, common::protocol::dns::MessageWriter& w,
                         std::uint16_t rCode) const;

  std::shared_ptr<features::dns::Client> client_;
  std::shared_ptr<features::dns::OwnLinkVerifier> ownLinkVerifier_;
  common::net::Destination rewriteServer_;
  common::clock::Duration timeout_{};
  std::vector<DNSRule> rules_;
  common::clock::Clock* clock_ = &common::clock::System();
  // Last: it waits for its workers, which use nothing of the handler.
  mutable LookupQueue lookups_;
};

void LinkConfig();

}  // namespace korrin::proxy::dns
