#include "engine/params.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <optional>

namespace tivane::engine {

namespace {

constexpr std::array<std::string_view, 10> kFingerprints = {
    "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};

const RE2& idPattern() {
  static const RE2 re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return re;
}
const RE2& sniPattern() {
  static const RE2 re("^([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)+[A-Za-z]{2,63}$");
  return re;
}
const RE2& pbkPattern() {
  static const RE2 re("^[A-Za-z0-9_-]{43}$");
  return re;
}
const RE2& sidPattern() {
  static const RE2 re("^([0-9a-f]{2}){0,8}$");
  return re;
}

bool fullMatch(const RE2& re, std::string_view v) {
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re);
}

// A decimal integer in [lo, hi] written exactly as formatting it would give.
std::optional<int64_t> canonicalNumber(std::string_view s, int64_t lo, int64_t hi) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (s[0] < '0' || s[0] > '9') return std::nullopt;  // from_chars takes a '-'
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

enum Key { kAddress, kPort, kID, kSNI, kPBK, kSID, kFP, kDNS, kMode, kBlock, kIfIndex, kKeyCount };

std::optional<Key> keyOf(std::string_view k) {
  static constexpr std::array<std::string_view, kKeyCount> names = {
      "ADDRESS", "PORT", "ID", "SNI", "PBK", "SID", "FP", "DNS", "MODE", "BLOCK", "IFINDEX"};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == k) return static_cast<Key>(i);
  return std::nullopt;
}

bool applyValue(Key key, std::string_view v, Params& p) {
  switch (key) {
    case kAddress:
      if (!CanonicalIPv4(v)) return false;
      p.Address = v;
      return true;
    case kPort: {
      auto n = canonicalNumber(v, 1, 65535);
      if (!n) return false;
      p.Port = static_cast<int>(*n);
      return true;
    }
    case kID:
      if (!fullMatch(idPattern(), v)) return false;
      p.ID = v;
      return true;
    case kSNI:
      // A DNS name holds at most 253 bytes; the pattern bounds only its labels.
      if (v.size() > kMaxServerNameBytes || !fullMatch(sniPattern(), v)) return false;
      p.SNI = v;
      return true;
    case kPBK:
      if (!fullMatch(pbkPattern(), v)) return false;
      p.PBK = v;
      return true;
    case kSID:
      if (!fullMatch(sidPattern(), v)) return false;
      p.SID = v;
      return true;
    case kFP:
      if (!KnownFingerprint(v)) return false;
      p.FP = v;
      return true;
    case kDNS: {
      std::vector<std::string> items;
      std::size_t start = 0;
      while (true) {
        std::size_t comma = v.find(',', start);
        std::string_view item = v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
        if (!CanonicalIPv4(item) || items.size() == 3) return false;
        items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      p.DNS = std::move(items);
      return true;
    }
    case kMode:
      if (v != "smart" && v != "all") return false;
      p.Mode = v;
      return true;
    case kBlock:
      if (v != "ads") return false;
      p.BlockAds = true;
      return true;
    case kIfIndex: {
      auto n = canonicalNumber(v, 1, 16777216);
      if (!n) return false;
      p.IfIndex = *n;
      return true;
    }
    case kKeyCount:
      break;
  }
  return false;
}

}  // namespace

const korrin::error& ErrUnsafeSettings() {
  static const korrin::error e = korrin::MakeError("unsafe connection settings refused");
  return e;
}

bool CanonicalIPv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (!canonicalNumber(part, 0, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool KnownFingerprint(std::string_view fp) {
  for (auto name : kFingerprints)
    if (name == fp) return true;
  return false;
}

korrin::Result<Params> ParseParams(std::string_view text) {
  if (text.size() > kMaxParamsBytes) return ErrUnsafeSettings();
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);

  Params p;
  std::array<bool, kKeyCount> seen{};
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return ErrUnsafeSettings();
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // Characters that could break the helper's rewrite or a quoted use later.
    if (value.find_first_of("\r\n\"\\") != std::string_view::npos) return ErrUnsafeSettings();
    auto k = keyOf(key);
    if (!k || seen[*k]) return ErrUnsafeSettings();
    seen[*k] = true;
    if (!applyValue(*k, value, p)) return ErrUnsafeSettings();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (Key required : {kAddress, kPort, kID, kSNI, kPBK, kSID, kFP, kDNS})
    if (!seen[required]) return ErrUnsafeSettings();
  if (!seen[kMode]) p.Mode = "all";
  return p;
}

}  // namespace tivane::engine
