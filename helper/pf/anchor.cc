/*
 * Writes the text of a packet-filter anchor, picks addresses for its allow table and reads what
 * pfctl prints. allowListN passes entries through publicIPv4 and so yields a list fit for
 * anchorRules, which copies its arguments into the text as given. The token printed after enable()
 * is found by parsePFToken and handed back to pfctl through release(). No state is kept between
 * calls.
 */
#include "helper/pf/anchor.h"

#include <array>
#include <cstdint>

#include "helper/params/params.h"

namespace tivane::helper {
namespace {

constexpr std::array<std::string_view, 10> kLocalNetworks = {
    "10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10",
    "224.0.0.0/4", "255.255.255.255", "fe80::/10",    "fc00::/7",       "ff00::/8"};

const char* kPfctl = "/sbin/pfctl";

std::uint32_t parseCanonical(std::string_view text) {
  std::uint32_t v = 0, part = 0;
  for (char c : text) {
    if (c == '.') {
      v = (v << 8) | part;
      part = 0;
    } else {
      part = part * 10 + static_cast<std::uint32_t>(c - '0');
    }
  }
  return (v << 8) | part;
}

bool inPrefix(std::uint32_t addr, std::uint32_t net, int bits) {
  // Shifting a 32-bit value by 32 is undefined, so a zero prefix has its own case; 12 bits give
  // 0xfff00000.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

std::string joined(const auto& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string_view> trimmedLines(std::string_view text) {
  // The lines are views into text, which must outlive them. A final newline yields one more, empty
  // line.
  std::vector<std::string_view> out;
  while (true) {
    auto nl = text.find('\n');
    out.push_back(trim(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string anchorRules(std::string_view tun, const std::vector<std::string>& allow, uid_t uid) {
  std::string out = "table <tivane-local> const { " + joined(kLocalNetworks) + " }\n";
  // An empty list drops this table and also the rule below that names it, so no rule refers to an
  // undefined table.
  if (!allow.empty()) out += "table <tivane-allow> const { " + joined(allow) + " }\n";
  out += "pass quick on lo0 all no state\n";
  if (!tun.empty()) out += "pass quick on " + std::string(tun) + " all no state\n";
  out += "block drop out quick proto { tcp udp } to <tivane-local> port { 53 853 }\n";
  out += "pass out quick proto { tcp udp } all user " + std::to_string(uid) + " keep state\n";
  if (!allow.empty()) out += "pass out quick to <tivane-allow> keep state\n";
  out += "pass out quick to <tivane-local> no state\n";
  out += "pass in quick from <tivane-local> no state\n";
  out += "pass out quick inet proto udp from any port 68 to any port 67 no state\n";
  out += "pass in quick inet proto udp from any port 67 to any port 68 no state\n";
  // Stays last: it matches all that is left, so a rule after it would have no effect.
  out += std::string(kAnchorLoadedMark) + "\n";
  return out;
}

bool publicIPv4(std::string_view text) {
  if (!ipv4(text)) return false;
  std::uint32_t a = parseCanonical(text);
  struct Net {
    std::uint32_t net;
    int bits;
  };
  // Unspecified, loopback, link-local, multicast, broadcast, private, shared
  // address space, "this network" and reserved.
  constexpr Net refused[] = {{0x00000000, 8},  {0x7f000000, 8},  {0xa9fe0000, 16}, {0xe0000000, 4},
                             {0xffffffff, 32}, {0x0a000000, 8},  {0xac100000, 12}, {0xc0a80000, 16},
                             {0x64400000, 10}, {0xf0000000, 4}};
  for (auto n : refused)
    if (inPrefix(a, n.net, n.bits)) return false;
  return true;
}

std::vector<std::string> allowListN(const std::vector<std::string>& list, std::size_t n) {
  std::vector<std::string> kept;
  for (const auto& s : list) {
    if (kept.size() == n) break;
    if (!publicIPv4(s)) continue;
    bool seen = false;
    for (const auto& k : kept) seen = seen || k == s;
    if (!seen) kept.push_back(s);
  }
  return kept;
}

bool validToken(std::string_view text) {
  // Bounds the length, not the numeric value.
  if (text.empty() || text.size() > kMaxTokenDigits) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> parsePFToken(std::string_view output) {
  constexpr std::string_view prefix = "Token : ";
  for (auto line : trimmedLines(output)) {
    if (line.substr(0, prefix.size()) == prefix && validToken(line.substr(prefix.size())))
      return std::string(line.substr(prefix.size()));
  }
  return std::nullopt;
}

bool pfDisabled(std::string_view output) {
  for (auto line : trimmedLines(output))
    if (line.substr(0, 16) == "Status: Disabled") return true;
  return false;
}

bool hasAppleAnchor(std::string_view output) {
  constexpr std::string_view mark = "anchor \"com.apple/*\"";
  for (auto line : trimmedLines(output)) {
    if (line == mark) return true;
    // A blank must follow the closing quote, so the mark with "all" after it counts but a longer
    // word does not.
    if (line.size() > mark.size() && line.substr(0, mark.size()) == mark && line[mark.size()] == ' ') return true;
  }
  return false;
}

namespace pfctl {
std::vector<std::string> showRules() { return {kPfctl, "-s", "rules"}; }
std::vector<std::string> enable() { return {kPfctl, "-E"}; }
std::vector<std::string> loadAnchor() { return {kPfctl, "-a", std::string(kAnchorPath), "-f", "-"}; }
std::vector<std::string> flushAnchor() { return {kPfctl, "-a", std::string(kAnchorPath), "-F", "all"}; }
std::vector<std::string> release(std::string_view token) { return {kPfctl, "-X", std::string(token)}; }
std::vector<std::string> showInfo() { return {kPfctl, "-s", "info"}; }
std::vector<std::string> showAnchorRules() { return {kPfctl, "-a", std::string(kAnchorPath), "-s", "rules"}; }
}  // namespace pfctl

}  // namespace tivane::helper
