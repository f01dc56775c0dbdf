/*
 * Carries out macOS network tool command lines on Linux: Tools::run picks a handler by program
 * path, and the handler matches the arguments against the exact shapes it knows, then acts through
 * rtnetlink, nft or the Resolver. The ToolRun it returns imitates the tool's own text layout,
 * failures included. Between calls Tools itself keeps a token counter and loaded_, the listing of
 * the last loaded ruleset. pfctl changes loaded_ only after nft has succeeded, and anchorRules and
 * status read it to tell whether that table is still in place.
 */
#include "helper/system/tools.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "helper/params/params.h"
#include "helper/pf/anchor.h"
#include "helper/plan/plan.h"
#include "helper/system/nft_rules.h"
#include "helper/system/spawn.h"
#include "platform/route/route.h"

namespace tivane::helper {
namespace {
namespace rt = platform::route;

// Set on routes that name an interface and no gateway.
constexpr std::uint8_t kScopeLink = 253;
const char* kNotInTable = "route: writing to routing socket: not in table\n";

// The Error's reply code stays empty, which leaves the choice of one to the caller.
ToolRun failed(std::string output, std::string error = "exit status 1") {
  return {std::move(output), Error{"", std::move(error)}};
}

ToolRun usage(const char* tool) {
  return failed(std::string(tool) + ": unsupported arguments\n", "exit status 64");
}

ToolRun fromErrno(const char* tool, int rc) {
  if (rc == 0) return {};
  return failed(std::string(tool) + ": " + std::strerror(rc) + "\n");
}

int maskBits(const std::string& mask) {
  in_addr a{};
  if (!ipv4(mask) || inet_pton(AF_INET, mask.c_str(), &a) != 1) return -1;
  std::uint32_t m = ntohl(a.s_addr);
  int bits = 0;
  while (bits < 32 && (m & (0x80000000u >> bits))) ++bits;
  if (bits < 32 && (m << bits) != 0) return -1;  // not contiguous
  return bits;
}

std::string hexMAC(const std::vector<std::uint8_t>& mac) {
  std::string out;
  char b[4];
  for (auto x : mac) {
    std::snprintf(b, sizeof b, "%x", x);  // the BSD tools drop leading zeros
    out += (out.empty() ? "" : ":") + std::string(b);
  }
  return out;
}

// The main table's default route of a family with the lowest metric, on
// oif when it is not 0.
std::optional<rt::Route> defaultRoute(int oif) {
  std::vector<rt::Route> routes;
  if (rt::ListRoutes(AF_INET, &routes) != 0) return std::nullopt;
  std::optional<rt::Route> best;
  for (const auto& r : routes) {
    if (r.dst.bits != 0 || r.type != 1 || (oif != 0 && r.oif != oif) || r.oif == 0) continue;
    // The strict comparison keeps the first route listed when two have the same metric.
    if (!best || r.priority < best->priority) best = r;
  }
  return best;
}

// Lays a route out as "route get" prints it. A route without a gateway has neither the gateway
// line nor the GATEWAY flag, so a reader can tell an on-link route by either.
std::string describe(const std::string& to, const rt::Route& r) {
  bool def = r.dst.bits == 0;
  std::string out = "   route to: " + to + "\ndestination: " + (def ? std::string("default") : r.dst.addr.String()) +
                    "\n       mask: " + (def ? std::string("default") : std::to_string(r.dst.bits)) + "\n";
  if (r.gateway.family != 0) out += "    gateway: " + r.gateway.String() + "\n";
  out += "  interface: " + rt::LinkName(r.oif) + "\n      flags: <UP" +
         std::string(r.gateway.family != 0 ? ",GATEWAY" : "") + ",DONE,STATIC>\n";
  return out;
}

// d.add values of one scutil dictionary.
using Dict = std::map<std::string, std::vector<std::string>>;

}  // namespace

ToolRun Tools::run(const Args& args, std::string_view input) {
  // An empty command counts as a success that printed nothing.
  if (args.empty()) return {};
  // The path only selects a handler by exact comparison; a path not listed below fails with status
  // 127, as a shell reports a missing command.
  const std::string& tool = args[0];
  Args a(args.begin() + 1, args.end());
  if (tool == "/sbin/ifconfig") return ifconfig(a);
  if (tool == "/sbin/route") return route(a);
  if (tool == "/usr/sbin/netstat") return netstat(a);
  if (tool == "/usr/sbin/arp") return arp(a);
  if (tool == "/sbin/pfctl") return pfctl(a, input);
  if (tool == "/usr/sbin/scutil" && a.empty()) return scutil(input);
  if (tool == "/usr/sbin/networksetup") return networksetup(a);
  if (tool == "/usr/bin/dscacheutil" && a == Args{"-flushcache"}) {
    if (c_.resolver) c_.resolver->flushCaches();
    return {};
  }
  // There is no mDNSResponder here; the resolver's cache went above.
  if (tool == "/usr/bin/killall" && a == Args{"-HUP", "mDNSResponder"}) return {};
  return failed(tool + ": not a tool of this helper\n", "exit status 127");
}

ToolRun Tools::ifconfig(const Args& a) {
  if (a.empty() || !interfaceName(a[0])) return usage("ifconfig");
  int index = rt::LinkIndex(a[0]);
  // LinkIndex gives 0 for a name that has no interface.
  if (index == 0) return failed("ifconfig: interface " + a[0] + " does not exist\n");
  if (a.size() == 9 && a[1] == "inet" && a[4] == "netmask" && a[6] == "mtu" && a[8] == "up") {
    auto local = rt::Address::Parse(a[2]);
    auto peer = rt::Address::Parse(a[3]);
    int bits = maskBits(a[5]);
    int mtu = 0;
    // Builds the number digit by digit: "1500" goes 1, 15, 150, 1500. Empty text leaves 0, which
    // the minimum of 576 below refuses.
    for (char ch : a[7]) mtu = (ch >= '0' && ch <= '9' && mtu < 100000) ? mtu * 10 + (ch - '0') : -1;
    if (!ipv4(a[2]) || !ipv4(a[3]) || !local || !peer || bits < 0 || mtu < 576) return usage("ifconfig");
    // The link goes up last, so it does not carry traffic before its address and MTU are set. The
    // first failing step ends the sequence, and the steps before it are not undone.
    if (int rc = rt::AddAddress(index, {*local, bits}, *peer); rc != 0) return fromErrno("ifconfig", rc);
    if (int rc = rt::SetLinkMTU(index, mtu); rc != 0) return fromErrno("ifconfig", rc);
    return fromErrno("ifconfig", rt::SetLinkUp(index, true));
  }
  if (a.size() == 5 && a[1] == "inet6" && a[3] == "prefixlen") {
    auto p = rt::Prefix::Parse(a[2] + "/" + a[4]);
    // Prefix::Parse also takes IPv4 text, so the family has to be checked apart from the parse.
    if (!p || p->addr.family != AF_INET6) return usage("ifconfig");
    return fromErrno("ifconfig", rt::AddAddress(index, *p));
  }
  return usage("ifconfig");
}

// Takes "get", and for add or delete three shapes: a prefix through an interface, a host through a
// gateway, and a host through an interface. Both verbs fill the same rt::Route, so a delete
// describes its route just as the add did.
ToolRun Tools::route(const Args& a) {
  if (a.size() < 2 || a[0] != "-n") return usage("route");
  if (a[1] == "get") return routeGet(a);
  if (a[1] != "add" && a[1] != "delete") return usage("route");
  const bool add = a[1] == "add";
  rt::Route r;
  if (a.size() == 6 && (a[2] == "-net" || a[2] == "-inet6") && a[4] == "-interface") {
    auto p = rt::Prefix::Parse(a[3]);
    // The option must agree with the family of the prefix: -net goes with IPv4 and -inet6 with
    // IPv6.
    if (!p || p->addr.family != (a[2] == "-net" ? AF_INET : AF_INET6) || !interfaceName(a[5])) return usage("route");
    r.dst = *p;
    r.oif = rt::LinkIndex(a[5]);
    r.scope = kScopeLink;
    if (r.oif == 0) return failed("route: bad interface name " + a[5] + "\n");
  } else if (a.size() >= 5 && a[2] == "-host" && ipv4(a[3])) {
    r.dst = {*rt::Address::Parse(a[3]), 32};
    // With a gateway, oif stays 0 and the scope keeps its default: no interface is named, and
    // finding one is left to the kernel.
    if (a.size() == 5 && ipv4(a[4])) {
      r.gateway = *rt::Address::Parse(a[4]);
    } else if (a.size() == 6 && a[4] == "-interface" && interfaceName(a[5])) {
      r.oif = rt::LinkIndex(a[5]);
      r.scope = kScopeLink;
      if (r.oif == 0) return failed("route: bad interface name " + a[5] + "\n");
    } else {
      return usage("route");
    }
  } else {
    return usage("route");
  }
  int rc = add ? rt::AddRoute(r) : rt::DeleteRoute(r);
  // A route already there, or not there to delete, gets the wording of the BSD tool. strerror
  // would say "No such process" for ESRCH, which tells a reader of the output nothing about
  // routes.
  if (rc == EEXIST) return failed("route: writing to routing socket: File exists\n");
  if (rc == ESRCH || rc == ENOENT) return failed(kNotInTable);
  return fromErrno("route", rc);
}

ToolRun Tools::routeGet(const Args& a) {
  int oif = 0;
  std::string to;
  if (a.size() == 3) {
    to = a[2];
  } else if (a.size() == 5 && a[2] == "-ifscope" && interfaceName(a[3])) {
    oif = rt::LinkIndex(a[3]);
    if (oif == 0) return failed("route: bad interface name " + a[3] + "\n");
    to = a[4];
  } else {
    return usage("route");
  }
  // "default" is answered from the routing table by lowest metric, while an address below is put
  // to the kernel as a lookup. The two can therefore differ where policy rules are in force.
  if (to == "default") {
    auto r = defaultRoute(oif);
    if (!r) return failed(kNotInTable);
    return {describe("default", *r), std::nullopt};
  }
  auto dst = rt::Address::Parse(to);
  if (!dst || !ipv4(to)) return usage("route");
  rt::Route r;
  // A scoped question is answered only by a route on that very interface; an answer through
  // another one counts as no route.
  if (rt::GetRoute(*dst, oif, &r) != 0 || r.oif == 0 || (oif != 0 && r.oif != oif)) return failed(kNotInTable);
  return {describe(to, r), std::nullopt};
}

ToolRun Tools::netstat(const Args& a) {
  if (a != Args{"-rn", "-f", "inet"}) return usage("netstat");
  std::vector<rt::Route> routes;
  if (int rc = rt::ListRoutes(AF_INET, &routes); rc != 0) return fromErrno("netstat", rc);
  char line[160];
  std::string out = "Routing tables\n\nInternet:\n";
  std::snprintf(line, sizeof line, "%-18s %-18s %-8s %s\n", "Destination", "Gateway", "Flags", "Netif Expire");
  out += line;
  for (const auto& r : routes) {
    if (r.type != 1 || r.oif == 0) continue;
    // A default route prints as "default", a /32 as the bare address, and other prefixes with
    // their length.
    std::string dst = r.dst.bits == 0 ? "default" : r.dst.bits == 32 ? r.dst.addr.String() : r.dst.String();
    std::string gw = r.gateway.family ? r.gateway.String() : "link#" + std::to_string(r.oif);
    // A default route through a gateway reads "UGS", a host route through one "UGSH", and an
    // on-link network "US".
    std::string flags = std::string("U") + (r.gateway.family ? "G" : "") + "S" + (r.dst.bits == 32 ? "H" : "");
    std::snprintf(line, sizeof line, "%-18s %-18s %-8s %s\n", dst.c_str(), gw.c_str(), flags.c_str(),
                  rt::LinkName(r.oif).c_str());
    out += line;
  }
  return {out, std::nullopt};
}

ToolRun Tools::arp(const Args& a) {
  if (a.size() != 2 || a[0] != "-n" || !ipv4(a[1])) return usage("arp");
  std::vector<rt::Neighbour> list;
  if (int rc = rt::ListNeighbours(AF_INET, &list); rc != 0) return fromErrno("arp", rc);
  std::string out;
  for (const auto& n : list) {
    // A neighbour without a six-byte hardware address, such as one not yet resolved, is passed
    // over; if nothing else matches, the answer is the "no entry" failure below.
    if (n.dst.String() != a[1] || n.lladdr.size() != 6) continue;
    out += "? (" + a[1] + ") at " + hexMAC(n.lladdr) + " on " + rt::LinkName(n.index) + " ifscope [ethernet]\n";
  }
  if (out.empty()) return failed(a[1] + " (" + a[1] + ") -- no entry\n");
  return {out, std::nullopt};
}

ToolRun Tools::nft(const std::string& ruleset) {
  // The ruleset travels on standard input, so its text is never part of a command line. nft
  // applies one such input as a single transaction: either all of it takes effect or none does.
  auto r = runProgram({c_.nft, "-f", "-"}, ruleset);
  if (!r.error.empty()) return failed("pfctl: " + std::string(trim(r.err)) + "\n", r.error);
  return {};
}

// The hold mark stands for "the anchor is loaded": the live table is there
// and is, rule for rule, what was last loaded. A rule inserted before the
// drop, a chain or set changed, or the table gone all read as emptied.
ToolRun Tools::anchorRules() {
  auto r = runProgram({c_.nft, "list", "table", std::string(kNftTable)}, "");
  // No table is an empty anchor, as pfctl shows one.
  if (!r.error.empty()) return {};
  const std::string mark = std::string(kNftHoldMark) + "\n";
  platform::sync::ThreadMutexLock lock(loadedMu_);
  if (loaded_.empty()) {
    // Not loaded by this process: the mark is all there is to go by.
    return {r.out.find("comment \"" + std::string(kNftHoldMark) + "\"") != std::string::npos ? mark
                                                                                             : "",
            std::nullopt};
  }
  // Both sides have gone through nftTableListing, so the comparison is between two texts of the
  // same form and not between raw nft output and the ruleset as written.
  return {nftTableListing(r.out) == loaded_ ? mark : "", std::nullopt};
}

// nftables is never switched off as a whole; what was loaded being gone
// (`nft flush ruleset`, as a reload of nftables.service does) is the
// filter turned off for this helper.
ToolRun Tools::status() {
  // With nothing loaded, nft is not asked at all and the answer is "Enabled". The lock covers only
  // the look at loaded_, so other callers are not held up while nft runs.
  bool gone = false;
  {
    platform::sync::ThreadMutexLock lock(loadedMu_);
    gone = !loaded_.empty();
  }
  if (gone) gone = !runProgram({c_.nft, "list", "table", std::string(kNftTable)}, "").error.empty();
  return {std::string("Status: ") + (gone ? "Disabled" : "Enabled") +
              " for 0 days 00:00:00           Debug: Urgent\n",
          std::nullopt};
}

ToolRun Tools::pfctl(const Args& a, std::string_view input) {
  const std::string anchor(kAnchorPath);
  if (a == Args{"-s", "rules"})
    return {"anchor \"com.apple/*\" all\n", std::nullopt};  // nftables has no other anchor point
  if (a == Args{"-s", "info"}) return status();
  if (a == Args{"-E"}) {
    // nftables is always on; references are counted for the record only.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds leave three digits for the counter: at second 1700000000 the first call gives
    // 1700000000001. Tokens stay distinct for up to 1000 calls within one second.
    std::uint64_t token = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + ++tokens_ % 1000;
    return {"pf enabled\nToken : " + std::to_string(token) + "\n", std::nullopt};
  }
  // Only the form of the token is checked. No reference is looked up or released, so giving the
  // same token twice succeeds both times.
  if (a.size() == 2 && a[0] == "-X" && validToken(a[1])) return {"pf disabled\n", std::nullopt};
  if (a == Args{"-a", anchor, "-F", "all"}) {
    auto r = nft(nftFlush());
    // If the flush failed, the old rules may still be in the kernel, so loaded_ is kept and later
    // reads go on comparing with it.
    if (!r.error) {
      platform::sync::ThreadMutexLock lock(loadedMu_);
      loaded_.clear();
    }
    return r;
  }
  if (a == Args{"-a", anchor, "-s", "rules"}) return anchorRules();
  if (a == Args{"-a", anchor, "-f", "-"}) {
    auto rules = nftRuleset(input);
    // Rules that cannot be translated are refused here, before nft is started, and leave the live
    // table as it was.
    if (!rules.error.empty()) return failed("pfctl: " + rules.error + "\n");
    // On a failed load loaded_ keeps the previous listing, which still describes the table in the
    // kernel.
    if (auto r = nft(rules.text); r.error) return r;
    {
      platform::sync::ThreadMutexLock lock(loadedMu_);
      loaded_ = nftTableListing(rules.text);
    }
    // Read back what the kernel holds now: exactly what was loaded.
    if (anchorRules().output.empty())
      return failed("pfctl: the ruleset did not read back as loaded\n");
    return {};
  }
  return usage("pfctl");
}

ToolRun Tools::scutil(std::string_view script) {
  const std::string ipv4Key = tunnelServiceKey("IPv4"), dnsKey = tunnelServiceKey("DNS");
  std::string out;
  Dict dict;
  for (auto line : trimmedLines(script)) {
    if (line.empty()) continue;
    auto sp = line.find(' ');
    // Without a space sp is npos, and substr then takes the whole line as the command.
    std::string_view cmd = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp + 1));
    if (cmd == "d.init") {
      dict.clear();
    } else if (cmd == "d.add") {
      std::vector<std::string> parts;
      std::string_view r = rest;
      while (!r.empty()) {
        auto e = r.find(' ');
        parts.emplace_back(r.substr(0, e));
        r = e == std::string_view::npos ? std::string_view() : trim(r.substr(e));
      }
      if (parts.empty()) return failed("scutil: bad d.add\n");
      std::string key = parts[0];
      std::size_t from = parts.size() > 1 && (parts[1] == "*" || parts[1] == "#") ? 2 : 1;
      dict[key].assign(parts.begin() + static_cast<std::ptrdiff_t>(from), parts.end());
    } else if (cmd == "set" && rest == dnsKey) {
      // Indexing creates an empty entry for a key the script never added, and the checks below
      // then refuse it. Both references stay valid because a std::map insertion does not move
      // other entries.
      auto& servers = dict["ServerAddresses"];
      auto& name = dict["InterfaceName"];
      for (const auto& s : servers)
        if (!ipv4(s)) return failed("scutil: bad server address\n");
      // Publishing needs at least one server and exactly one interface name in utun form, so
      // nothing else from a script reaches the resolver.
      if (servers.empty() || name.size() != 1 || !utunName(name[0])) return failed("scutil: bad service\n");
      if (!c_.resolver) return failed("scutil: no resolver\n");
      if (auto e = c_.resolver->publish(servers, name[0]); !e.empty()) return failed("scutil: " + e + "\n");
    } else if (cmd == "remove" && rest == dnsKey) {
      // Without a resolver nothing can have been published, so a remove succeeds, whereas a set
      // fails.
      if (c_.resolver)
        if (auto e = c_.resolver->restore(); !e.empty()) return failed("scutil: " + e + "\n");
    } else if (cmd == "show" && rest == "State:/Network/Global/IPv4") {
      // The tunnel is named as primary only while the resolver confirms that its settings are in
      // force. If something else has replaced them, the answer turns to "SYSTEM".
      bool ours = c_.resolver && c_.resolver->ours();
      out += "<dictionary> {\n  PrimaryService : " + std::string(ours ? kTunnelServiceID : "SYSTEM") + "\n}\n";
    } else if (cmd == "show" && rest == "State:/Network/Global/DNS") {
      out += "<dictionary> {\n  ServerAddresses : <array> {\n";
      // Without a resolver the array is printed empty, and the dictionary keeps its shape for
      // whoever parses it.
      auto list = c_.resolver ? c_.resolver->servers() : std::vector<std::string>{};
      for (std::size_t i = 0; i < list.size(); ++i) out += "    " + std::to_string(i) + " : " + list[i] + "\n";
      out += "  }\n}\n";
    } else if (cmd == "show") {
      out += "  No such key\n";
    } else if (cmd == "set" || cmd == "remove" || cmd == "get" || cmd == "d.remove") {
      // The tunnel's IPv4 entry has no counterpart here: its routes carry it.
    } else {
      return failed("scutil: unknown command\n");
    }
  }
  return {out, std::nullopt};
}

ToolRun Tools::networksetup(const Args& a) {
  if (a != Args{"-listallhardwareports"}) return usage("networksetup");
  std::vector<rt::Link> links;
  if (int rc = rt::ListLinks(&links); rc != 0) return fromErrno("networksetup", rc);
  std::string out;
  for (const auto& l : links) {
    // Only links with a six-byte hardware address are listed, which the formatting below relies on
    // when it indexes bytes 0 to 5.
    if (l.type != 1 || l.hwaddr.size() != 6) continue;  // ARPHRD_ETHER
    struct stat st {};
    std::string sys = "/sys/class/net/" + l.name;
    // Virtual links (veth, bridge, ...) name their driver; hardware does not.
    std::string port = !l.kind.empty()                                   ? "Virtual Interface"
                       : ::stat((sys + "/wireless").c_str(), &st) == 0 ? "Wi-Fi"
                                                                         : "Ethernet";
    char mac[32];
    // Bytes are padded to two digits here, unlike in hexMAC: 0x0a prints as "0a" in this list and
    // as "a" in arp's answer, so the two texts cannot be compared directly.
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", l.hwaddr[0], l.hwaddr[1], l.hwaddr[2],
                  l.hwaddr[3], l.hwaddr[4], l.hwaddr[5]);
    out += "\nHardware Port: " + port + "\nDevice: " + l.name + "\nEthernet Address: " + mac + "\n";
  }
  return {out, std::nullopt};
}

}  // namespace tivane::helper
