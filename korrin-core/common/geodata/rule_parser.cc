/*
 * Parses domain and IP rule strings into records. Each list parser first rewrites the geosite: or
 * geoip: shorthand into the general ext: form, then sends ext rules to a list-reference parser and
 * the rest to a custom-pattern parser. List references are split into file and code, and checkFile
 * must accept the pair before a record is made. The step parsers return bare reasons, and the list
 * parsers wrap them with the rule as it was written.
 */
#include "common/geodata/rule_parser.h"

#include <cctype>

#include "common/errors/errors.h"
#include "common/geodata/geodat_loader.h"
#include "common/net/address.h"

namespace korrin::common::geodata {
namespace {

// Codes and attribute names are ASCII in every list we know of.
std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  // The cast matters because toupper is undefined for negative values, which a plain char may hold
  // for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leaves s untouched when the prefix is absent, so calls can be chained as alternatives or
// repeated in a loop.
bool CutPrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

Domain MakeDomain(Domain::Type t, std::string_view value) {
  Domain d;
  d.set_type(t);
  d.set_value(std::string(value));
  return d;
}

// Decimal digits only, at most 32 bits.
Result<std::uint32_t> ParseUint32(std::string_view s) {
  std::string quoted = "parsing \"" + std::string(s) + "\": ";
  if (s.empty()) return error(errors::New(quoted, "invalid syntax"));
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return error(errors::New(quoted, "invalid syntax"));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so v is at most 0xFFFFFFFF before the next step and the 64-bit
    // arithmetic cannot overflow. "4294967295" passes and "4294967296" fails.
    if (v > 0xFFFFFFFFu) return error(errors::New(quoted, "value out of range"));
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// RootDomain is the one type whose text differs from its enumerator.
std::string_view DomainTypeName(Domain::Type t) {
  switch (t) {
    case Domain::Substr:
      return "Substr";
    case Domain::Regex:
      return "Regex";
    case Domain::RootDomain:
      return "Domain";
    case Domain::Full:
      return "Full";
    default:
      return {};
  }
}

// Expects the text after the ext prefix: "geosite.dat:cn@Ads@x" gives file "geosite.dat", code
// "CN" and attrs "ads@x". The attributes stay one string, still joined by @.
Result<GeoSiteRule> parseGeoSiteRule(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return error(errors::New("syntax error"));
  std::string_view file = text.substr(0, colon), rest = text.substr(colon + 1);
  if (file.empty()) return error(errors::New("empty file"));
  // Catches an empty attribute anywhere in the list, as in "cn@" or "cn@@ads", before the string
  // is split.
  if (rest.ends_with('@') || rest.find("@@") != std::string_view::npos) {
    return error(errors::New("empty attr"));
  }
  auto at = rest.find('@');
  // Without an @, at is npos and the code is the whole rest.
  std::string_view code = rest.substr(0, at);
  std::string_view attrs = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  if (code.empty()) return error(errors::New("empty code"));
  std::string upper = AsciiUpper(code);
  // Uses the uppercased code, the same form that is stored in the rule.
  if (error e = checkFile(file, upper)) return e;
  GeoSiteRule r;
  r.set_file(std::string(file));
  r.set_code(std::move(upper));
  r.set_attrs(AsciiLower(attrs));
  return r;
}

Result<Domain> parseCustomDomainRule(std::string_view s, Domain::Type defaultType) {
  std::string_view p = s;
  if (CutPrefix(p, "regexp:")) return MakeDomain(Domain::Regex, p);
  if (CutPrefix(p, "domain:")) return MakeDomain(Domain::RootDomain, p);
  if (CutPrefix(p, "full:")) return MakeDomain(Domain::Full, p);
  if (CutPrefix(p, "keyword:")) return MakeDomain(Domain::Substr, p);
  // "dotless:" has eight characters, so a shorter string cannot carry that prefix and is a plain
  // pattern.
  if (s.size() < 8) return MakeDomain(defaultType, s);
  if (s == "dotless:") return MakeDomain(Domain::Regex, "^[^.]*$");
  if (CutPrefix(p, "dotless:")) {
    if (p.find('.') != std::string_view::npos) {
      return error(errors::New("substr in dotless rule should not contain a dot"));
    }
    // Builds a pattern for names that contain the text and have no dot: "dotless:ab" becomes
    // "^[^.]*ab[^.]*$". A dot in the text was refused above, since it would contradict the rest of
    // the pattern.
    return MakeDomain(Domain::Regex, "^[^.]*" + std::string(p) + "[^.]*$");
  }
  return MakeDomain(defaultType, s);
}

Result<std::vector<DomainRule>> ParseDomainRules(const std::vector<std::string>& rules,
                                                 Domain::Type defaultType) {
  std::vector<DomainRule> out;
  out.reserve(rules.size());
  for (const std::string& s : rules) {
    std::string text = s;
    // Eight is the length of "geosite:", so "geosite:cn" becomes "ext:geosite.dat:cn" and takes
    // the same branch as an explicit file.
    if (text.starts_with("geosite:")) text = "ext:geosite.dat:" + text.substr(8);
    std::string_view rest = text;
    DomainRule rule;
    error err;
    if (CutPrefix(rest, "ext:") || CutPrefix(rest, "ext-domain:") || CutPrefix(rest, "ext-site:")) {
      auto g = parseGeoSiteRule(rest);
      if (g.ok()) *rule.mutable_geosite() = std::move(g).value();
      err = g.err();
    } else {
      // Passing s instead of text is equivalent here, because a rewritten text starts with "ext:"
      // and never reaches this branch.
      auto d = parseCustomDomainRule(s, defaultType);
      if (d.ok()) *rule.mutable_custom() = std::move(d).value();
      err = d.err();
    }
    if (err) return error(errors::New("illegal domain rule: ", s)->Base(err));
    out.push_back(std::move(rule));
  }
  return out;
}

Result<CIDR> parseCIDR(std::string_view text) {
  auto slash = text.find('/');
  std::string_view addr_text = text.substr(0, slash);
  std::string_view prefix_text =
      slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  net::Address addr = net::ParseAddress(addr_text);
  // Text that is not an IP address can come back from ParseAddress as a domain, which has no
  // prefix length to apply.
  if (addr.Family().IsDomain()) return error(errors::New("unsupported address family"));
  const std::uint32_t max = addr.Family().IsIPv4() ? 32 : 128;
  std::uint32_t prefix = max;
  if (!prefix_text.empty()) {
    auto n = ParseUint32(prefix_text);
    if (!n.ok())
      return error(errors::New("invalid CIDR prefix length: ", prefix_text)->Base(n.err()));
    prefix = *n;
  }
  if (prefix > max) return error(errors::New("CIDR prefix length ", prefix, " exceeds max ", max));
  auto ip = addr.IPView();
  CIDR c;
  c.set_ip(std::string(reinterpret_cast<const char*>(ip.data()), ip.size()));
  c.set_prefix(prefix);
  return c;
}

Result<CIDRRule> parseCustomIPRule(std::string_view text, bool reverse) {
  auto c = parseCIDR(text);
  if (!c.ok()) return c.err();
  CIDRRule r;
  *r.mutable_cidr() = std::move(c).value();
  r.set_reverse_match(reverse);
  return r;
}

Result<GeoIPRule> parseGeoIPRule(std::string_view text, bool reverse) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return error(errors::New("syntax error"));
  std::string_view file = text.substr(0, colon), code = text.substr(colon + 1);
  if (file.empty()) return error(errors::New("empty file"));
  bool inner = false;
  while (CutPrefix(code, "!")) inner = !inner;
  // Tested after the marks are stripped, so "geoip.dat:!" fails as well.
  if (code.empty()) return error(errors::New("empty code"));
  std::string upper = AsciiUpper(code);
  if (error e = checkFile(file, upper)) return e;
  GeoIPRule r;
  r.set_file(std::string(file));
  r.set_code(std::move(upper));
  // The marks before the rule and before the code cancel each other: "!ext:geoip.dat:!cn" has both
  // set and ends up not reversed.
  r.set_reverse_match(reverse != inner);
  return r;
}

Result<std::vector<IPRule>> ParseIPRules(const std::vector<std::string>& rules) {
  std::vector<IPRule> out;
  out.reserve(rules.size());
  for (const std::string& s : rules) {
    std::string_view rest = s;
    bool reverse = false;
    while (CutPrefix(rest, "!")) reverse = !reverse;
    // The marks are already gone, so "!geoip:private" is recognised as shorthand and becomes
    // "ext:geoip.dat:private".
    std::string text(rest);
    if (text.starts_with("geoip:")) text = "ext:geoip.dat:" + text.substr(6);
    // Moves the view from s to the rewritten text, which lives until the end of this iteration and
    // so outlasts the parsing below.
    rest = text;
    IPRule rule;
    error err;
    if (CutPrefix(rest, "ext:") || CutPrefix(rest, "ext-ip:")) {
      auto g = parseGeoIPRule(rest, reverse);
      if (g.ok()) *rule.mutable_geoip() = std::move(g).value();
      err = g.err();
    } else {
      auto c = parseCustomIPRule(rest, reverse);
      if (c.ok()) *rule.mutable_custom() = std::move(c).value();
      err = c.err();
    }
    // Returning here drops the rules parsed so far, so callers get either the complete list or an
    // error.
    if (err) return error(errors::New("illegal ip rule: ", s)->Base(err));
    out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace korrin::common::geodata
