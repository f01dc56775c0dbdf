/*
 * Turns a KEY=VALUE text into Values and Values back into text. parse() walks the lines with
 * eachPiece(), looks up the key in kRules and hands the value to apply(), which either stores the
 * text and runs the table's checker or converts it in a switch. The first fault ends the walk and
 * refuses the whole text. write() checks nothing, so its output parses only when the fields
 * already hold valid values.
 */
#include "platform/params/params.h"

namespace tivane::platform::params {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// Calls f on each piece of text between seps (empty pieces included) until
// f returns false; true when every piece passed.
template <typename F>
bool eachPiece(std::string_view text, char sep, F f) {
  // At the last piece find() gives npos, and substr(0, npos) takes all that is left. "a,,b" gives
  // "a", "" and "b"; an empty text gives one empty piece.
  while (true) {
    std::size_t at = text.find(sep);
    if (!f(text.substr(0, at))) return false;
    if (at == std::string_view::npos) return true;
    text.remove_prefix(at + 1);
  }
}

bool mode(std::string_view v) { return v == "smart" || v == "all"; }

// The order matters: these values index kRules, and parse() requires the keys from kAddress to
// kDNS. kKeyCount must stay last, because it sizes the tables.
enum Key { kAddress, kPort, kID, kSNI, kPBK, kSID, kFP, kDNS, kMode, kBlock, kIfIndex, kKeyCount };

// A key, and for a key whose value is kept as it is written, its field and
// its rule; the others are read in apply().
struct Rule {
  std::string_view key;
  std::string Values::*text = nullptr;
  bool (*valid)(std::string_view) = nullptr;
};
// Rows stand in the order of Key. A row with just a name leaves text null, which sends apply() to
// its switch.
constexpr std::array<Rule, kKeyCount> kRules = {{
    {"ADDRESS", &Values::Address, ipv4},
    {"PORT"},
    {"ID", &Values::ID, uuid},
    {"SNI", &Values::SNI, serverName},
    {"PBK", &Values::PBK, publicKey},
    {"SID", &Values::SID, shortID},
    {"FP", &Values::FP, fingerprint},
    {"DNS"},
    {"MODE", &Values::Mode, mode},
    {"BLOCK"},
    {"IFINDEX"},
}};

// A value may be stored before it is checked, so after false out can hold a bad one; parse() then
// drops the whole object.
bool apply(Key key, std::string_view v, Values& out) {
  const Rule& rule = kRules[key];
  if (rule.text) {
    out.*rule.text = v;
    return rule.valid(v);
  }
  switch (key) {
    case kPort:
      if (auto n = decimal(v, 1, kMaxPort)) {
        out.Port = static_cast<int>(*n);
        return true;
      }
      return false;
    case kDNS:
      if (auto list = resolvers(v)) {
        out.DNS = std::move(*list);
        return true;
      }
      return false;
    case kBlock:
      out.BlockAds = true;
      return v == "ads";
    case kIfIndex:
      if (auto n = decimal(v, 1, kMaxIfIndex)) {
        out.IfIndex = *n;
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

// Digits are gathered from the left ("443" gives 4, 44, 443) and the bounds are tested last. "0"
// passes the leading-zero test, "01" does not.
std::optional<std::int64_t> decimal(std::string_view text, std::int64_t lo, std::int64_t hi) {
  // 18 digits cannot overflow; every bound of the text is far below.
  if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// The count rises before the octet is checked, so a fifth piece stops the walk, and the last test
// catches too few: "1.2.3" ends at 3.
bool ipv4(std::string_view text) {
  int parts = 0;
  return eachPiece(text, '.',
                   [&](std::string_view p) { return ++parts <= 4 && decimal(p, 0, 255); }) &&
         parts == 4;
}

bool uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isLowerHex(text[i])) return false;
  }
  return true;
}

// The last label must be letters alone, so a dotted IPv4 address fails here. A name with no dot,
// or with one at its end, fails too.
bool serverName(std::string_view text) {
  if (text.size() > kMaxServerNameBytes) return false;
  std::size_t last = text.rfind('.');
  if (last == std::string_view::npos) return false;
  std::string_view top = text.substr(last + 1);
  if (top.size() < 2 || top.size() > 63) return false;
  for (char c : top)
    if (!isAlpha(c)) return false;
  return eachPiece(text.substr(0, last), '.', [](std::string_view label) {
    if (label.empty() || label.size() > 63 || !isAlnum(label.front()) || !isAlnum(label.back()))
      return false;
    for (char c : label)
      if (!isAlnum(c) && c != '-') return false;
    return true;
  });
}

bool publicKey(std::string_view text) {
  if (text.size() != 43) return false;
  for (char c : text)
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  return true;
}

// An empty text passes: zero is even and the loop has nothing to refuse.
bool shortID(std::string_view text) {
  if (text.size() % 2 != 0 || text.size() > 16) return false;
  for (char c : text)
    if (!isLowerHex(c)) return false;
  return true;
}

bool fingerprint(std::string_view name) {
  for (auto f : kFingerprints)
    if (name == f) return true;
  return false;
}

bool port(std::int64_t n) { return n >= 1 && n <= kMaxPort; }
bool ifIndex(std::int64_t n) { return n >= 1 && n <= kMaxIfIndex; }

// The count is tested before an item is added, so a fourth address fails the list instead of being
// dropped. An empty text arrives as one empty item, which ipv4() refuses.
std::optional<std::vector<std::string>> resolvers(std::string_view text) {
  std::vector<std::string> out;
  bool ok = eachPiece(text, ',', [&](std::string_view item) {
    if (out.size() == kMaxResolvers || !ipv4(item)) return false;
    out.emplace_back(item);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Values> parse(std::string_view text, IfIndexKey ifIndexKey) {
  if (text.size() > kMaxTextBytes) return std::nullopt;
  // write() ends its last line with a line feed, which would otherwise leave an empty piece
  // without "=". Just one is dropped, so a blank line at the end is still refused.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Values out;
  std::array<bool, kKeyCount> seen{};
  seen[kIfIndex] = ifIndexKey == IfIndexKey::refused;  // as if given already
  bool ok = eachPiece(text, '\n', [&](std::string_view line) {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // Tested before the key's own rule: characters that could break a line
    // of the rewrite or a quoted use of the value later.
    if (value.find_first_of("\r\n\"\\") != std::string_view::npos) return false;
    std::size_t k = 0;
    while (k < kKeyCount && kRules[k].key != key) ++k;
    // An unknown key leaves k at kKeyCount, one past the end of seen, so that test must come
    // first. A repeated key is refused even when its value is the same.
    if (k == kKeyCount || seen[k]) return false;
    seen[k] = true;
    return apply(static_cast<Key>(k), value, out);
  });
  if (!ok) return std::nullopt;
  // What counts is that the key was given, not that its value has text: "SID=" is enough for SID.
  for (int k = kAddress; k <= kDNS; ++k)
    if (!seen[k]) return std::nullopt;
  // mode() refuses an empty value, so Mode is empty here just when the text had no MODE line.
  if (out.Mode.empty()) out.Mode = "all";
  return out;
}

std::string write(const Values& v) {
  std::string dns;
  for (const auto& d : v.DNS) {
    if (!dns.empty()) dns += ',';
    dns += d;
  }
  std::string out;
  out += "ADDRESS=" + v.Address + "\n";
  out += "PORT=" + std::to_string(v.Port) + "\n";
  out += "ID=" + v.ID + "\n";
  out += "SNI=" + v.SNI + "\n";
  out += "PBK=" + v.PBK + "\n";
  out += "SID=" + v.SID + "\n";
  out += "FP=" + v.FP + "\n";
  out += "DNS=" + dns + "\n";
  out += "MODE=" + (v.Mode.empty() ? std::string("all") : v.Mode) + "\n";
  if (v.BlockAds) out += "BLOCK=ads\n";
  // A text with this line parses again only under IfIndexKey::accepted.
  if (v.IfIndex > 0) out += "IFINDEX=" + std::to_string(v.IfIndex) + "\n";
  return out;
}

}  // namespace tivane::platform::params
