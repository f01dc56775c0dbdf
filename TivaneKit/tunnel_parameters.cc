#include "TivaneKit/tunnel_parameters.h"

#include <set>

#include "TivaneKit/error.h"
#include "TivaneKit/network_info.h"

namespace tivane::kit {

std::string_view text(RoutingMode mode) { return mode == RoutingMode::smart ? "smart" : "all"; }

namespace {

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return alpha(c) || digit(c); }

// Decimal in [lo, hi], written canonically (no sign, no leading zero).
std::optional<long> canonicalNumber(std::string_view v, long lo, long hi) {
  if (v.empty() || v.size() > 9) return std::nullopt;
  if (v.size() > 1 && v[0] == '0') return std::nullopt;
  long n = 0;
  for (char c : v) {
    if (!digit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

[[noreturn]] void fail(LocalFailure f) { throw TivaneError::local(f); }

}  // namespace

// The same strict dotted quad as the address the service reports.
bool VlessParams::isIPv4(std::string_view t) { return NetworkInfo::isIPv4(t); }

bool VlessParams::isUuid(std::string_view v) {
  static constexpr size_t groups[] = {8, 4, 4, 4, 12};
  auto parts = split(v, '-');
  if (parts.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    if (parts[i].size() != groups[i]) return false;
    for (char c : parts[i]) {
      if (!lowerHex(c)) return false;
    }
  }
  return true;
}

// ^([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,63}$
// and no longer than a DNS name may be.
bool VlessParams::isHost(std::string_view v) {
  if (v.size() > kMaxHostBytes) return false;
  auto labels = split(v, '.');
  if (labels.size() < 2) return false;
  auto top = labels.back();
  if (top.size() < 2 || top.size() > 63) return false;
  for (char c : top) {
    if (!alpha(c)) return false;
  }
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    auto l = labels[i];
    if (l.empty() || l.size() > 63 || !alnum(l.front()) || !alnum(l.back())) return false;
    for (char c : l) {
      if (!alnum(c) && c != '-') return false;
    }
  }
  return true;
}

bool VlessParams::isKey(std::string_view v) {
  if (v.size() != 43) return false;
  for (char c : v) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool VlessParams::isShortId(std::string_view v) {
  if (v.size() % 2 != 0 || v.size() > 16) return false;
  for (char c : v) {
    if (!lowerHex(c)) return false;
  }
  return true;
}

bool VlessParams::isFingerprint(std::string_view v) {
  static const std::set<std::string, std::less<>> fingerprints = {
      "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};
  return fingerprints.count(v) > 0;
}

std::string VlessParams::build(const std::optional<VlessSettings>& settings, const std::string& resolvedAddress,
                               RoutingMode mode, bool blockAds) {
  if (!settings) fail(LocalFailure::noSettings);
  const auto& s = *settings;
  if (!isIPv4(resolvedAddress)) fail(LocalFailure::ipv4Required);
  if (s.port < 1 || s.port > 65535) fail(LocalFailure::invalidPort);
  if (!isUuid(s.id)) fail(LocalFailure::invalidSettings);
  if (s.flow != "VISION" || s.security != "reality") fail(LocalFailure::unsupportedSettings);
  if (!isHost(s.serverName)) fail(LocalFailure::invalidSettings);
  if (!isKey(s.publicKey)) fail(LocalFailure::invalidSettings);
  if (!s.shortId || !isShortId(*s.shortId)) fail(LocalFailure::invalidSettings);
  if (!isFingerprint(s.fingerprint)) fail(LocalFailure::invalidSettings);
  std::vector<std::string> dns = s.dns.value_or(std::vector<std::string>{});
  if (dns.empty() || dns.size() > kMaxResolvers) fail(LocalFailure::invalidDNS);
  std::string dnsLine;
  for (const auto& d : dns) {
    if (!isIPv4(d)) fail(LocalFailure::invalidDNS);
    if (!dnsLine.empty()) dnsLine += ",";
    dnsLine += d;
  }
  std::string out;
  out += "ADDRESS=" + resolvedAddress + "\n";
  out += "PORT=" + std::to_string(s.port) + "\n";
  out += "ID=" + s.id + "\n";
  out += "SNI=" + s.serverName + "\n";
  out += "PBK=" + s.publicKey + "\n";
  out += "SID=" + *s.shortId + "\n";
  out += "FP=" + s.fingerprint + "\n";
  out += "DNS=" + dnsLine + "\n";
  out += "MODE=" + std::string(text(mode)) + "\n";
  if (blockAds) out += "BLOCK=ads\n";
  return out;
}

VlessParams::Parsed VlessParams::parse(std::string_view t) {
  auto refuse = [] { fail(LocalFailure::unsafeSettings); };
  if (t.size() > kMaxBytes) refuse();
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  Parsed p;
  std::set<std::string_view> seen;
  for (auto line : split(t, '\n')) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) refuse();
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (!seen.insert(key).second) refuse();
    if (value.find_first_of("\r\n\"\\") != std::string_view::npos) refuse();
    if (key == "ADDRESS") {
      if (!isIPv4(value)) refuse();
      p.address = value;
    } else if (key == "PORT") {
      auto n = canonicalNumber(value, 1, 65535);
      if (!n) refuse();
      p.port = static_cast<int>(*n);
    } else if (key == "ID") {
      if (!isUuid(value)) refuse();
      p.id = value;
    } else if (key == "SNI") {
      if (!isHost(value)) refuse();
      p.sni = value;
    } else if (key == "PBK") {
      if (!isKey(value)) refuse();
      p.publicKey = value;
    } else if (key == "SID") {
      if (!isShortId(value)) refuse();
      p.shortId = value;
    } else if (key == "FP") {
      if (!isFingerprint(value)) refuse();
      p.fingerprint = value;
    } else if (key == "DNS") {
      auto pieces = split(value, ',');
      if (pieces.size() > kMaxResolvers) refuse();
      for (auto d : pieces) {
        if (!isIPv4(d)) refuse();
        p.dns.emplace_back(d);
      }
    } else if (key == "MODE") {
      if (value == "smart") {
        p.mode = RoutingMode::smart;
      } else if (value == "all") {
        p.mode = RoutingMode::all;
      } else {
        refuse();
      }
    } else if (key == "BLOCK") {
      if (value != "ads") refuse();
      p.blockAds = true;
    } else {
      // IFINDEX among them: only the helper writes it, and it refuses it
      // from the app.
      refuse();
    }
  }
  for (auto required : {"ADDRESS", "PORT", "ID", "SNI", "PBK", "SID", "FP", "DNS"}) {
    if (!seen.count(required)) refuse();
  }
  return p;
}

}  // namespace tivane::kit
