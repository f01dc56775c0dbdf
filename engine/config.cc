#include "engine/config.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "proxy/vless/vless.h"

namespace tivane::engine {

using json = nlohmann::json;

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
const std::vector<std::string> chinaResolvers = {"https://223.5.5.5/dns-query"};

bool ValidTunName(std::string_view name) {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9 _-]{0,30}$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

namespace {

json routeDomains(bool withDNSSites) {
  json d = json::array();
  for (const auto& s : tunnelSites) d.push_back("domain:" + s);
  for (const auto& s : tunnelFullSites) d.push_back("full:" + s);
  if (withDNSSites)
    for (const auto& s : tunnelDNSSites) d.push_back("domain:" + s);
  return d;
}

json proxyOutbound(const Params& p) {
  return {{"protocol", "vless"},
          {"settings",
           {{"vnext", json::array({{{"address", p.Address},
                                    {"port", p.Port},
                                    {"users", json::array({{{"encryption", "none"},
                                                            {"flow", std::string(korrin::proxy::vless::VISION)},
                                                            {"id", p.ID},
                                                            {"testpre", 2}}})}}})}}},
          {"streamSettings",
           {{"network", "tcp"},
            {"realitySettings",
             {{"fingerprint", p.FP}, {"publicKey", p.PBK}, {"serverName", p.SNI}, {"shortId", p.SID}}},
            {"security", "reality"}}},
          {"tag", "proxy"}};
}

}  // namespace

korrin::Result<std::string> BuildConfig(std::string_view tunName, const Params& p) {
  if (!ValidTunName(tunName)) return ErrUnsafeSettings();
  const bool smart = p.Mode == "smart";

  json dns = {{"queryStrategy", "UseIPv4"}, {"tag", "dns"}};
  json servers = json::array();
  if (!smart) {
    for (const auto& a : p.DNS) servers.push_back(a);
  } else {
    for (std::size_t i = 0; i < p.DNS.size(); ++i)
      servers.push_back({{"address", p.DNS[i]},
                         {"domains", routeDomains(true)},
                         {"finalQuery", i + 1 == p.DNS.size()},
                         {"skipFallback", true},
                         {"tag", "dns-vpn"}});
    for (const auto& url : chinaResolvers)
      servers.push_back({{"address", url},
                         {"domains", json::array({"geosite:cn"})},
                         {"expectedIPs", json::array({"geoip:cn"})},
                         {"tag", "dns-cn"},
                         {"timeoutMs", 1200}});
    for (const auto& a : p.DNS) servers.push_back({{"address", a}, {"tag", "dns-vpn"}});
  }
  dns["servers"] = servers;
  if (p.BlockAds) dns["hosts"] = {{"geosite:ads", "#3"}, {"geosite:trackers", "#3"}};

  json inbound = {{"protocol", "tun"},
                  {"settings", {{"MTU", 1500}, {"desc", "Korrin"}, {"name", std::string(tunName)}}},
                  {"tag", "tun"}};
  if (smart)
    inbound["sniffing"] = {{"destOverride", json::array({"http", "tls", "quic"})}, {"enabled", true}, {"routeOnly", true}};

  json block = {{"protocol", "blackhole"}, {"tag", "block"}};
  json dnsOut = {{"protocol", "dns"},
                 {"settings",
                  {{"rules", json::array({{{"action", "hijack"}, {"qType", "1,28"}},
                                          {{"action", "return"}, {"rCode", 5}}})}}},
                 {"tag", "dns-out"}};
  json outbounds = json::array({proxyOutbound(p)});
  json dnsRule = {{"inboundTag", json::array({"tun"})}, {"outboundTag", "dns-out"}, {"port", "53"}};
  json rules = json::array({dnsRule});
  if (!smart) {
    outbounds.push_back(block);
    rules.push_back({{"ip", blockedRanges}, {"outboundTag", "block"}});
  } else {
    json direct = {{"protocol", "freedom"}, {"settings", {{"domainStrategy", "AsIs"}}}, {"tag", "direct"}};
    if (!p.Interface.empty()) direct["streamSettings"] = {{"sockopt", {{"interface", p.Interface}}}};
    outbounds.push_back(direct);
    outbounds.push_back(block);
    rules.push_back({{"ip", smartBlockedRanges}, {"outboundTag", "block"}});
    rules.push_back({{"inboundTag", json::array({"dns-cn"})}, {"outboundTag", "direct"}});
    rules.push_back({{"inboundTag", json::array({"dns-vpn"})}, {"outboundTag", "proxy"}});
    rules.push_back({{"ip", privateRanges}, {"outboundTag", "direct"}});
    rules.push_back({{"domain", routeDomains(false)}, {"outboundTag", "proxy"}});
    rules.push_back({{"domain", json::array({"geosite:cn"})}, {"outboundTag", "direct"}});
    rules.push_back({{"ip", json::array({"geoip:cn"})}, {"outboundTag", "direct"}});
  }
  outbounds.push_back(dnsOut);

  json doc = {{"dns", dns},
              {"inbounds", json::array({inbound})},
              {"log", {{"access", "none"}, {"dnsLog", false}, {"loglevel", "warning"}}},
              {"outbounds", outbounds},
              {"routing", {{"domainStrategy", "AsIs"}, {"rules", rules}}}};
  return doc.dump(2);
}

}  // namespace tivane::engine
