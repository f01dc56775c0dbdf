#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/dns/config.pb.h"
#include "common/geodata/rule_parser.h"
#include "proxy/dns/config.pb.h"
#include "testutil/flow_core.h"

namespace korrin::testutil {

// A UDP name server at 127.0.0.1:port; timeout 0 is the default.
inline app::dns::NameServer LoopbackUDPServer(std::uint16_t port, std::uint64_t timeoutMs = 0) {
  app::dns::NameServer ns;
  ns.mutable_address()->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  ns.mutable_address()->set_port(port);
  ns.set_timeoutms(timeoutMs);
  return ns;
}

// The engine's shape: tag "dns", IPv4 only, names under blocked.test "#3".
inline app::dns::Config EngineDNS(const std::vector<app::dns::NameServer>& servers) {
  app::dns::Config c;
  c.set_tag("dns");
  c.set_query_strategy(app::dns::USE_IP4);
  for (const auto& s : servers) *c.add_name_server() = s;
  auto* h = c.add_static_hosts();
  *h->mutable_domain() = (*common::geodata::ParseDomainRules({"domain:blocked.test"},
                                                              common::geodata::Domain::RootDomain))[0];
  h->set_proxied_domain("#3");
  return c;
}

// The engine's DNS outbound: A and AAAA hijacked, the rest refused.
inline proxy::dns::Config EngineDNSOut() {
  proxy::dns::Config out;
  auto* hijack = out.add_rule();
  hijack->set_action(proxy::dns::Hijack);
  hijack->add_q_type(1);
  hijack->add_q_type(28);
  auto* ret = out.add_rule();
  ret->set_action(proxy::dns::Return);
  ret->set_r_code(5);
  out.mutable_rewrite_server();
  return out;
}

// A started core whose outbounds are "direct" (the default) and "dns-out"
// (out), and whose routing is router, or else one rule that sends the port-53
// flows of inbound "test-in" to "dns-out"; its DNS client is dns.
inline std::shared_ptr<core::Instance> DNSCore(const app::dns::Config& dns,
                                               const proxy::dns::Config& out = EngineDNSOut(),
                                               const app::router::Config* router = nullptr) {
  app::LinkAll();
  core::Config c;
  app::dispatcher::Config dc;
  *c.add_app() = *common::serial::ToTypedMessage(&dc);
  app::proxyman::OutboundConfig om;
  *c.add_app() = *common::serial::ToTypedMessage(&om);
  app::router::Config r;
  if (router) {
    r = *router;
  } else {
    auto* rule = r.add_rule();
    rule->set_tag("dns-out");
    rule->add_inbound_tag("test-in");
    auto* range = rule->mutable_port_list()->add_range();
    range->set_from(53);
    range->set_to(53);
  }
  *c.add_app() = *common::serial::ToTypedMessage(&r);
  *c.add_app() = *common::serial::ToTypedMessage(&dns);
  proxy::freedom::Config direct;
  *c.add_outbound() = Outbound("direct", direct);
  *c.add_outbound() = Outbound("dns-out", out);
  return StartedInstance(c);
}

}  // namespace korrin::testutil
