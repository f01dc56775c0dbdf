// The domain and IP rule parsers on arbitrary lists of rule strings, against
// site and IP list files made at start. Checks what each accepted string
// became, and that a list fails exactly when one of its strings does, naming
// the first.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/geodata/rule_parser.h"
#include "common/net/address.h"
#include "fuzz/scratch_dir.h"

namespace geodata = korrin::common::geodata;
namespace net = korrin::common::net;

namespace {

// Prints the size of the rule and not its bytes.
void Check(bool ok, const char* what, std::string_view rule) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s for rule of %zu bytes\n", what, rule.size());
  std::abort();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Empty until LLVMFuzzerInitialize sets it; Listed depends on that having happened.
std::string& AssetDir() {
  static std::string dir;
  return dir;
}

// The codes of each file written at start, by resolved path. A rule may name
// either file whatever its kind (the parser only checks that the list is
// there), and may reach it by another spelling such as "./geoip.dat".
std::map<std::string, std::set<std::string>>& Lists() {
  static std::map<std::string, std::set<std::string>> lists;
  return lists;
}

// The canonical absolute path, or an empty string if the path does not resolve, for example
// because the file does not exist.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The code is compared exactly, so an accepted rule must carry it in the spelling of the list:
// "CN" is found, "cn" is not.
bool Listed(const std::string& file, const std::string& code) {
  auto it = Lists().find(Resolved(AssetDir() + "/" + file));
  return it != Lists().end() && it->second.count(code) > 0;
}

void CheckIPRule(const std::string& s, const geodata::IPRule& r) {
  std::string_view rest = s;
  bool reverse = false;
  while (rest.starts_with('!')) {
    rest.remove_prefix(1);
    reverse = !reverse;
  }
  // The flag is compared for custom rules only; a geo rule is checked just for its file and code.
  if (r.has_geoip()) {
    const auto& g = r.geoip();
    Check(Listed(g.file(), g.code()), "unknown geo code accepted", s);
    Check(!g.file().empty(), "empty file accepted", s);
    return;
  }
  Check(r.has_custom(), "neither kind", s);
  const auto& c = r.custom();
  Check(c.reverse_match() == reverse, "reverse flag is not the parity of the marks", s);
  auto slash = rest.find('/');
  // Without a slash, find gives npos and substr takes the whole rest as the address.
  net::Address a = net::ParseAddress(rest.substr(0, slash));
  Check(a.Family().IsIP(), "a domain became a CIDR", s);
  auto ip = a.IP();
  Check(c.cidr().ip() == std::string(ip.begin(), ip.end()),
        "address bytes differ from ParseAddress", s);
  // The bound follows the address length: 32 for 4 bytes, 128 for the longer form.
  Check(c.cidr().prefix() <= (ip.size() == 4 ? 32u : 128u), "prefix over the maximum", s);
}

void CheckDomainRule(const std::string& s, const geodata::DomainRule& r) {
  if (r.has_geosite()) {
    const auto& g = r.geosite();
    Check(Listed(g.file(), g.code()), "unknown site code accepted", s);
    // "a@@b" and "a@" would each hold an attribute with no name.
    Check(g.attrs().find("@@") == std::string::npos && !g.attrs().ends_with('@'),
          "empty attribute accepted", s);
    return;
  }
  Check(r.has_custom(), "neither kind", s);
  const auto& v = r.custom().value();
  // A "dotless:" rule may become a regular expression that is not part of its text, so it is
  // exempt. Any other pattern must be what is left of the rule once something is cut from its
  // front.
  bool dotless = s.starts_with("dotless:") && r.custom().type() == geodata::Domain::Regex;
  Check(dotless || s.ends_with(v), "pattern is not the rule's tail", s);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string dir = AssetDir() = tivane::fuzz::ScratchDir("geo-rule-fuzz-");
  geodata::GeoSiteList sites;
  // The entries carry codes and nothing else, which is enough for Listed.
  for (const char* code : {"CN", "ADS"}) sites.add_entry()->set_code(code);
  WriteFile(dir + "/geosite.dat", sites.SerializeAsString());
  // The key is taken after the write, since realpath fails on a path that does not exist yet.
  Lists()[Resolved(dir + "/geosite.dat")] = {"CN", "ADS"};
  geodata::GeoIPList ips;
  for (const char* code : {"CN", "PRIVATE"}) ips.add_entry()->set_code(code);
  WriteFile(dir + "/geoip.dat", ips.SerializeAsString());
  Lists()[Resolved(dir + "/geoip.dat")] = {"CN", "PRIVATE"};
  setenv("korrin.location.asset", dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The first byte chooses the type handed to the domain parser: 6 gives 2.
  auto type = static_cast<geodata::Domain::Type>(data[0] % 4);
  std::vector<std::string> rules;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Splits at newlines into at most 16 rules and drops what follows the sixteenth. Empty strings
  // are kept: "a\n" gives "a" and "", and an input of one byte gives a single empty rule.
  // Afterwards text holds only the last rule and anything dropped behind it, so the sizes reported
  // by the list checks below are not those of the whole input.
  for (;;) {
    auto nl = text.find('\n');
    rules.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos || rules.size() >= 16) break;
    text.remove_prefix(nl + 1);
  }

  auto domains = geodata::ParseDomainRules(rules, type);
  std::string first_bad;
  bool any_bad = false;
  for (const auto& s : rules) {
    // Each string is parsed alone to predict the result for the whole list.
    auto one = geodata::ParseDomainRules({s}, type);
    if (one.ok()) {
      CheckDomainRule(s, one->front());
    } else {
      Check(one.err()->Error().starts_with("common/geodata: illegal domain rule: " + s + " > "),
            "error text", s);
      // Must come before any_bad is set, or the first error would never be stored.
      if (!any_bad) first_bad = one.err()->Error();
      any_bad = true;
    }
  }
  // Holds when the list passes and no string failed, or when it fails and at least one did.
  Check(domains.ok() != any_bad, "list and strings disagree", text);
  if (any_bad)
    Check(domains.err()->Error() == first_bad, "list error is not the first string's", text);
  // One record for each string, so duplicates may be neither merged nor dropped.
  if (domains.ok()) Check(domains->size() == rules.size(), "record count", text);

  auto ips = geodata::ParseIPRules(rules);
  // first_bad may still hold a domain error here, but it is read only when any_bad is set, and the
  // first failing IP rule overwrites it.
  any_bad = false;
  for (const auto& s : rules) {
    auto one = geodata::ParseIPRules({s});
    if (one.ok()) {
      CheckIPRule(s, one->front());
    } else {
      Check(one.err()->Error().starts_with("common/geodata: illegal ip rule: " + s + " > "),
            "error text", s);
      if (!any_bad) first_bad = one.err()->Error();
      any_bad = true;
    }
  }
  Check(ips.ok() != any_bad, "list and strings disagree", text);
  if (any_bad) Check(ips.err()->Error() == first_bad, "list error is not the first string's", text);
  return 0;
}
