/*
 * Builds the core's configuration for a tunnel and renders such a configuration as JSON text.
 * BuildConfig gets it from KorrinConfig and passes it to RenderPreview, where previewJSON walks
 * the applications, inbounds and outbounds and leaves each kind to its own function. These
 * functions check their messages with onlyKnown, so that a set field without a form stops the
 * rendering instead of going unseen. Rules that repeat an embedded geodata list are folded into
 * the list's name by listTexts. Failures inside travel as exceptions and leave RenderPreview as an
 * error result.
 */
#include "engine/config.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/dispatcher/config.pb.h"
#include "app/dns/config.pb.h"
#include "app/log/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "app/router/config.pb.h"
#include "engine/geodata.h"
#include "engine/korrin.h"
#include "proxy/blackhole/config.pb.h"
#include "proxy/dns/config.pb.h"
#include "proxy/freedom/config.pb.h"
#include "proxy/tun/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vless/outbound/config.pb.h"
#include "transport/internet/config.pb.h"
#include "transport/internet/reality/config.pb.h"

namespace tivane::engine {

using json = nlohmann::json;

// IPv4 ranges for private, shared, loopback, link-local, multicast and reserved use; ::/0 covers
// all of IPv6.
const std::vector<std::string> blockedRanges = {
    "0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12",  "192.168.0.0/16", "224.0.0.0/4",   "240.0.0.0/4", "::/0"};
const std::vector<std::string> smartBlockedRanges = {"0.0.0.0/8",   "127.0.0.0/8", "172.19.0.0/29",
                                                     "224.0.0.0/4", "240.0.0.0/4", "::/0"};
const std::vector<std::string> privateRanges = {"10.0.0.0/8", "100.64.0.0/10", "169.254.0.0/16",
                                                "172.16.0.0/12", "192.168.0.0/16"};

const std::vector<std::string> tunnelSites = {
    "facebook.com", "fbcdn.net",   "instagram.com", "whatsapp.com",   "whatsapp.net",
    "twitter.com",  "x.com",       "twimg.com",     "telegram.org",   "t.me",
    "youtube.com",  "ytimg.com",   "googlevideo.com", "netflix.com",  "nflxvideo.net",
    "openai.com",   "chatgpt.com", "claude.ai",     "anthropic.com",  "discord.com",
    "reddit.com"};
const std::vector<std::string> tunnelFullSites = {"gemini.google.com"};
const std::vector<std::string> tunnelDNSSites = {"google.com", "googleapis.com", "gstatic.com",
                                                 "googleusercontent.com"};
// Named by address, so reaching the resolver needs no lookup first.
const std::vector<std::string> chinaResolvers = {"https://223.5.5.5/dns-query"};

bool ValidTunName(std::string_view name) {
  // One to 31 characters, the first a letter or digit: "tun0" passes, while "-tun0" and an empty
  // name do not. The pattern is static, so it is compiled once.
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9 _-]{0,30}$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

namespace {

namespace pb = google::protobuf;
namespace geo = korrin::common::geodata;
namespace kdns = korrin::app::dns;
namespace proxyman = korrin::app::proxyman;
using korrin::common::serial::TypedMessage;

// Rendering stops at the first part it has no form for; RenderPreview
// returns that error.
[[noreturn]] void noForm(const std::string& what) {
  throw korrin::MakeError("the preview has no form for " + what);
}

// Every field set in m must be one the preview shows or leaves out on
// purpose; any other would run without showing.
void onlyKnown(const pb::Message& m, std::initializer_list<std::string_view> known) {
  // ListFields gives only fields that are present: a repeated field when it has items, a scalar
  // without presence when it differs from its default. An empty known list therefore demands that
  // nothing is set at all.
  std::vector<const pb::FieldDescriptor*> set;
  m.GetReflection()->ListFields(m, &set);
  for (const auto* f : set)
    if (std::find(known.begin(), known.end(), f->name()) == known.end())
      noForm(std::string(f->full_name()));
}

// Unpacks a typed message as M. The type name is compared before the bytes are parsed, because
// protobuf bytes do not carry their type and could parse as another message.
template <class M>
M settingsOf(const TypedMessage& tm) {
  M m;
  // An empty type means the part was not set, so the error names the message that was expected. A
  // failed parse is reported under the type it claimed.
  if (tm.type() != M::descriptor()->full_name() || !m.ParseFromString(tm.value()))
    noForm(tm.type().empty() ? "missing " + std::string(M::descriptor()->full_name()) : tm.type());
  return m;
}

template <class M>
bool isA(const TypedMessage& tm) {
  return tm.type() == M::descriptor()->full_name();
}

std::string lowerCase(std::string s) {
  // The cast to unsigned char is needed: tolower is undefined for negative values other than EOF,
  // and a char above 127 can be negative.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

json textList(const pb::RepeatedPtrField<std::string>& texts) {
  return json(std::vector<std::string>(texts.begin(), texts.end()));
}

std::string ipText(const std::string& bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  // The length alone picks the family: 4 bytes are IPv4, 16 are IPv6. inet_ntop reads that many
  // bytes without knowing the string's size, so any other length must be refused before the call.
  const int family = bytes.size() == 4 ? AF_INET : bytes.size() == 16 ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC || !inet_ntop(family, bytes.data(), buf, sizeof buf))
    noForm("an address of " + std::to_string(bytes.size()) + " bytes");
  return buf;
}

// An address with neither part set reaches ipText with no bytes and ends in noForm.
std::string addressText(const korrin::common::net::IPOrDomain& a) {
  return a.has_domain() ? a.domain() : ipText(a.ip());
}

// The entries of the embedded lists under the names the core's configuration
// gives them ("geosite:cn", "geoip:cn"), held in the decoded lists.
template <class Entry>
using namedLists = std::vector<std::pair<std::string, const pb::RepeatedPtrField<Entry>*>>;
// sites and ips hold pointers into siteList and ipList. Once they are filled, the two lists must
// not change and the object must not be copied, or the pointers would no longer lead into its own
// lists.
struct embedded {
  geo::GeoSiteList siteList;
  geo::GeoIPList ipList;
  namedLists<Domain> sites;
  namedLists<CIDR> ips;
};

void loadEmbedded(embedded& out) {
  // Thrown as korrin errors, which RenderPreview catches in the same way as those of noForm.
  auto sites = decodeSiteList();
  if (!sites) throw sites.err();
  auto ips = decodeIpList();
  if (!ips) throw ips.err();
  // Both lists must be in their final place before the loops below take pointers to their entries.
  out.siteList = std::move(*sites);
  out.ipList = std::move(*ips);
  // Empty lists are left out, as no run of rules could stand for one. The codes are put in lower
  // case to give names such as "geosite:cn".
  for (const auto& e : out.siteList.entry())
    if (e.domain_size() > 0) out.sites.emplace_back("geosite:" + lowerCase(e.code()), &e.domain());
  for (const auto& e : out.ipList.entry())
    if (e.cidr_size() > 0) out.ips.emplace_back("geoip:" + lowerCase(e.code()), &e.cidr());
}

// Items 0..count-1 as texts: a run that repeats a whole list, element by
// element, is shown by the list's name (the longest such list), any other
// item by text(i).
template <class Entry, class Same, class Text>
std::vector<std::string> listTexts(const namedLists<Entry>& lists, int count, Same same,
                                   Text text) {
  // Works greedily from the left. With the lists A = [a, b] and B = [a, b, c], the items a b c d
  // match A with run 2, then B with run 3, so the output is B followed by the text of d. The order
  // must be the list's own: b a is shown item by item.
  std::vector<std::string> out;
  for (int i = 0; i < count;) {
    const std::string* name = nullptr;
    int run = 0;
    for (const auto& [listName, entries] : lists) {
      const int size = entries->size();
      // Skips a list that could not beat the match found so far, so the first of two equally long
      // lists wins. Skipping lists longer than the rest also keeps i + k below count in the
      // comparison.
      if (size <= run || size > count - i) continue;
      int k = 0;
      while (k < size && same(i + k, (*entries)[k])) ++k;
      if (k == size) {
        name = &listName;
        run = size;
      }
    }
    if (name) {
      out.push_back(*name);
      i += run;
    } else {
      out.push_back(text(i));
      ++i;
    }
  }
  return out;
}

// Attributes are not compared, so a rule matches its list entry whether or not it carries them.
bool sameDomain(const geo::DomainRule& r, const Domain& d) {
  return r.has_custom() && r.custom().type() == d.type() && r.custom().value() == d.value();
}

std::string domainText(const geo::DomainRule& r) {
  onlyKnown(r, {"custom"});
  // Attributes select within a list; a rule that holds a list's domain
  // carries them along unused.
  onlyKnown(r.custom(), {"type", "value", "attribute"});
  // By type: Substr, Regex, RootDomain, Full, as the core's parser reads them.
  static constexpr const char* kPrefixes[] = {"keyword:", "regexp:", "domain:", "full:"};
  const int type = r.custom().type();
  // Must come before the table lookup, since a protobuf enum field can hold a number outside its
  // named values. Type 2 with the value example.com gives "domain:example.com".
  if (type < 0 || type > 3) noForm("domain type " + std::to_string(type));
  return kPrefixes[type] + r.custom().value();
}

json domainTexts(const pb::RepeatedPtrField<geo::DomainRule>& rules, const embedded& lists) {
  return listTexts(
      lists.sites, rules.size(), [&](int i, const Domain& d) { return sameDomain(rules[i], d); },
      [&](int i) { return domainText(rules[i]); });
}

json ipTexts(const pb::RepeatedPtrField<geo::IPRule>& rules, const embedded& lists) {
  // A reversed rule means everything outside its range, so it must not be folded into the name of
  // a list. It goes to the text form instead, where onlyKnown refuses it.
  auto same = [&](int i, const CIDR& c) {
    const auto& r = rules[i];
    return r.has_custom() && !r.custom().reverse_match() && r.custom().cidr().ip() == c.ip() &&
           r.custom().cidr().prefix() == c.prefix();
  };
  return listTexts(lists.ips, rules.size(), same, [&](int i) {
    onlyKnown(rules[i], {"custom"});
    onlyKnown(rules[i].custom(), {"cidr"});
    const CIDR& c = rules[i].custom().cidr();
    return ipText(c.ip()) + "/" + std::to_string(c.prefix());
  });
}

// The resolvers' endpoints are plain texts (their network is UDP, their port
// the default); the policy ids that group them for a query are the core's.
json nameServerJSON(const kdns::NameServer& ns, const embedded& lists) {
  onlyKnown(ns, {"address", "domain", "expected_ip", "skipFallback", "finalQuery", "tag",
                 "timeoutMs", "policyID"});
  // A port that is set ends in noForm, because the output has no place for it.
  onlyKnown(ns.address(), {"network", "address"});
  const std::string address = addressText(ns.address().address());
  // A server with nothing but an address is shown as a plain string. Each optional field written
  // below has to be tested here too, or the short form would hide it.
  if (ns.domain_size() == 0 && ns.expected_ip_size() == 0 && !ns.skipfallback() &&
      !ns.finalquery() && ns.tag().empty() && ns.timeoutms() == 0)
    return address;
  json s = {{"address", address}};
  if (ns.domain_size() > 0) s["domains"] = domainTexts(ns.domain(), lists);
  if (ns.expected_ip_size() > 0) s["expectedIPs"] = ipTexts(ns.expected_ip(), lists);
  // Whether the list of servers ends here matters only to a server that
  // takes no part in the fallback.
  if (ns.skipfallback() || ns.finalquery()) {
    s["finalQuery"] = ns.finalquery();
    s["skipFallback"] = ns.skipfallback();
  }
  if (!ns.tag().empty()) s["tag"] = ns.tag();
  if (ns.timeoutms() != 0) s["timeoutMs"] = ns.timeoutms();
  return s;
}

json hostsJSON(const pb::RepeatedPtrField<kdns::Config::HostMapping>& hosts,
               const embedded& lists) {
  // Checks every mapping first: one folded into a list's name never reaches domainText, and the
  // target is shown in either case.
  for (const auto& h : hosts) onlyKnown(h, {"domain", "proxied_domain"});
  json out = json::object();
  for (int i = 0; i < hosts.size();) {
    const std::string& to = hosts[i].proxied_domain();
    // Takes the longest run of neighbours with the same target, so that a list's name stands only
    // for entries that lead to one place. Starting at i + 1 means each turn uses up at least one
    // mapping.
    int end = i + 1;
    while (end < hosts.size() && hosts[end].proxied_domain() == to) ++end;
    auto names = listTexts(
        lists.sites, end - i,
        [&](int k, const Domain& d) { return sameDomain(hosts[i + k].domain(), d); },
        [&](int k) { return domainText(hosts[i + k].domain()); });
    for (const auto& name : names) out[name] = to;
    i = end;
  }
  return out;
}

std::string queryStrategyName(kdns::QueryStrategy q) {
  // By value: USE_IP, USE_IP4, USE_IP6, USE_SYS.
  static constexpr const char* kNames[] = {"UseIP", "UseIPv4", "UseIPv6", "UseSystem"};
  // Guards the table below against numbers outside the four named strategies.
  if (q < 0 || q > 3) noForm("query strategy " + std::to_string(q));
  return kNames[q];
}

json dnsJSON(const kdns::Config& c, const embedded& lists) {
  onlyKnown(c, {"name_server", "static_hosts", "tag", "query_strategy"});
  // Starts as an array because a default json value is null: a configuration without servers then
  // shows [] instead.
  json servers = json::array();
  for (const auto& ns : c.name_server()) servers.push_back(nameServerJSON(ns, lists));
  json dns = {{"queryStrategy", queryStrategyName(c.query_strategy())},
              {"servers", servers},
              {"tag", c.tag()}};
  if (c.static_hosts_size() > 0) dns["hosts"] = hostsJSON(c.static_hosts(), lists);
  return dns;
}

json routingJSON(const korrin::app::router::Config& c, const embedded& lists) {
  onlyKnown(c, {"domain_strategy", "rule"});
  json rules = json::array();
  for (const auto& r : c.rule()) {
    onlyKnown(r, {"tag", "domain", "inbound_tag", "ip", "port_list"});
    // The tag names the outbound the rule sends to, hence the different key. Conditions that are
    // not set are left out rather than shown as empty lists.
    json rule = {{"outboundTag", r.tag()}};
    if (r.domain_size() > 0) rule["domain"] = domainTexts(r.domain(), lists);
    if (r.inbound_tag_size() > 0) rule["inboundTag"] = textList(r.inbound_tag());
    if (r.ip_size() > 0) rule["ip"] = ipTexts(r.ip(), lists);
    if (r.has_port_list()) {
      // Joins the ranges with commas and writes a range of one port as a single number: 53 to 53
      // and 1000 to 2000 give "53,1000-2000".
      std::string ports;
      for (const auto& range : r.port_list().range()) {
        if (!ports.empty()) ports += ",";
        ports += std::to_string(range.from());
        if (range.to() != range.from()) ports += "-" + std::to_string(range.to());
      }
      rule["port"] = ports;
    }
    rules.push_back(std::move(rule));
  }
  return {{"domainStrategy", korrin::app::router::Config_DomainStrategy_Name(c.domain_strategy())},
          {"rules", rules}};
}

// Errors go to the console, the one place the engine's reader looks.
json logJSON(const korrin::app::log::Config& c) {
  onlyKnown(c, {"error_log_type", "error_log_level", "enable_dns_log"});
  // "none" is a fixed word, not read from the message. Anything set beyond the three fields above
  // has already ended in noForm.
  return {{"access", "none"},
          {"dnsLog", c.enable_dns_log()},
          {"loglevel", lowerCase(korrin::common::log::Severity_Name(c.error_log_level()))}};
}

json inboundJSON(const korrin::core::InboundHandlerConfig& in) {
  onlyKnown(in, {"tag", "receiver_settings", "proxy_settings"});
  // Only a tun inbound has a form; settingsOf refuses any other type.
  auto tun = settingsOf<korrin::proxy::tun::Config>(in.proxy_settings());
  onlyKnown(tun, {"name", "MTU", "desc"});
  json j = {{"protocol", "tun"},
            {"settings", {{"MTU", tun.mtu()}, {"desc", tun.desc()}, {"name", tun.name()}}},
            {"tag", in.tag()}};
  // The receiver settings must be present even if empty, since an unset part has no type name and
  // settingsOf reports it as missing.
  auto receiver = settingsOf<proxyman::ReceiverConfig>(in.receiver_settings());
  onlyKnown(receiver, {"sniffing_settings"});
  // Tests presence, so sniffing that is set but turned off still shows, with "enabled" false.
  if (receiver.has_sniffing_settings()) {
    const auto& s = receiver.sniffing_settings();
    onlyKnown(s, {"enabled", "destination_override", "route_only"});
    j["sniffing"] = {{"destOverride", textList(s.destination_override())},
                     {"enabled", s.enabled()},
                     {"routeOnly", s.route_only()}};
  }
  return j;
}

json proxyStreamJSON(const korrin::transport::internet::StreamConfig& s, std::string_view publicKey,
                     std::string_view shortId) {
  onlyKnown(s, {"protocol_name", "security_type", "security_settings"});
  // An empty protocol name is shown as "tcp". Without security settings the network is all the
  // stream shows.
  json j = {{"network", s.protocol_name().empty() ? std::string("tcp") : s.protocol_name()}};
  if (s.security_settings_size() == 0) return j;
  using Reality = korrin::transport::internet::reality::Config;
  // Reality is the only security with a form, and only as a single entry whose type agrees with
  // security_type.
  if (s.security_settings_size() != 1 || s.security_type() != Reality::descriptor()->full_name())
    noForm("security " + s.security_type());
  auto r = settingsOf<Reality>(s.security_settings(0));
  // The spider's settings are the core's own.
  onlyKnown(r, {"Fingerprint", "server_name", "public_key", "short_id", "spider_x", "spider_y"});
  j["security"] = "reality";
  // The key and the short id come from the arguments, not from r, whose own values are accepted
  // but not shown. The caller must pass the pair the configuration was built with.
  j["realitySettings"] = {{"fingerprint", r.fingerprint()},
                          {"publicKey", std::string(publicKey)},
                          {"serverName", r.server_name()},
                          {"shortId", std::string(shortId)}};
  return j;
}

json outboundJSON(const korrin::core::OutboundHandlerConfig& o, std::string_view publicKey,
                  std::string_view shortId) {
  onlyKnown(o, {"tag", "sender_settings", "proxy_settings"});
  auto sender = settingsOf<proxyman::SenderConfig>(o.sender_settings());
  onlyKnown(sender, {"stream_settings"});
  const auto& stream = sender.stream_settings();
  const TypedMessage& proxy = o.proxy_settings();
  json j = {{"tag", o.tag()}};
  // The type of the proxy settings picks the branch. Each branch checks the stream itself, because
  // what may be set there differs: vless leaves it to proxyStreamJSON, freedom allows an
  // interface, blackhole and dns allow nothing. A new kind of outbound needs such a check as well.
  if (isA<korrin::proxy::vless::outbound::Config>(proxy)) {
    auto vless = settingsOf<korrin::proxy::vless::outbound::Config>(proxy);
    onlyKnown(vless, {"vnext"});
    const auto& server = vless.vnext();
    onlyKnown(server, {"address", "port", "user"});
    onlyKnown(server.user(), {"account"});
    auto account = settingsOf<korrin::proxy::vless::Account>(server.user().account());
    onlyKnown(account, {"id", "flow", "encryption", "testpre"});
    json user = {{"encryption", account.encryption()},
                 {"flow", account.flow()},
                 {"id", account.id()},
                 {"testpre", account.testpre()}};
    j["protocol"] = "vless";
    // The message holds one server with one user, while the JSON form has lists of both, so each
    // is wrapped. json::array is spelled out because plain braces leave nlohmann to choose between
    // an array and an object.
    j["settings"] = {{"vnext", json::array({{{"address", addressText(server.address())},
                                             {"port", server.port()},
                                             {"users", json::array({user})}}})}};
    j["streamSettings"] = proxyStreamJSON(stream, publicKey, shortId);
  } else if (isA<korrin::proxy::freedom::Config>(proxy)) {
    // Nothing may be set: the domain strategy shown is the default, AsIs.
    onlyKnown(settingsOf<korrin::proxy::freedom::Config>(proxy), {});
    j["protocol"] = "freedom";
    j["settings"] = {{"domainStrategy", "AsIs"}};
    // A direct connection dials each destination on its own network: only
    // the interface it leaves by is shown, not the stream protocol or the
    // happy eyeballs settings.
    onlyKnown(stream, {"protocol_name", "socket_settings"});
    onlyKnown(stream.socket_settings(), {"interface", "happy_eyeballs"});
    if (!stream.socket_settings().interface().empty())
      j["streamSettings"] = {{"sockopt", {{"interface", stream.socket_settings().interface()}}}};
  } else if (isA<korrin::proxy::blackhole::Config>(proxy)) {
    // Only the protocol is shown for this kind, so any field set in its settings or its stream
    // must stop the rendering.
    onlyKnown(settingsOf<korrin::proxy::blackhole::Config>(proxy), {});
    onlyKnown(stream, {});
    j["protocol"] = "blackhole";
  } else if (isA<korrin::proxy::dns::Config>(proxy)) {
    auto dns = settingsOf<korrin::proxy::dns::Config>(proxy);
    onlyKnown(dns, {"rule"});
    onlyKnown(stream, {});
    json rules = json::array();
    for (const auto& r : dns.rule()) {
      onlyKnown(r, {"action", "q_type", "r_code"});
      json rule = {{"action", lowerCase(korrin::proxy::dns::RuleAction_Name(r.action()))}};
      if (r.q_type_size() > 0) {
        std::string types;
        // Record types are joined by commas: 1 and 28 give "1,28". A rule without types gets no
        // "qType" key.
        for (int t : r.q_type()) types += (types.empty() ? "" : ",") + std::to_string(t);
        rule["qType"] = types;
      }
      // Zero is the field's default and is left out.
      if (r.r_code() != 0) rule["rCode"] = r.r_code();
      rules.push_back(std::move(rule));
    }
    j["protocol"] = "dns";
    j["settings"] = {{"rules", rules}};
  } else {
    noForm("outbound settings " + proxy.type());
  }
  return j;
}

json previewJSON(const korrin::core::Config& c, std::string_view publicKey,
                 std::string_view shortId) {
  onlyKnown(c, {"app", "inbound", "outbound"});
  embedded lists;
  // Decoded once per preview and lent to the routing and DNS functions. It fills an object already
  // in place, since its pointers lead into that object.
  loadEmbedded(lists);
  json doc = json::object();
  // Each application writes under its own key, so their order in the configuration does not
  // matter. A kind without a branch here stops the rendering.
  for (const auto& app : c.app()) {
    if (isA<korrin::app::log::Config>(app)) {
      doc["log"] = logJSON(settingsOf<korrin::app::log::Config>(app));
    } else if (isA<korrin::app::router::Config>(app)) {
      doc["routing"] = routingJSON(settingsOf<korrin::app::router::Config>(app), lists);
    } else if (isA<kdns::Config>(app)) {
      doc["dns"] = dnsJSON(settingsOf<kdns::Config>(app), lists);
    } else if (isA<korrin::app::dispatcher::Config>(app)) {
      // Unpacked although nothing is shown, so that a field set in it is refused rather than
      // passed over.
      onlyKnown(settingsOf<korrin::app::dispatcher::Config>(app),
                {});  // the managers have no section
    } else if (isA<proxyman::InboundConfig>(app)) {
      onlyKnown(settingsOf<proxyman::InboundConfig>(app), {});
    } else if (isA<proxyman::OutboundConfig>(app)) {
      onlyKnown(settingsOf<proxyman::OutboundConfig>(app), {});
    } else {
      noForm("application " + app.type());
    }
  }
  // Inbounds and outbounds keep the order of the configuration, and both keys appear even when the
  // lists are empty.
  json inbounds = json::array();
  for (const auto& in : c.inbound()) inbounds.push_back(inboundJSON(in));
  json outbounds = json::array();
  for (const auto& o : c.outbound()) outbounds.push_back(outboundJSON(o, publicKey, shortId));
  doc["inbounds"] = inbounds;
  doc["outbounds"] = outbounds;
  return doc;
}

}  // namespace

// The exceptions of the helpers above end here: korrin errors are returned as they are, JSON ones
// with their text. Exceptions of other types pass through to the caller.
korrin::Result<std::string> RenderPreview(const korrin::core::Config& config,
                                          std::string_view publicKey, std::string_view shortId) {
  try {
    // Indents by two spaces, with the keys of each object sorted, as nlohmann's default json type
    // does. dump throws when a string is not valid UTF-8, which the second handler turns into an
    // error.
    return previewJSON(config, publicKey, shortId).dump(2);
  } catch (const korrin::error& e) {
    return e;
  } catch (const json::exception& e) {
    return korrin::MakeError(e.what());
  }
}

korrin::Result<std::string> BuildConfig(std::string_view tunName, const Params& p) {
  auto config = KorrinConfig(tunName, p);
  // An error from building is returned unchanged, and nothing is rendered.
  if (!config) return config.err();
  // The last two arguments go in as the parameters spell them and appear in the preview as
  // "publicKey" and "shortId".
  return RenderPreview(*config, p.PBK, p.SID);
}

}  // namespace tivane::engine
