/*
 * Turns one routing rule message into a chain of conditions. Each field that is set adds one
 * matcher to the chain, and the chain requires all of them, so fields narrow a rule while the
 * entries inside one field are alternatives, except for attributes, which must all match. The
 * first matcher that cannot be built ends the work with its error, and the partly filled chain is
 * freed.
 */
#include "app/router/config.h"

#include <strings.h>

#include "common/errors/errors.h"
#include "common/geodata/domain_registry.h"
#include "common/platform/platform.h"

namespace korrin::app::router {

namespace errors = common::errors;
namespace net = common::net;

namespace {

std::vector<net::MemoryPortRange> Ranges(const net::PortList& list) {
  std::vector<net::MemoryPortRange> out;
  // Both bounds are copied into plain values, so the matcher does not refer back to the message.
  for (const auto& r : list.range()) out.push_back({net::FromPort(r), net::ToPort(r)});
  return out;
}

// Copies a repeated protobuf field into a vector, since the builders take vectors and not protobuf
// containers.
template <class Repeated>
std::vector<typename Repeated::value_type> Vec(const Repeated& r) {
  return {r.begin(), r.end()};
}

}  // namespace

Result<std::unique_ptr<Condition>> BuildCondition(const RoutingRule& rule) {
  auto chan = std::make_unique<ConditionChan>();
  if (!rule.local_os().empty()) {
    bool matched = false;
    // The comparison ignores case, and one matching name is enough. strcasecmp reads up to a null
    // byte, so kLocalOS must be null-terminated.
    for (const auto& os : rule.local_os()) matched = matched || strcasecmp(os.c_str(), common::platform::kLocalOS.data()) == 0;
    chan->Add(std::make_unique<LocalOSMatcher>(matched));
  }
  if (!rule.inbound_tag().empty()) {
    std::vector<std::string> tags;
    for (const auto& t : rule.inbound_tag()) {
      // Empty entries are dropped, but the matcher is added even if no tag is left. It then
      // refuses every flow, where leaving it out would widen the rule.
      if (!t.empty()) tags.push_back(t);
    }
    chan->Add(std::make_unique<InboundTagMatcher>(std::move(tags)));
  }
  if (!rule.networks().empty()) {
    chan->Add(std::make_unique<NetworkMatcher>(std::vector<int>(rule.networks().begin(),
                                                                rule.networks().end())));
  }
  if (!rule.protocol().empty()) {
    std::vector<std::string> ps;
    for (const auto& p : rule.protocol()) {
      if (!p.empty()) ps.push_back(p);
    }
    chan->Add(std::make_unique<ProtocolMatcher>(std::move(ps)));
  }
  if (rule.has_port_list()) {
    // Presence of the message decides here, not its content: a port list with no ranges still adds
    // a matcher, and that matcher refuses every flow.
    chan->Add(std::make_unique<PortMatcher>(Ranges(rule.port_list()), PortMatcher::kTarget));
  }
  if (rule.has_source_port_list()) {
    chan->Add(std::make_unique<PortMatcher>(Ranges(rule.source_port_list()), PortMatcher::kSource));
  }
  if (rule.has_local_port_list()) {
    chan->Add(std::make_unique<PortMatcher>(Ranges(rule.local_port_list()), PortMatcher::kLocal));
  }
  if (rule.has_vless_route_list()) {
    chan->Add(
        std::make_unique<PortMatcher>(Ranges(rule.vless_route_list()), PortMatcher::kVlessRoute));
  }
  if (!rule.user_email().empty()) chan->Add(NewUserMatcher(Vec(rule.user_email())));
  if (!rule.attributes().empty()) {
    std::vector<std::pair<std::string, std::string>> attrs(rule.attributes().begin(),
                                                           rule.attributes().end());
    auto m = AttributeMatcher::New(attrs);
    if (!m.ok()) return m.err();
    chan->Add(std::move(m).value());
  }
  // Holds a reference into the rule, which is valid because the table below is used only within
  // this call.
  struct IPField {
    const google::protobuf::RepeatedPtrField<common::geodata::IPRule>& rules;
    IPMatcher::AsType as;
  };
  for (const IPField& f : {IPField{rule.ip(), IPMatcher::kTarget},
                           IPField{rule.source_ip(), IPMatcher::kSource},
                           IPField{rule.local_ip(), IPMatcher::kLocal}}) {
    if (f.rules.empty()) continue;
    auto m = NewIPMatcher(Vec(f.rules), f.as);
    if (!m.ok()) return m.err();
    chan->Add(std::move(m).value());
    if (f.as == IPMatcher::kLocal) {
      errors::LogWarning(korrin::Context(),
                         "Due to some limitations, in UDP connections, localIP is always equal to "
                         "listen interface IP, so \"localIP\" rule condition does not work "
                         "properly on UDP inbound connections that listen on all interfaces");
    }
  }
  if (!rule.domain().empty()) {
    auto m = common::geodata::GlobalDomainRegistry().BuildDomainMatcher(Vec(rule.domain()));
    if (!m.ok()) return m.err();
    chan->Add(std::make_unique<DomainMatcher>(std::move(m).value()));
  }
  // Added last because the chain stops at the first refusal, so the system is searched for a
  // process only when every other condition already holds.
  if (!rule.process().empty()) chan->Add(NewProcessNameMatcher(Vec(rule.process())));
  // A chain without members would apply to every flow, so a rule with no usable field is an error
  // and not a catch-all.
  if (chan->Len() == 0) return error(errors::New("this rule has no effective fields"));
  return std::unique_ptr<Condition>(std::move(chan));
}

}  // namespace korrin::app::router
