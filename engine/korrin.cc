/*
 * Builds the core's complete configuration from checked parameters, without starting anything.
 * KorrinConfig first prepares the REALITY settings and the tunnel outbound, then fills routing
 * rules, resolvers and outbounds according to the mode, and finally wraps them all into one
 * message. In smart mode the tunnel, direct and block outbounds share the traffic; otherwise only
 * blocked ranges and DNS queries are singled out. The parts find each other by tag texts such as
 * "tun", "dns-cn" and "proxy", so a tag must be changed everywhere at once. Any bad parameter or
 * unreadable list ends the build with an error instead of a partial configuration.
 */
#include "engine/korrin.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "app/dispatcher/config.pb.h"
#include "app/dns/config.pb.h"
#include "app/log/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "app/router/config.pb.h"
#include "common/geodata/rule_parser.h"
#include "common/serial/typed_message.h"
#include "engine/config.h"
#include "engine/geodata.h"
#include "proxy/blackhole/config.pb.h"
#include "proxy/dns/config.pb.h"
#include "proxy/freedom/config.pb.h"
#include "proxy/tun/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vless/outbound/config.pb.h"
#include "proxy/vless/vless.h"
#include "transport/internet/config.pb.h"
#include "transport/internet/reality/config.pb.h"
#include "transport/internet/tls/fingerprint.h"

namespace tivane::engine {

namespace geodata = korrin::common::geodata;
namespace serial = korrin::common::serial;
namespace kdns = korrin::app::dns;
namespace router = korrin::app::router;
namespace proxyman = korrin::app::proxyman;
namespace internet = korrin::transport::internet;

namespace {

// Copies a settings message into the envelope used by fields that take more than one message type,
// such as a handler's proxy settings or an app entry.
template <class M>
serial::TypedMessage typed(const M& m) {
  return *serial::ToTypedMessage(&m);
}

korrin::core::OutboundHandlerConfig outbound(const std::string& tag, const proxyman::SenderConfig& sender,
                                             const google::protobuf::Message& proxy) {
  korrin::core::OutboundHandlerConfig o;
  o.set_tag(tag);
  *o.mutable_sender_settings() = typed(sender);
  *o.mutable_proxy_settings() = typed(proxy);
  return o;
}

// Decodes URL-safe base64 without padding; "=" is refused like any other foreign character. Each
// character adds 6 bits and a byte is written once 8 are held: "QUI" has the values 16, 20 and 8,
// which give 65 and 66 ("AB") with 2 bits left over.
bool decodeBase64URL(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return false;
    // Older bits may fall off the top of acc: fewer than 8 are pending before each step, and the
    // rest have already been written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over after the last byte carry nothing; the parameter
  // check (and the helper's) accepts any last character, so they are not
  // a reason to refuse here either.
  return true;
}

korrin::Result<internet::reality::Config> realityClient(const Params& p) {
  if (!korrin::transport::internet::tls::GetFingerprint(p.FP)) return ErrUnsafeSettings();
  std::string key;
  // The key must decode to exactly 32 bytes, which takes 43 characters: 258 bits, 2 of them
  // unused. 42 characters give 31 bytes and 44 give 33, and both are refused.
  if (!decodeBase64URL(p.PBK, key) || key.size() != 32) return ErrUnsafeSettings();
  // Two digits make a byte and the short id holds 8, so up to 16 digits fit. An empty text is
  // accepted and leaves all 8 bytes zero.
  if (p.SID.size() % 2 != 0 || p.SID.size() > 16) return ErrUnsafeSettings();
  // The digits fill the id from the left: "ab12" becomes the bytes 171 and 18 followed by six
  // zeros. Uppercase digits are refused.
  std::string sid(8, '\0');
  for (std::size_t i = 0; i < p.SID.size(); i += 2) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = hex(p.SID[i]), lo = hex(p.SID[i + 1]);
    if (hi < 0 || lo < 0) return ErrUnsafeSettings();
    sid[i / 2] = static_cast<char>(hi * 16 + lo);
  }
  internet::reality::Config r;
  r.set_fingerprint(p.FP);
  r.set_server_name(p.SNI);
  r.set_public_key(key);
  r.set_short_id(sid);
  r.set_spider_x("/");
  for (int i = 0; i < 10; ++i) r.add_spider_y(0);
  return r;
}

// The literal forms are tried first and stored as raw bytes in network order, 4 for IPv4 and 16
// for IPv6; inet_pton returns 1 only when the whole text is a valid literal.
kdns::NameServer nameServer(const std::string& address, uint32_t policy) {
  kdns::NameServer ns;
  auto* ep = ns.mutable_address();
  ep->set_network(korrin::common::net::UDP);
  std::array<unsigned char, 16> ip{};
  if (inet_pton(AF_INET, address.c_str(), ip.data()) == 1) {
    ep->mutable_address()->set_ip(std::string(reinterpret_cast<char*>(ip.data()), 4));
  } else if (inet_pton(AF_INET6, address.c_str(), ip.data()) == 1) {
    ep->mutable_address()->set_ip(std::string(reinterpret_cast<char*>(ip.data()), 16));
  } else {
    ep->mutable_address()->set_domain(address);  // a DNS-over-HTTPS URL stays text
  }
  ns.set_policyid(policy);
  return ns;
}

// The list's record is used as it is, without a trip through the text rule parser.
geodata::DomainRule siteRule(const Domain& d) {
  geodata::DomainRule r;
  *r.mutable_custom() = d;
  return r;
}

korrin::Result<std::vector<geodata::IPRule>> ipRules(const std::vector<std::string>& texts) {
  return geodata::ParseIPRules(texts);
}

// Covers the tunnelDNSSites names as well, which the routing rule for services leaves out: they
// decide which resolver is asked, not where the connection goes.
korrin::Result<std::vector<geodata::DomainRule>> proxyDNSRules() {
  std::vector<std::string> texts;
  for (const auto& s : tunnelSites) texts.push_back("domain:" + s);
  for (const auto& s : tunnelFullSites) texts.push_back("full:" + s);
  for (const auto& s : tunnelDNSSites) texts.push_back("domain:" + s);
  return geodata::ParseDomainRules(texts, Domain::Substr);
}

// Catches port 53 only for traffic from the TUN inbound. Without that condition the resolver's own
// queries to port 53 would match too and be sent back to it.
router::RoutingRule dnsRule() {
  router::RoutingRule r;
  r.set_tag("dns-out");
  auto* range = r.mutable_port_list()->add_range();
  range->set_from(53);
  range->set_to(53);
  r.add_inbound_tag("tun");
  return r;
}

router::RoutingRule ipRule(const std::string& tag, const std::vector<geodata::IPRule>& ips) {
  router::RoutingRule r;
  r.set_tag(tag);
  for (const auto& ip : ips) *r.add_ip() = ip;
  return r;
}

// Routes by origin alone; smart mode uses it to send each resolver group's queries out by its own
// path.
router::RoutingRule inboundRule(const std::string& inbound, const std::string& tag) {
  router::RoutingRule r;
  r.set_tag(tag);
  r.add_inbound_tag(inbound);
  return r;
}

}  // namespace

korrin::Result<korrin::core::Config> KorrinConfig(std::string_view tunName, const Params& p) {
  // The server must be given as an IPv4 literal; a host name fails here, so reaching the server
  // needs no lookup.
  in_addr server{};
  if (!ValidTunName(tunName) || inet_pton(AF_INET, p.Address.c_str(), &server) != 1)
    return ErrUnsafeSettings();
  auto reality = realityClient(p);
  if (!reality) return reality.err();

  // proxy: VLESS with Vision inside REALITY.
  korrin::proxy::vless::Account account;
  account.set_id(p.ID);
  account.set_flow(std::string(korrin::proxy::vless::VISION));
  account.set_encryption("none");
  account.set_testpre(2);
  korrin::proxy::vless::outbound::Config vless;
  auto* vnext = vless.mutable_vnext();
  // inet_pton left the address in network order, so its four bytes are copied without swapping.
  vnext->mutable_address()->set_ip(std::string(reinterpret_cast<const char*>(&server), 4));
  vnext->set_port(static_cast<uint32_t>(p.Port));
  *vnext->mutable_user()->mutable_account() = typed(account);
  proxyman::SenderConfig proxySender;
  auto* stream = proxySender.mutable_stream_settings();
  stream->set_protocol_name("tcp");
  // The type name is taken from the message itself, so it cannot drift from the settings added
  // next.
  stream->set_security_type(serial::GetMessageType(*reality));
  *stream->add_security_settings() = typed(*reality);

  korrin::proxy::blackhole::Config blackhole;
  korrin::proxy::dns::Config dnsOut;
  // Types 1 and 28 are A and AAAA queries, which the built-in resolver answers. The second rule
  // names no type and returns code 5 (refused) for the rest, so it has to stay last.
  auto* hijack = dnsOut.add_rule();
  hijack->set_action(korrin::proxy::dns::Hijack);
  hijack->add_q_type(1);
  hijack->add_q_type(28);
  auto* refuse = dnsOut.add_rule();
  refuse->set_action(korrin::proxy::dns::Return);
  refuse->set_r_code(5);
  // The rewrite server stays unset: nothing is relayed, so nothing is rewritten.

  router::Config routing;
  *routing.add_rule() = dnsRule();
  kdns::Config dns;
  dns.set_tag("dns");
  dns.set_query_strategy(kdns::USE_IP4);

  std::vector<korrin::core::OutboundHandlerConfig> outbounds;
  // The tunnel goes first in both modes. No routing rule is a catch-all for unmatched traffic, so
  // this place in the list should be kept.
  outbounds.push_back(outbound("proxy", proxySender, vless));
  proxyman::ReceiverConfig receiver;
  const proxyman::SenderConfig empty;

  if (p.Mode == "smart") {
    // Only smart mode has rules on domain names, so only here are names read from the traffic; the
    // other mode routes by port and address.
    auto* sniff = receiver.mutable_sniffing_settings();
    sniff->set_enabled(true);
    for (const char* proto : {"http", "tls", "quic"}) sniff->add_destination_override(proto);
    sniff->set_route_only(true);

    korrin::proxy::freedom::Config freedom;
    proxyman::SenderConfig directSender;
    // Binding to the named interface keeps direct connections from being routed back into the TUN
    // device. Without a name the sender settings stay at their defaults.
    if (!p.Interface.empty()) {
      auto* ds = directSender.mutable_stream_settings();
      ds->set_protocol_name("tcp");
      auto* so = ds->mutable_socket_settings();
      so->set_interface(p.Interface);
      auto* he = so->mutable_happy_eyeballs();
      he->set_interleave(1);
      he->set_max_concurrent_try(4);
      he->set_prioritize_ipv6(false);
      he->set_try_delayms(0);
    }
    outbounds.push_back(outbound("direct", directSender, freedom));
    outbounds.push_back(outbound("block", empty, blackhole));
    outbounds.push_back(outbound("dns-out", empty, dnsOut));

    auto cn = china();
    if (!cn) return cn.err();
    // The order in which rules are added decides overlaps: DNS, blocked ranges, the resolvers' own
    // queries, private ranges, tunnel services, then the China sites and addresses. A name in both
    // tunnelSites and the China list therefore goes through the tunnel.
    auto blocked = ipRules(smartBlockedRanges);
    if (!blocked) return blocked.err();
    auto priv = ipRules(privateRanges);
    if (!priv) return priv.err();

    *routing.add_rule() = ipRule("block", *blocked);
    *routing.add_rule() = inboundRule("dns-cn", "direct");
    *routing.add_rule() = inboundRule("dns-vpn", "proxy");
    *routing.add_rule() = ipRule("direct", *priv);
    router::RoutingRule services;
    services.set_tag("proxy");
    for (const auto& s : tunnelSites) {
      Domain d;
      d.set_type(Domain::RootDomain);
      d.set_value(s);
      *services.add_domain() = siteRule(d);
    }
    for (const auto& s : tunnelFullSites) {
      Domain d;
      d.set_type(Domain::Full);
      d.set_value(s);
      *services.add_domain() = siteRule(d);
    }
    *routing.add_rule() = services;
    router::RoutingRule cnSites;
    cnSites.set_tag("direct");
    for (const auto& d : cn->domains) *cnSites.add_domain() = siteRule(d);
    *routing.add_rule() = cnSites;
    // Converted once and used twice, for the routing rule here and for checking the China
    // resolvers' answers below.
    std::vector<geodata::IPRule> cnIPs;
    for (const auto& c : cn->cidrs) {
      geodata::IPRule r;
      *r.mutable_custom()->mutable_cidr() = c;
      cnIPs.push_back(std::move(r));
    }
    *routing.add_rule() = ipRule("direct", cnIPs);

    // First resolver group: the parameter servers, for tunnel names only. They are skipped as a
    // fallback for other names, and just the last is marked final: with two servers, i = 0 gives
    // false and i = 1 gives true, so the second still gets its turn.
    for (std::size_t i = 0; i < p.DNS.size(); ++i) {
      auto ns = nameServer(p.DNS[i], 1);
      ns.set_skipfallback(true);
      ns.set_finalquery(i + 1 == p.DNS.size());
      ns.set_tag("dns-vpn");
      // Parsed anew for each server, because the rules are moved into it.
      auto rules = proxyDNSRules();
      if (!rules) return rules.err();
      for (auto& r : *rules) *ns.add_domain() = std::move(r);
      *dns.add_name_server() = std::move(ns);
    }
    // Second group: China names go to these resolvers, whose "dns-cn" tag the routing sends out
    // directly. Answers are expected to lie in the China ranges, and each server gets 1200 ms.
    for (const auto& url : chinaResolvers) {
      auto ns = nameServer(url, 2);
      ns.set_tag("dns-cn");
      ns.set_timeoutms(1200);
      for (const auto& d : cn->domains) *ns.add_domain() = siteRule(d);
      for (const auto& r : cnIPs) *ns.add_expected_ip() = r;
      *dns.add_name_server() = std::move(ns);
    }
    // Third group: the parameter servers again, now without a domain list, for names the groups
    // above do not settle. Their queries travel through the tunnel by the "dns-vpn" tag.
    for (const auto& a : p.DNS) {
      auto ns = nameServer(a, 3);
      ns.set_tag("dns-vpn");
      *dns.add_name_server() = std::move(ns);
    }
  } else {
    // Here the resolvers get no tags of their own and no direct outbound exists, so their queries
    // go the way of ordinary traffic.
    auto blocked = ipRules(blockedRanges);
    if (!blocked) return blocked.err();
    *routing.add_rule() = ipRule("block", *blocked);
    for (const auto& a : p.DNS) *dns.add_name_server() = nameServer(a, 1);
    outbounds.push_back(outbound("block", empty, blackhole));
    outbounds.push_back(outbound("dns-out", empty, dnsOut));
  }

  // Blocking works in both modes by giving each listed domain a host entry in the resolver. No
  // routing rule is added, so a connection made to a bare address is not affected.
  if (p.BlockAds) {
    auto sites = blockedSites();
    if (!sites) return sites.err();
    for (const auto& d : *sites) {
      auto* h = dns.add_static_hosts();
      *h->mutable_domain() = siteRule(d);
      h->set_proxied_domain("#3");
    }
  }

  korrin::proxy::tun::Config tun;
  tun.set_name(std::string(tunName));
  tun.set_mtu(1500);
  tun.set_desc("Korrin");

  korrin::core::Config config;
  auto* in = config.add_inbound();
  // dnsRule matches on this very tag; renaming it here alone would let the clients' DNS queries
  // slip past the rule.
  in->set_tag("tun");
  *in->mutable_receiver_settings() = typed(receiver);
  *in->mutable_proxy_settings() = typed(tun);

  korrin::app::log::Config log;
  log.set_error_log_type(korrin::app::log::Console);
  log.set_error_log_level(korrin::common::log::Warning);
  log.set_access_log_type(korrin::app::log::None);
  *config.add_app() = typed(log);
  *config.add_app() = typed(korrin::app::dispatcher::Config());
  *config.add_app() = typed(proxyman::OutboundConfig());
  *config.add_app() = typed(routing);
  *config.add_app() = typed(dns);
  *config.add_app() = typed(proxyman::InboundConfig());
  // The outbounds are moved over in the order they were collected, with the tunnel still first.
  for (auto& o : outbounds) *config.add_outbound() = std::move(o);
  return config;
}

}  // namespace tivane::engine
