/*
 * Checks the IP matchers against a brute-force model on random rule lists, then pins edge cases
 * with fixed rules. ListGen writes one geo file and then yields rule lists, each paired with a
 * Reference that holds the same prefixes in up to four groups; the differential test builds a
 * matcher from the rules and puts the same address lists to both. GeoFile has to run before Rules,
 * which copies the prefixes GeoFile stored. One seeded engine feeds the generator and the reverse
 * flips, so an added or removed draw changes the cases after it.
 */
#include "common/geodata/ip_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/geodata/ip_registry.h"
#include "common/geodata/rule_parser.h"
#include "geo_files.h"
#include "ip_test_util.h"
#include "testutil/log_capture.h"

namespace korrin::common::geodata {
namespace {

using namespace testing;  // NOLINT: the helpers of ip_test_util.h

// One member of the reference: the prefixes of a rule group and its flag.
struct RefMember {
  std::vector<RefPrefix<std::uint32_t>> v4;
  std::vector<RefPrefix<uint128>> v6;
  bool reverse = false;

  // The family follows from the byte length alone: four bytes go to v4, anything else to v6. A
  // mapped range of 16 bytes therefore counts as IPv6 here.
  void Add(const CIDR& c) {
    const std::string& ip = c.ip();
    if (ip.size() == 4) {
      v4.push_back({Load32(ip), static_cast<int>(c.prefix())});
    } else {
      uint128 a = 0;
      // The first byte ends up highest. Without the cast, a byte above 0x7F would be sign-extended
      // where char is signed and would set all the upper bits.
      for (char b : ip) a = (a << 8) | static_cast<std::uint8_t>(b);
      v6.push_back({a, static_cast<int>(c.prefix())});
    }
  }
  // Written from the rules' meaning, not from the matcher's code.
  bool Match(const IP& ip) const {
    // The length test comes first so that begin() + 10 and ip[11] are reached only on 16 bytes.
    bool mapped = ip.size() == 16 &&
                  std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
                  ip[10] == 0xFF && ip[11] == 0xFF;
    if (ip.size() == 4 || mapped) {
      // Returns before the flag is applied, so a negated group with no IPv4 prefixes rejects IPv4
      // instead of accepting all of it. The IPv6 branch keeps the same rule.
      if (v4.empty()) return false;
      // The last four bytes serve both forms: they are the whole of a short address and the IPv4
      // tail of a mapped one.
      std::uint32_t a = Load32(std::string(ip.end() - 4, ip.end()));
      return RefContains(v4, a) != reverse;
    }
    if (ip.size() != 16 || v6.empty()) return false;
    uint128 a = 0;
    for (auto b : ip) a = (a << 8) | b;
    return RefContains(v6, a) != reverse;
  }
};

struct Reference {
  std::vector<RefMember> members;
  bool Valid(const IP& ip) const { return ip.size() == 4 || ip.size() == 16; }
  bool Match(const IP& ip) const {
    return std::any_of(members.begin(), members.end(),
                       [&](const RefMember& m) { return m.Match(ip); });
  }
  bool AnyMatch(const std::vector<IP>& ips) const {
    return std::any_of(ips.begin(), ips.end(), [&](const IP& ip) { return Match(ip); });
  }
  bool Matches(const std::vector<IP>& ips) const {
    // all_of is true on an empty range, so without this guard an empty list would match. One entry
    // of a bad length also fails the whole list.
    if (ips.empty() ||
        !std::all_of(ips.begin(), ips.end(), [&](const IP& ip) { return Valid(ip); }))
      return false;
    return std::any_of(members.begin(), members.end(), [&](const RefMember& m) {
      return std::all_of(ips.begin(), ips.end(), [&](const IP& ip) { return m.Match(ip); });
    });
  }
  FilteredIPs Filter(const std::vector<IP>& ips) const {
    FilteredIPs out;
    for (const IP& ip : ips) {
      // An entry of invalid length lands in neither list, so the two sizes can add up to less than
      // the input.
      if (Valid(ip)) (Match(ip) ? out.matched : out.unmatched).push_back(ip);
    }
    return out;
  }
};

// Lets two results be compared without regard to order. Duplicates survive the sort, so a lost or
// extra copy still shows up.
std::vector<IP> Sorted(std::vector<IP> v) {
  std::sort(v.begin(), v.end(), IPLess);
  return v;
}

constexpr int kGeoLists = 6;

// A random rule list over literal CIDRs and geo lists, with its reference.
class ListGen {
 public:
  // The engine is held by reference: it must outlive the generator, and the caller's draws
  // interleave with the ones made here.
  explicit ListGen(std::mt19937_64& rng) : rng_(rng), g4_(rng), g6_(rng) {}

  // Lists L0..L5 of geoip.dat, each a random mix of both families.
  std::string GeoFile() {
    std::vector<std::pair<std::string, std::vector<CIDRValue>>> lists;
    for (int i = 0; i < kGeoLists; ++i) {
      std::vector<CIDRValue> cidrs;
      // Position i in geo_ belongs to code "L" + i, which is how Rules finds the prefixes again. A
      // second call would append, leaving Rules on the first set.
      geo_.emplace_back();
      for (const CIDR& c : RandomCIDRs()) {
        cidrs.push_back({c.ip(), c.prefix()});
        geo_.back().Add(c);
      }
      lists.push_back({"L" + std::to_string(i), cidrs});
    }
    return IPListFile(lists);
  }

  // Groups are indexed 0 plain literal, 1 negated literal, 2 plain geo, 3 negated geo. Each of the
  // 1 to 8 draws adds one geo rule or one literal rule per CIDR, and rules of the same kind pool
  // their prefixes in one group.
  std::pair<std::vector<IPRule>, Reference> Rules() {
    RefMember groups[4];
    std::vector<IPRule> rules;
    int n = 1 + static_cast<int>(rng_() % 8);
    for (int i = 0; i < n; ++i) {
      bool reverse = rng_() % 3 == 0;
      IPRule r;
      if (rng_() % 3 == 0) {
        int list = static_cast<int>(rng_() % kGeoLists);
        r.mutable_geoip()->set_file("geoip.dat");
        r.mutable_geoip()->set_code("L" + std::to_string(list));
        r.mutable_geoip()->set_reverse_match(reverse);
        RefMember& g = groups[reverse ? 3 : 2];
        // The same list may be drawn twice; the repeated prefixes don't change what the group
        // contains.
        g.v4.insert(g.v4.end(), geo_[list].v4.begin(), geo_[list].v4.end());
        g.v6.insert(g.v6.end(), geo_[list].v6.begin(), geo_[list].v6.end());
        rules.push_back(r);
        continue;
      }
      for (const CIDR& c : RandomCIDRs()) {
        IPRule lit;
        *lit.mutable_custom()->mutable_cidr() = c;
        lit.mutable_custom()->set_reverse_match(reverse);
        groups[reverse ? 1 : 0].Add(c);
        rules.push_back(lit);
      }
    }
    // The reference is grouped by kind, so the order of the rules must not affect any answer.
    std::shuffle(rules.begin(), rules.end(), rng_);
    Reference ref;
    for (int g = 0; g < 4; ++g) {
      // Only kinds that occur in the rules become members. An empty extra member would never
      // match, but it would distort the member count and the choice made in Boundary.
      bool used = std::any_of(rules.begin(), rules.end(), [&](const IPRule& r) {
        int kind = r.has_custom() ? (r.custom().reverse_match() ? 1 : 0)
                                  : (r.geoip().reverse_match() ? 3 : 2);
        return kind == g;
      });
      if (!used) continue;
      // Odd indexes are the negated kinds.
      groups[g].reverse = g % 2 == 1;
      ref.members.push_back(groups[g]);
    }
    return {rules, ref};
  }

  // A DNS-answer-like list: neighbours in one /24 or /64, copies, mapped
  // forms and invalid entries among boundary and random addresses.
  std::vector<IP> Query(const Reference& ref) {
    std::vector<IP> out;
    // Zero is a possible length, so empty queries are covered too.
    std::size_t n = rng_() % 24;
    while (out.size() < n) {
      auto k = rng_() % 100;
      // The first two branches need an earlier entry. While the list is empty, every k below 40
      // falls through to the invalid lengths, so those are more frequent as a first entry.
      if (!out.empty() && k < 15) {
        out.push_back(out[rng_() % out.size()]);
      } else if (!out.empty() && k < 35) {
        IP near = out.back();
        // Redrawing the last byte keeps the neighbour in the same /24 or /64. Other lengths are
        // copied as they are, since back() on an empty address would be undefined.
        if (near.size() == 4 || near.size() == 16) near.back() = static_cast<std::uint8_t>(rng_());
        out.push_back(near);
      } else if (k < 40) {
        // Lengths next to 4 and 16, plus zero; each byte has the value 1.
        out.push_back(IP(std::vector<std::size_t>{0, 3, 5, 15, 17}[rng_() % 5], 1));
      } else if (k < 70) {
        out.push_back(Boundary(ref));
      } else if (k < 85) {
        std::uint32_t a = g4_.Address();
        out.push_back(rng_() % 4 == 0 ? MappedBytesOf(a) : BytesOf(a));
      } else {
        out.push_back(BytesOf(g6_.Address()));
      }
    }
    return out;
  }

 private:
  // IPv6 is always drawn when no IPv4 prefix came out, so both families are never skipped
  // together. About a quarter of the calls ask for IPv4 only, a quarter for IPv6 only and half for
  // both.
  std::vector<CIDR> RandomCIDRs() {
    std::vector<CIDR> out;
    bool grouped = rng_() % 2 == 0;
    if (rng_() % 4 != 0) {
      for (const auto& r : g4_.Rules(1 + rng_() % 12, grouped)) out.push_back(ToCIDR(r));
    }
    if (out.empty() || rng_() % 3 != 0) {
      for (const auto& r : g6_.Rules(1 + rng_() % 12, grouped)) out.push_back(ToCIDR(r));
    }
    return out;
  }
  template <class T>
  T Edge(const RefPrefix<T>& p) {
    switch (rng_() % 4) {
      case 0:
        return static_cast<T>(Network(p.net, p.len) - 1);
      case 1:
        return Network(p.net, p.len);
      case 2:
        return LastOf(p.net, p.len);
      default:
        return static_cast<T>(LastOf(p.net, p.len) + 1);
    }
  }
  IP Boundary(const Reference& ref) {
    // Needs at least one member, as the modulo would otherwise divide by zero.
    const RefMember& m = ref.members[rng_() % ref.members.size()];
    if (!m.v4.empty() && (m.v6.empty() || rng_() % 2))
      return BytesOf(Edge(m.v4[rng_() % m.v4.size()]));
    // Reached only when the member has no prefixes of either family.
    if (m.v6.empty()) return BytesOf(g4_.Random());
    return BytesOf(Edge(m.v6[rng_() % m.v6.size()]));
  }

  std::mt19937_64& rng_;
  RuleGen<std::uint32_t> g4_;
  RuleGen<uint128> g6_;
  std::vector<RefMember> geo_;
};

// Changes the flags on both sides in step, in about half of the calls. Setting gives every member
// the same flag, while toggling keeps members apart: flags false, true become true, false.
void ApplyReverse(std::mt19937_64& rng, IPMatcher& m, Reference& ref) {
  switch (rng() % 4) {
    case 0: {
      bool v = rng() % 2;
      m.SetReverse(v);
      for (auto& x : ref.members) x.reverse = v;
      break;
    }
    case 1:
      m.ToggleReverse();
      for (auto& x : ref.members) x.reverse = !x.reverse;
      break;
    default:
      break;
  }
}

TEST(IPMatcherDifferential, RuleListsAgainstBruteForce) {
  testutil::LogCapture quiet(log::Warning);
  AssetDir dir;
  std::mt19937_64 rng(77031);
  ListGen gen(rng);
  // The file has to be in place before the first build, because the geo rules load their lists
  // from it.
  dir.Write("geoip.dat", gen.GeoFile());
  IPRegistry registry;
  std::size_t cases = 0, multi = 0;
  for (int round = 0; round < 400; ++round) {
    auto [rules, ref] = gen.Rules();
    auto built = registry.BuildIPMatcher(rules);
    // The message is evaluated only on failure, so err() is not touched after a good build.
    ASSERT_TRUE(built.ok()) << built.err()->Error();
    IPMatcher& m = **built;
    multi += ref.members.size() > 1;
    for (int q = 0; q < 40; ++q) {
      // Flags change at queries 0, 10, 20 and 30 and stay in force in between. The registry lives
      // through all rounds while ref is new in each, so a flag leaking into a shared geo set would
      // show up as a mismatch.
      if (q % 10 == 0) ApplyReverse(rng, m, ref);
      std::vector<IP> ips = gen.Query(ref);
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << " query " << q << " of " << ips.size());
      ASSERT_EQ(m.AnyMatch(ips), ref.AnyMatch(ips));
      ASSERT_EQ(m.Matches(ips), ref.Matches(ips));
      FilteredIPs got = m.FilterIPs(ips), want = ref.Filter(ips);
      ASSERT_EQ(Sorted(got.matched), Sorted(want.matched));
      ASSERT_EQ(Sorted(got.unmatched), Sorted(want.unmatched));
      for (const IP& ip : ips) ASSERT_EQ(m.Match(ip), ref.Match(ip));
      // Four list comparisons plus one per address. The 400 * 40 queries alone give 64000, above
      // the bound checked below.
      cases += 4 + ips.size();
    }
  }
  EXPECT_GT(cases, 50000u);
  EXPECT_GT(multi, 100u);
}

// Builds straight from the factory, without a registry. ASSERT macros work only in functions
// returning void, hence EXPECT here.
std::shared_ptr<IPMatcher> Build(IPSetFactory& f, const std::vector<std::string>& rules) {
  auto parsed = ParseIPRules(rules);
  EXPECT_TRUE(parsed.ok()) << parsed.err()->Error();
  auto m = buildOptimizedIPMatcher(f, *parsed);
  EXPECT_TRUE(m.ok()) << m.err()->Error();
  return *m;
}

IP V4(int a, int b, int c, int d) {
  return IP{std::uint8_t(a), std::uint8_t(b), std::uint8_t(c), std::uint8_t(d)};
}
// Takes a bare address, parses it as a CIDR and drops the prefix length.
IP V6(const std::string& text) {
  auto c = parseCIDR(text).value();
  return IP(c.ip().begin(), c.ip().end());
}

TEST(IPMatcherCases, EmptyAndInvalidEntries) {
  IPSetFactory f;
  // The first list gives a single matcher, the second adds a negated IPv6 group. The added group
  // has no IPv4 prefixes, so the same answers are due from both.
  for (auto rules :
       {std::vector<std::string>{"10.0.0.0/8"}, std::vector<std::string>{"10.0.0.0/8", "!::/1"}}) {
    auto m = Build(f, rules);
    EXPECT_FALSE(m->AnyMatch({}));
    EXPECT_FALSE(m->Matches({}));
    FilteredIPs empty = m->FilterIPs({});
    EXPECT_TRUE(empty.matched.empty() && empty.unmatched.empty());
    // Parentheses make five bytes of value 10; braces would make an address of two bytes.
    IP five(5, 10);
    EXPECT_FALSE(m->Match(five));
    // The bad entry is skipped by AnyMatch, fails Matches as a whole and is dropped by FilterIPs.
    std::vector<IP> with_bad = {five, V4(10, 0, 0, 1)};
    EXPECT_TRUE(m->AnyMatch(with_bad));
    EXPECT_FALSE(m->Matches(with_bad));
    FilteredIPs f2 = m->FilterIPs(with_bad);
    EXPECT_EQ(f2.matched, std::vector<IP>{V4(10, 0, 0, 1)});
    EXPECT_TRUE(f2.unmatched.empty());
    FilteredIPs one_bad = m->FilterIPs(std::vector<IP>{five});
    EXPECT_TRUE(one_bad.matched.empty() && one_bad.unmatched.empty());
  }
}

TEST(IPMatcherCases, MappedAddresses) {
  IPSetFactory f;
  auto m = Build(f, {"10.0.0.0/8"});
  IP mapped = MappedBytesOf(0x0A010203);
  EXPECT_TRUE(m->Match(mapped));
  EXPECT_EQ(KeyOf(mapped), KeyOf(V4(10, 1, 2, 3)));
  // A mapped range in a record stays IPv6 and never meets an IPv4 query.
  CIDR c;
  IP net = MappedBytesOf(0x0A000000);
  c.set_ip(std::string(net.begin(), net.end()));
  c.set_prefix(104);
  auto set = f.CreateFromCIDRs({&c});
  HeuristicIPMatcher h(*set, false);
  EXPECT_FALSE(h.Match(V4(10, 1, 2, 3)));
  // The mapped query is looked up as IPv4, and this set holds no IPv4 prefixes.
  EXPECT_FALSE(h.Match(mapped));
}

TEST(IPMatcherCases, FamilyWithoutPrefixesNeverMatches) {
  IPSetFactory f;
  auto m = Build(f, {"!192.168.0.0/16"});
  EXPECT_TRUE(m->Match(V4(10, 0, 0, 1)));
  EXPECT_FALSE(m->Match(V4(192, 168, 1, 1)));
  EXPECT_FALSE(m->Match(V6("2001:db8::1")));
  auto only6 = Build(f, {"2001:db8::/32"});
  EXPECT_FALSE(only6->Match(V4(1, 2, 3, 4)));
  only6->ToggleReverse();
  // Toggling doesn't turn the missing family into a match; only IPv6 addresses outside
  // 2001:db8::/32 start to match.
  EXPECT_FALSE(only6->Match(V4(1, 2, 3, 4)));
  EXPECT_TRUE(only6->Match(V6("2001:db9::1")));
}

TEST(IPMatcherCases, FilterKeepsDuplicates) {
  IPSetFactory f;
  auto m = Build(f, {"10.0.0.0/8"});
  FilteredIPs got =
      m->FilterIPs(std::vector<IP>{V4(10, 0, 0, 1), V4(10, 0, 0, 1), V4(192, 0, 2, 1)});
  EXPECT_EQ(got.matched, (std::vector<IP>{V4(10, 0, 0, 1), V4(10, 0, 0, 1)}));
  EXPECT_EQ(got.unmatched, (std::vector<IP>{V4(192, 0, 2, 1)}));
}

TEST(IPMatcherCases, GroupsInRuleOrderPlainNegatedGeoNegatedGeo) {
  AssetDir dir;
  dir.Write("geoip.dat", IPListFile({{"CN", {{Bytes({1, 0, 1, 0}), 24}}}}));
  IPSetFactory f;
  // The geo rule comes first in the input, yet the literal group must be member 0: the order of
  // members follows the kind, not the input.
  auto m = Build(f, {"!geoip:cn", "198.51.100.0/24"});
  auto* multi = dynamic_cast<HeuristicMultiIPMatcher*>(m.get());
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->Members().size(), 2u);
  EXPECT_TRUE(multi->Members()[0]->Set().ipv4.Contains(0xC6336401));  // 198.51.100.1
  EXPECT_TRUE(multi->Members()[1]->Set().ipv4.Contains(0x01000101));  // 1.0.1.1
  EXPECT_TRUE(m->Match(V4(198, 51, 100, 1)));
  EXPECT_TRUE(m->Match(V4(8, 8, 8, 8)));  // outside CN
  EXPECT_FALSE(m->Match(V4(1, 0, 1, 1)));

  // One rule of each kind gives four members.
  auto four = Build(f, {"geoip:cn", "!geoip:cn", "!10.0.0.0/8", "10.0.0.0/8"});
  ASSERT_EQ(dynamic_cast<HeuristicMultiIPMatcher*>(four.get())->Members().size(), 4u);
  // Two plain literals of different families share one group, so no multi matcher is made. The
  // temporary matcher lives until the end of this statement, long enough for the null check.
  EXPECT_TRUE(dynamic_cast<HeuristicIPMatcher*>(Build(f, {"10.0.0.0/8", "::1"}).get()) != nullptr);
}

TEST(IPMatcherCases, BuildErrors) {
  AssetDir dir;
  dir.Write("geoip.dat", IPListFile({{"CN", {{Bytes({1, 0, 1, 0}), 24}}}}));
  IPSetFactory f;
  auto empty = buildOptimizedIPMatcher(f, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.err()->Error(), "common/geodata: no valid ip matcher");
  IPRule missing;
  missing.mutable_geoip()->set_file("geoip.dat");
  missing.mutable_geoip()->set_code("XX");
  auto m = buildOptimizedIPMatcher(f, {missing});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.err()->Error(), "common/geodata: failed to load code XX from geoip.dat > EOF");
  // A rule with neither a custom nor a geoip part set.
  auto unknown = buildOptimizedIPMatcher(f, {IPRule()});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.err()->Error(), "common/geodata: unknown ip rule type");
}

}  // namespace
}  // namespace korrin::common::geodata
