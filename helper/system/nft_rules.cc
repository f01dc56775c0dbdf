/*
 * Translates the anchor's pf lines into a script for nft. Each known line appends rules to the
 * output, input and forward lists in the order of the text, which matters: the first accept or
 * drop that matches ends a chain, as quick does in pf. The two address tables become named sets
 * that those rules refer to. A line of another shape, or a text without the hold line, yields an
 * error and no script at all. A separate function reduces a script or a listing to one flat string
 * for comparison.
 */
#include "helper/system/nft_rules.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "helper/params/params.h"
#include "helper/pf/anchor.h"
#include "helper/plan/plan.h"
#include "platform/route/route.h"

namespace tivane::helper {
namespace {
namespace route = platform::route;

// Splits at runs of blanks. The words are views into the caller's text and must not outlive it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    line = trim(line);
    if (line.empty()) return out;
    auto end = line.find(' ');
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

// "table <name> const { a b c }": the elements, each a checked address or prefix.
std::optional<std::vector<route::Prefix>> tableElements(std::string_view line, std::string_view name) {
  std::string head = "table <" + std::string(name) + "> const { ";
  // The head ends in "{ ", so the one extra character required is the closing brace: "{ }" is a
  // valid empty table.
  if (line.substr(0, head.size()) != head || line.size() < head.size() + 1 || line.back() != '}') return std::nullopt;
  std::vector<route::Prefix> out;
  for (auto w : words(line.substr(head.size(), line.size() - head.size() - 1))) {
    auto p = route::Prefix::Parse(w);
    if (!p) return std::nullopt;
    out.push_back(*p);
  }
  return out;
}

std::string elements(const std::vector<route::Prefix>& list, int family) {
  std::string out;
  for (const auto& p : list) {
    if (p.addr.family != family) continue;
    if (!out.empty()) out += ", ";
    out += p.bits == p.addr.bits() ? p.addr.String() : p.String();
  }
  return out;
}

bool digits(std::string_view s) {
  // Ten digits are enough for 4294967295, the largest 32-bit number.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The loopback interface is lo0 in the anchor but lo on Linux.
std::string nftInterface(std::string_view pfName) { return pfName == "lo0" ? "lo" : std::string(pfName); }

}  // namespace

// Declaring the table first creates it if it is absent, so the delete after it has something to
// remove and does not fail.
std::string nftFlush() { return "table inet tivane\ndelete table inet tivane\n"; }

std::string nftTableListing(std::string_view text) {
  const std::string flush = nftFlush();
  if (text.substr(0, flush.size()) == flush) text.remove_prefix(flush.size());
  std::string flat;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    // A blank is written only once a further character follows, so "a \n\t b" becomes "a b" and
    // blanks at either end vanish.
    if (blank && !flat.empty()) flat += ' ';
    blank = false;
    flat += c;
  }
  constexpr std::string_view key = "elements = { ";
  for (std::size_t at = flat.find(key); at != std::string::npos; at = flat.find(key, at + 1)) {
    std::size_t from = at + key.size(), to = flat.find(" }", from);
    if (to == std::string::npos) break;
    std::vector<std::string> list;
    std::string_view rest = std::string_view(flat).substr(from, to - from);
    while (!rest.empty()) {
      auto comma = rest.find(", ");
      list.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    std::sort(list.begin(), list.end());
    std::string joined;
    for (const auto& e : list) joined += (joined.empty() ? "" : ", ") + e;
    flat.replace(from, to - from, joined);
  }
  return flat;
}

NftRuleset nftRuleset(std::string_view anchorText) {
  std::vector<route::Prefix> local, allow;
  // Forwarded packets (containers, virtual machines, a shared connection)
  // meet the anchor twice, in on one link and out on another: they pass when
  // both would.
  std::vector<std::string> out, in, fwd;
  bool hasAllow = false, hold = false;
  for (auto line : trimmedLines(anchorText)) {
    if (line.empty()) continue;
    // Holds the line by reference, so the error quotes the line being read when it is called.
    auto bad = [&] { return NftRuleset{"", "unsupported rule: " + std::string(line)}; };
    if (line.substr(0, 20) == "table <tivane-local>") {
      auto e = tableElements(line, "tivane-local");
      if (!e) return bad();
      local = *e;
      continue;
    }
    if (line.substr(0, 20) == "table <tivane-allow>") {
      auto e = tableElements(line, "tivane-allow");
      if (!e) return bad();
      // The allow table only ever holds public IPv4 addresses.
      for (const auto& p : *e)
        if (p.bits != 32 || !publicIPv4(p.addr.String())) return bad();
      allow = *e;
      hasAllow = true;
      continue;
    }
    auto w = words(line);
    if (w.size() == 7 && w[0] == "pass" && w[1] == "quick" && w[2] == "on" && w[4] == "all" && w[5] == "no" &&
        w[6] == "state") {
      // The name is pasted between quotes into the script, so only lo0 or a name that passes
      // utunName may get that far.
      if (w[3] != "lo0" && !utunName(w[3])) return bad();
      std::string name = nftInterface(w[3]);
      out.push_back("oifname \"" + name + "\" accept");
      in.push_back("iifname \"" + name + "\" accept");
      // Loopback traffic is not forwarded between links, so it needs no rule in the forward chain.
      if (w[3] != "lo0") {
        fwd.push_back("oifname \"" + name + "\" accept");
        fwd.push_back("iifname \"" + name + "\" accept");
      }
    } else if (line == "block drop out quick proto { tcp udp } to <tivane-local> port { 53 853 }") {
      // One pf line becomes two rules per chain, because ip daddr matches only IPv4 and ip6 daddr
      // only IPv6. Forwarded DNS queries are dropped like the host's own.
      for (auto* chain : {&out, &fwd}) {
        chain->push_back("meta l4proto { tcp, udp } th dport { 53, 853 } ip daddr @local4 drop");
        chain->push_back("meta l4proto { tcp, udp } th dport { 53, 853 } ip6 daddr @local6 drop");
      }
    } else if (constexpr std::string_view user = "pass out quick proto { tcp udp } all user ";
               w.size() == 13 && line.substr(0, user.size()) == user && w[11] == "keep" && w[12] == "state" &&
               digits(w[10])) {
      // Word 10 is the user id. The rule goes to the output chain alone: skuid looks at the
      // sending socket, and a forwarded packet has no local one.
      out.push_back("meta l4proto { tcp, udp } meta skuid " + std::string(w[10]) + " accept");
    } else if (line == "pass out quick to <tivane-allow> keep state") {
      // The table's line has to come before the rule that uses it.
      if (!hasAllow) return bad();
      out.push_back("ip daddr @allow4 accept");
      // In from a local network, out to the allow table; and the replies.
      fwd.push_back("ip saddr @local4 ip daddr @allow4 accept");
      // Limited to known flows, so an allowed address can answer a local network but not open a
      // connection into it.
      fwd.push_back("ip saddr @allow4 ip daddr @local4 ct state established,related accept");
    } else if (line == "pass out quick to <tivane-local> no state") {
      out.push_back("ip daddr @local4 accept");
      out.push_back("ip6 daddr @local6 accept");
      // Between local networks only: the "in" rule below passes nothing
      // else that is forwarded (a flow that went by the tunnel before the
      // hold does not go on by the uplink because conntrack knows it).
      fwd.push_back("ip saddr @local4 ip daddr @local4 accept");
      fwd.push_back("ip6 saddr @local6 ip6 daddr @local6 accept");
    } else if (line == "pass in quick from <tivane-local> no state") {
      // Replies of the flows passed out with state.
      in.push_back("ct state established,related accept");
      in.push_back("ip saddr @local4 accept");
      in.push_back("ip6 saddr @local6 accept");
    } else if (line == "pass out quick inet proto udp from any port 68 to any port 67 no state") {
      // An inet table sees both families, so pf's "inet" has to be spelled out as a match on IPv4.
      out.push_back("meta nfproto ipv4 udp sport 68 udp dport 67 accept");
    } else if (line == "pass in quick inet proto udp from any port 67 to any port 68 no state") {
      in.push_back("meta nfproto ipv4 udp sport 67 udp dport 68 accept");
    } else if (line == kNftHoldMark) {
      hold = true;
      // The same text serves as the pf line and as the comment on the drop, which lets a loaded
      // table be recognised by it.
      std::string drop = "drop comment \"" + std::string(kNftHoldMark) + "\"";
      out.push_back(drop);
      in.push_back(drop);
      fwd.push_back(drop);
    } else {
      return bad();
    }
  }
  // The chains' policy is accept, so without the final drops everything unmatched would pass.
  if (!hold) return {"", "the ruleset does not end in a hold"};
  std::string t = nftFlush() + "table inet tivane {\n";
  auto set = [&](const char* name, const char* type, const std::string& elems, bool interval) {
    t += "  set " + std::string(name) + " {\n    type " + type + "\n";
    if (interval) t += "    flags interval\n";
    if (!elems.empty()) t += "    elements = { " + elems + " }\n";
    t += "  }\n";
  };
  set("local4", "ipv4_addr", elements(local, AF_INET), true);
  set("local6", "ipv6_addr", elements(local, AF_INET6), true);
  set("allow4", "ipv4_addr", elements(allow, AF_INET), false);
  // The name doubles as the netfilter hook, so it must be one that nft knows.
  auto chain = [&](const char* name, const std::vector<std::string>& rules) {
    t += "  chain " + std::string(name) + " {\n    type filter hook " + name +
         " priority filter; policy accept;\n";
    for (const auto& r : rules) t += "    " + r + "\n";
    t += "  }\n";
  };
  chain("output", out);
  chain("input", in);
  chain("forward", fwd);
  t += "}\n";
  return {t, ""};
}

}  // namespace tivane::helper
