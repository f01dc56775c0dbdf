/*
 * Checks the static host table: which mappings a name matches, and whether the lookup ends in
 * addresses, an error code or another name. Make builds a table from short mappings by way of the
 * protobuf config, and Show flattens a lookup into one string, so a whole outcome compares as
 * text. Malformed codes must already fail while the table is built.
 */
#include "app/dns/hosts.h"

#include <gtest/gtest.h>

namespace korrin::app::dns {
namespace {

using features::dns::IPOption;
using Type = common::geodata::Domain::Type;

constexpr IPOption kV4{true, false, false};
constexpr IPOption kBoth{true, true, false};

// One configured entry. A proxied value starting with "#" is a response code; otherwise it is a
// name to look up in place of the matched one.
struct Mapping {
  Type type;
  std::string domain;
  std::vector<std::string> ips;  // raw bytes
  std::string proxied;
};

std::string V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return std::string{char(a), char(b), char(c), char(d)}; }
// Gives the 16 raw bytes of 2001:db8:: with the chosen last byte.
std::string V6Last(uint8_t last) {
  std::string s(16, '\0');
  s[0] = 0x20, s[1] = 0x01, s[2] = 0x0d, s[3] = char(0xb8), s[15] = char(last);
  return s;
}

Result<std::shared_ptr<StaticHosts>> Make(const std::vector<Mapping>& ms) {
  Config c;
  for (const Mapping& m : ms) {
    auto* h = c.add_static_hosts();
    auto* d = h->mutable_domain()->mutable_custom();
    d->set_type(m.type);
    d->set_value(m.domain);
    for (const auto& ip : m.ips) h->add_ip(ip);
    h->set_proxied_domain(m.proxied);
  }
  return StaticHosts::New(c.static_hosts());
}

std::string Show(const HostsResult& r) {
  if (r.err) return "rcode " + std::to_string(features::dns::RCodeFromError(r.err)) + " " + r.err->Error();
  if (!r.ips) return "none";
  std::string out = "[";
  for (const auto& a : *r.ips) out += a.String() + " ";
  return out + "]";
}

TEST(StaticHosts, LookupsByTheTable) {
  // Duplicate names are deliberate: two.test collects addresses from both its entries, while for
  // mixed.test the code wins over the address. Codes are cut to 16 bits, so 70000 becomes 70000 -
  // 65536 = 4464 and -1 becomes 65535. The three-byte address of bad.test is neither IPv4 nor IPv6
  // and is skipped.
  auto hosts = Make({
      {common::geodata::Domain::RootDomain, "ads.test", {}, "#3"},
      {common::geodata::Domain::Full, "zero.test", {}, "#0"},
      {common::geodata::Domain::Full, "big.test", {}, "#70000"},
      {common::geodata::Domain::Full, "neg.test", {}, "#-1"},
      {common::geodata::Domain::Full, "nothing.test", {}, ""},
      {common::geodata::Domain::Full, "two.test", {V4(192, 0, 2, 1)}, ""},
      {common::geodata::Domain::RootDomain, "two.test", {V4(192, 0, 2, 2), V6Last(2)}, ""},
      {common::geodata::Domain::Full, "mixed.test", {V4(192, 0, 2, 3)}, ""},
      {common::geodata::Domain::Full, "mixed.test", {}, "#3"},
      {common::geodata::Domain::Full, "a.test", {}, "b.test"},
      {common::geodata::Domain::Full, "b.test", {}, "c.test"},
      {common::geodata::Domain::Full, "c.test", {V4(192, 0, 2, 9), V6Last(9)}, ""},
      {common::geodata::Domain::Full, "loop1.test", {}, "loop2.test"},
      {common::geodata::Domain::Full, "loop2.test", {}, "loop1.test"},
      {common::geodata::Domain::Full, "v6only.test", {V6Last(6)}, ""},
      {common::geodata::Domain::Full, "bad.test", {std::string("\x01\x02\x03", 3), V4(192, 0, 2, 4)}, ""},
  });
  ASSERT_TRUE(hosts.ok()) << hosts.err()->Error();
  struct Case {
    std::string name;
    IPOption option;
    std::string want;
  };
  // Matching ignores case, and a RootDomain entry covers subdomains too. Code 0 comes back as the
  // empty-response error. The chain from a.test takes two replacements to reach c.test, whose IPv6
  // address the IPv4-only option filters out; the loop shows that following names is bounded.
  const std::vector<Case> cases = {
      {"ads.test", kV4, "rcode 3 rcode: 3"},
      {"www.ADS.test", kV4, "rcode 3 rcode: 3"},
      {"other.test", kV4, "none"},
      {"zero.test", kV4, "rcode 0 features/dns: empty response"},
      {"big.test", kV4, "rcode 4464 rcode: 4464"},
      {"neg.test", kV4, "rcode 65535 rcode: 65535"},
      {"nothing.test", kV4, "[]"},
      {"two.test", kBoth, "[192.0.2.1 192.0.2.2 [2001:db8::2] ]"},
      {"mixed.test", kV4, "rcode 3 rcode: 3"},
      {"a.test", kV4, "[192.0.2.9 ]"},
      {"loop1.test", kV4, "[loop1.test ]"},  // the name after the last replacement followed
      {"v6only.test", kV4, "[]"},
      {"bad.test", kV4, "[192.0.2.4 ]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show((*hosts)->Lookup(c.name, c.option)), c.want) << c.name;
}

TEST(StaticHosts, MalformedCodeFailsConstruction) {
  // No digits, no number, and a number with a tail: the text after "#" has to be a number as a
  // whole.
  for (const char* bad : {"#", "#x", "#3x"}) {
    auto hosts = Make({{common::geodata::Domain::Full, "ads.test", {}, bad}});
    ASSERT_FALSE(hosts.ok()) << bad;
    EXPECT_NE(hosts.err()->Error().find("invalid response code in static hosts: "), std::string::npos);
  }
  // An empty table is valid and matches nothing.
  auto empty = Make({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(Show((*empty)->Lookup("ads.test", kV4)), "none");
}

}  // namespace
}  // namespace korrin::app::dns
