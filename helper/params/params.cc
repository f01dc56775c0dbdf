#include "helper/params/params.h"

#include <array>

namespace tivane::helper {
namespace {

constexpr std::array<std::string_view, 10> kFingerprints = {
    "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// A decimal in its shortest form (no sign, no leading zero) within [lo, hi].
std::optional<std::int64_t> canonicalDecimal(std::string_view v, std::int64_t lo, std::int64_t hi) {
  if (v.empty() || v.size() > 9 || (v.size() > 1 && v[0] == '0')) return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

bool uuid(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : !isLowerHex(v[i])) return false;
  }
  return true;
}

// ^([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z]{2,63}$
// and no longer than a DNS name may be.
bool serverName(std::string_view v) {
  if (v.size() > kMaxServerNameBytes) return false;
  std::size_t last = v.rfind('.');
  if (last == std::string_view::npos) return false;
  std::string_view tld = v.substr(last + 1);
  if (tld.size() < 2 || tld.size() > 63) return false;
  for (char c : tld)
    if (!isAlpha(c)) return false;
  std::string_view rest = v.substr(0, last + 1);
  while (!rest.empty()) {
    std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
    if (label.empty() || label.size() > 63) return false;
    if (!isAlnum(label.front()) || !isAlnum(label.back())) return false;
    for (char c : label)
      if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

bool publicKey(std::string_view v) {
  if (v.size() != 43) return false;
  for (char c : v)
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  return true;
}

bool shortID(std::string_view v) {
  if (v.size() % 2 != 0 || v.size() > 16) return false;
  for (char c : v)
    if (!isLowerHex(c)) return false;
  return true;
}

bool fingerprint(std::string_view v) {
  for (auto f : kFingerprints)
    if (v == f) return true;
  return false;
}

std::optional<std::vector<std::string>> resolvers(std::string_view v) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    if (!ipv4(part) || out.size() == kMaxResolvers) return std::nullopt;
    out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

enum Key { kAddress, kPort, kID, kSNI, kPBK, kSID, kFP, kDNS, kMode, kBlock, kKeyCount };
constexpr std::array<std::string_view, kKeyCount> kKeys = {
    "ADDRESS", "PORT", "ID", "SNI", "PBK", "SID", "FP", "DNS", "MODE", "BLOCK"};

bool applyValue(Key key, std::string_view v, Params& p) {
  switch (key) {
    case kAddress:
      if (!ipv4(v)) return false;
      p.Address = v;
      return true;
    case kPort:
      if (auto n = canonicalDecimal(v, 1, 65535)) {
        p.Port = static_cast<int>(*n);
        return true;
      }
      return false;
    case kID:
      if (!uuid(v)) return false;
      p.ID = v;
      return true;
    case kSNI:
      if (!serverName(v)) return false;
      p.SNI = v;
      return true;
    case kPBK:
      if (!publicKey(v)) return false;
      p.PBK = v;
      return true;
    case kSID:
      if (!shortID(v)) return false;
      p.SID = v;
      return true;
    case kFP:
      if (!fingerprint(v)) return false;
      p.FP = v;
      return true;
    case kDNS:
      if (auto list = resolvers(v)) {
        p.DNS = std::move(*list);
        return true;
      }
      return false;
    case kMode:
      if (v != "smart" && v != "all") return false;
      p.Mode = v;
      return true;
    case kBlock:
      if (v != "ads") return false;
      p.BlockAds = true;
      return true;
    case kKeyCount:
      break;
  }
  return false;
}

}  // namespace

bool ipv4(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t dot = text.find('.');
    if (!canonicalDecimal(text.substr(0, dot), 0, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    if (parts == 4) return false;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

std::optional<Params> parseParams(std::string_view text) {
  if (text.size() > kMaxParamsBytes) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Params p;
  std::array<bool, kKeyCount> seen{};
  while (true) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (value.find_first_of("\r\n\"\\") != std::string_view::npos) return std::nullopt;
    int k = 0;
    while (k < kKeyCount && kKeys[k] != key) ++k;
    if (k == kKeyCount || seen[k]) return std::nullopt;
    seen[k] = true;
    if (!applyValue(static_cast<Key>(k), value, p)) return std::nullopt;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (int k = kAddress; k <= kDNS; ++k)
    if (!seen[k]) return std::nullopt;
  if (p.Mode.empty()) p.Mode = "all";
  return p;
}

std::string Params::canonical() const {
  std::string dns;
  for (const auto& d : DNS) {
    if (!dns.empty()) dns += ',';
    dns += d;
  }
  std::string out;
  out += "ADDRESS=" + Address + "\n";
  out += "PORT=" + std::to_string(Port) + "\n";
  out += "ID=" + ID + "\n";
  out += "SNI=" + SNI + "\n";
  out += "PBK=" + PBK + "\n";
  out += "SID=" + SID + "\n";
  out += "FP=" + FP + "\n";
  out += "DNS=" + dns + "\n";
  out += "MODE=" + (Mode.empty() ? std::string("all") : Mode) + "\n";
  if (BlockAds) out += "BLOCK=ads\n";
  if (IfIndex > 0) out += "IFINDEX=" + std::to_string(IfIndex) + "\n";
  return out;
}

}  // namespace tivane::helper
