/*
 * Turns the printed output of route, netstat and scutil into values, and values into route
 * argument lists and scutil scripts. An uplink read by parseDefaultRoute or parseNetstatDefaults
 * supplies the gateway and interface that serverRoute needs. The script builders check names and
 * addresses before joining them into text, because scutil reads its input line by line and word by
 * word. A failed check comes back as an Error, an empty value or nullopt, depending on the
 * function.
 */
#include "helper/plan/plan.h"

#include <arpa/inet.h>

#include "helper/params/params.h"
#include "helper/pf/anchor.h"
#include "helper/reply/codes.h"

namespace tivane::helper {
namespace {

constexpr const char* kRoute = "/sbin/route";

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// letters of [lettersMin, lettersMax] then digits of [digitsMin, digitsMax]
bool lettersThenDigits(std::string_view s, std::size_t lmax, std::size_t dmin, std::size_t dmax) {
  std::size_t i = 0;
  while (i < s.size() && lower(s[i])) ++i;
  // At this point i is the number of letters. With limits 4, 1, 4, "utun12" has four letters and
  // two digits and passes, while "utun12345" has a digit too many.
  if (i == 0 || i > lmax) return false;
  std::size_t d = s.size() - i;
  if (d < dmin || d > dmax) return false;
  for (; i < s.size(); ++i)
    if (!digit(s[i])) return false;
  return true;
}

std::pair<std::string_view, std::string_view> keyValue(std::string_view line) {
  line = trim(line);
  // Splits at the first colon, so later colons stay in the value. A line without one is all key,
  // with an empty value.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return {line, {}};
  return {line.substr(0, colon), trim(line.substr(colon + 1))};
}

bool canonicalIP(std::string_view s) {
  if (ipv4(s)) return true;
  std::string text(s);
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  char back[INET6_ADDRSTRLEN];
  // The address must print back exactly as given: "2001:DB8::1" returns as "2001:db8::1" and is
  // refused. Comparing the whole string also refuses text with a zero byte inside, where inet_pton
  // would stop.
  return inet_ntop(AF_INET6, &a, back, sizeof back) != nullptr && text == back;
}

std::string serviceDNSKey(std::string_view service) {
  return "State:/Network/Service/" + std::string(service) + "/DNS";
}

}  // namespace

// Every name the kernel gives a link (at most 15 bytes; not "." or ".."; no
// '/', ':' or blanks), in printable ASCII, as udev and systemd name them.
// Refused on top: '%' (a naming template, never a link's name), '"' and '\\'
// (they end or escape a quoted word in nft rules and log lines) and a leading
// '-' (it would read as an option on a tool's command line).
bool interfaceName(std::string_view s) {
  if (s.empty() || s.size() > 15 || s == "." || s == ".." || s[0] == '-') return false;
  for (char c : s) {
    // Bytes above 127 fail here whether char is signed (negative, so below the blank) or unsigned
    // (above '~').
    if (c <= ' ' || c > '~') return false;
    if (c == '/' || c == ':' || c == '%' || c == '"' || c == '\\') return false;
  }
  return true;
}

bool tunnelLike(std::string_view s) {
  for (std::string_view p : {"utun", "ipsec", "ppp", "tun", "tap", "gif", "stf"}) {
    // At least one character must follow the prefix, and all that follow must be digits: "utun3"
    // matches, "utun" and "tunnel0" do not.
    if (s.size() > p.size() && s.substr(0, p.size()) == p) {
      bool digits = true;
      for (char c : s.substr(p.size())) digits = digits && digit(c);
      if (digits) return true;
    }
  }
  return false;
}

bool utunName(std::string_view s) {
  return s.size() > 4 && s.substr(0, 4) == "utun" && lettersThenDigits(s, 4, 1, 4);
}

bool serviceID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // With no slash, blank or newline allowed, the ID stays one component of the scutil key and
  // cannot start another command.
  for (char c : s)
    if (!lower(c) && !digit(c) && !(c >= 'A' && c <= 'Z') && c != '-') return false;
  return true;
}

Result<Uplink> parseDefaultRoute(std::string_view output) {
  Uplink u;
  for (auto line : trimmedLines(output)) {
    auto [key, value] = keyValue(line);
    // A gateway that is no IPv4 address, such as "link#12", leaves the field empty, which
    // serverRoute takes as a route straight to the interface.
    if (key == "gateway" && ipv4(value)) u.gateway = value;
    if (key == "interface") u.interface = value;
  }
  // Output without an interface line leaves the name empty and ends here, so the tunnel test only
  // sees a well-formed name.
  if (!interfaceName(u.interface)) return Error{reply::kNoInternet};
  if (tunnelLike(u.interface)) return Error{reply::kOtherVPN};
  return u;
}

std::string parseRouteInterface(std::string_view output) {
  for (auto line : trimmedLines(output)) {
    auto [key, value] = keyValue(line);
    // The first interface line wins and its value is returned unchecked; callers must judge the
    // name themselves.
    if (key == "interface") return std::string(value);
  }
  return {};
}

std::vector<Uplink> parseNetstatDefaults(std::string_view output) {
  std::vector<Uplink> out;
  for (auto line : trimmedLines(output)) {
    std::vector<std::string_view> f;
    while (!line.empty()) {
      auto end = line.find_first_of(" \t");
      f.push_back(line.substr(0, end));
      if (end == std::string_view::npos) break;
      line = trim(line.substr(end));
    }
    if (f.size() < 4 || f[0] != "default" || tunnelLike(f[3]) || !interfaceName(f[3])) continue;
    if (ipv4(f[1])) {
      out.push_back({std::string(f[1]), std::string(f[3])});
    } else if (f[1].substr(0, 5) == "link#") {
      out.push_back({"", std::string(f[3])});
    }
  }
  return out;
}

RoutePair serverRoute(std::string_view address, std::string_view gateway, std::string_view interface) {
  // Both lists are empty for a refused address, so callers must look before running them. The
  // gateway and interface are not checked here.
  if (!ipv4(address) || address.substr(0, 4) == "127.") return {};
  std::string a(address);
  if (!gateway.empty())
    return {{kRoute, "-n", "add", "-host", a, std::string(gateway)},
            {kRoute, "-n", "delete", "-host", a, std::string(gateway)}};
  return {{kRoute, "-n", "add", "-host", a, "-interface", std::string(interface)},
          {kRoute, "-n", "delete", "-host", a, "-interface", std::string(interface)}};
}

std::string tunnelServiceKey(std::string_view kind) {
  return "State:/Network/Service/" + std::string(kTunnelServiceID) + "/" + std::string(kind);
}

std::variant<std::string, Error> tunnelServiceScript(std::string_view tun) {
  if (!utunName(tun)) return Error{reply::kNetworkSetupFailed};
  std::string t(tun), peer(kTunnelPeer);
  // In scutil, '*' makes the value an array and '#' a number. The second d.init empties the
  // dictionary, or the IPv4 entries would be written into the DNS key too.
  return "d.init\n"
         "d.add Addresses * " + std::string(kTunnelAddress) + "\n" +
         "d.add DestAddresses * " + peer + "\n" +
         "d.add SubnetMasks * " + std::string(kTunnelMask) + "\n" +
         "d.add Router " + peer + "\n" +
         "d.add InterfaceName " + t + "\n" +
         "d.add OverridePrimary # 1\n" +
         "set " + tunnelServiceKey("IPv4") + "\n" +
         "d.init\n" +
         "d.add ServerAddresses * " + peer + "\n" +
         "d.add InterfaceName " + t + "\n" +
         "set " + tunnelServiceKey("DNS") + "\n";
}

std::string tunnelServiceRemoveScript() {
  return "remove " + tunnelServiceKey("IPv4") + "\nremove " + tunnelServiceKey("DNS") + "\n";
}

std::variant<std::string, Error> dnsSetScript(std::string_view service,
                                              const std::vector<std::string>& servers) {
  if (!serviceID(service) || servers.empty()) return Error{reply::kNetworkSetupFailed};
  std::string list;
  for (const auto& s : servers) {
    if (!canonicalIP(s)) return Error{reply::kNetworkSetupFailed};
    if (!list.empty()) list += ' ';
    list += s;
  }
  std::string k = serviceDNSKey(service);
  // The get loads the present entries first, so the set replaces ServerAddresses and keeps the
  // rest of the key.
  return "d.init\nget " + k + "\nd.add ServerAddresses * " + list + "\nset " + k + "\n";
}

std::variant<std::string, Error> dnsRestoreScript(std::string_view service, bool existed,
                                                  const std::vector<std::string>& servers) {
  if (!serviceID(service)) return Error{reply::kNetworkSetupFailed};
  std::string k = serviceDNSKey(service);
  // Three earlier states are told apart: no key at all, a key without servers, and a key with
  // servers. Only the first removes the whole key.
  if (!existed) return "remove " + k + "\n";
  if (servers.empty()) return "d.init\nget " + k + "\nd.remove ServerAddresses\nset " + k + "\n";
  return dnsSetScript(service, servers);
}

std::optional<ScutilReading> parseScutil(std::string_view output) {
  // Tells a missing key (nullopt) from an empty dictionary (an empty map).
  if (output.find("<dictionary>") == std::string_view::npos) return std::nullopt;
  ScutilReading r;
  std::string open;
  bool inArray = false;
  constexpr std::string_view sep = " : ";
  for (auto line : trimmedLines(output)) {
    if (inArray && line == "}") {
      inArray = false;
      continue;
    }
    auto at = line.find(sep);
    if (at == std::string_view::npos) continue;
    std::string_view value = line.substr(at + sep.size());
    if (inArray) {
      r[open].emplace_back(value);
    } else if (value.substr(0, 7) == "<array>") {
      open = line.substr(0, at);
      // Creates the entry even when the array turns out empty.
      r[open].clear();
      inArray = true;
    } else {
      // A single value is stored as a list of one, so readers handle one shape.
      r[std::string(line.substr(0, at))] = {std::string(value)};
    }
  }
  return r;
}

bool isServerRouteRemoval(const Args& a) {
  if (a.size() < 6 || a[0] != kRoute || a[1] != "-n" || a[2] != "delete" || a[3] != "-host" || !ipv4(a[4]))
    return false;
  // Six words end in a gateway, seven in "-interface" and a name, the two removal forms
  // serverRoute builds. The exact count leaves no room for further options.
  if (a.size() == 6) return ipv4(a[5]);
  return a.size() == 7 && a[5] == "-interface" && interfaceName(a[6]);
}

}  // namespace tivane::helper
