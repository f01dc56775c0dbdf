/*
 * Checks the IP set against slow but simple models. The differential tests draw seeded random
 * rules, build a set through IPSetFactory and compare its prefixes, its longest prefix length and
 * its membership answers with values worked out from the same rules. The shape tests pin merged
 * lengths, malformed records and the builder's limit on small inputs. The last test loads a list
 * from disk and expects the same prefixes back in the same order. The factory takes pointers to
 * records, so the callers keep those records alive until the set is built.
 */
#include "common/geodata/ip_set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "common/geodata/rule_parser.h"
#include "ip_test_util.h"
#include "testutil/log_capture.h"

namespace korrin::common::geodata {
namespace {

using namespace testing;  // NOLINT: the helpers of ip_test_util.h

// The minimal prefix cover by a different road than the set's: drop
// prefixes covered by a shorter one and join sibling pairs until nothing
// changes.
template <class T>
std::vector<std::pair<T, int>> ReferencePrefixes(const std::vector<RefPrefix<T>>& rules) {
  constexpr int bits = AddrBits<T>::value;
  std::set<std::pair<int, T>> s;  // (length, network)
  for (const auto& r : rules) s.insert({r.len, Network(r.net, r.len)});
  for (bool changed = true; changed;) {
    changed = false;
    // Walks a snapshot because the body erases from s and inserts into it. A prefix created here
    // is looked at in the next pass.
    std::vector<std::pair<int, T>> pass(s.begin(), s.end());
    for (auto [len, net] : pass) {
      if (!s.count({len, net})) continue;  // merged away earlier in this pass
      bool covered = false;
      for (int l = 0; l < len && !covered; ++l) covered = s.count({l, Network(net, l)}) > 0;
      T sibling = len == 0 ? net : static_cast<T>(net ^ (T{1} << (bits - len)));
      if (covered) {
        s.erase({len, net});
        changed = true;
      } else if (len > 0 && s.count({len, sibling})) {
        s.erase({len, sibling});
        s.erase({len, net});
        s.insert({len - 1, Network(net, len - 1)});
        changed = true;
      }
    }
  }
  std::vector<std::pair<T, int>> out;
  for (auto [len, net] : s) out.emplace_back(net, len);
  // s is ordered by length first, while the comparison with Prefixes() needs address order.
  std::sort(out.begin(), out.end());
  return out;
}

template <class T>
std::uint8_t ReferenceMax(const std::vector<std::pair<T, int>>& prefixes) {
  if (prefixes.empty()) return kNoPrefix;
  int m = 0;
  for (const auto& p : prefixes) m = std::max(m, p.second);
  // The list is not empty here, so a maximum of 0 can only come from the /0 prefix, which has its
  // own marker apart from kNoPrefix.
  return m == 0 ? kWholeSpace : static_cast<std::uint8_t>(m);
}

// One round. The generator is passed by reference and carries its state on, so repeating a failed
// round means replaying the earlier ones from the seed. A failed ASSERT leaves only this helper,
// and the calling test goes on with the next round.
template <class T>
void CheckAgainstReference(std::mt19937_64& rng, int round, std::size_t& queries) {
  RuleGen<T> gen(rng);
  auto rules = gen.Rules(gen.RuleCount());
  std::vector<CIDR> records;
  for (const auto& r : rules) records.push_back(ToCIDR(r));
  // The pointers are taken once records is complete. Taken in the loop above, they would dangle as
  // soon as push_back reallocated.
  std::vector<const CIDR*> ptrs;
  for (const auto& c : records) ptrs.push_back(&c);
  IPSetFactory factory;
  auto set = factory.CreateFromCIDRs(ptrs);
  ASSERT_TRUE(set.ok());
  const auto& fam = FamilyOf<T>(**set);
  auto prefixes = ReferencePrefixes(rules);
  ASSERT_EQ(fam.Prefixes(), prefixes) << "round " << round << ", " << rules.size() << " rules";
  ASSERT_EQ(MaxOf<T>(**set), ReferenceMax(prefixes));
  for (T a : gen.Queries(rules)) {
    ASSERT_EQ(fam.Contains(a), RefContains(rules, a)) << "round " << round << " address " << Hex(a);
    ++queries;
  }
}

TEST(IPSetDifferential, IPv4AgainstBruteForce) {
  std::mt19937_64 rng(20240901);
  std::size_t queries = 0;
  for (int round = 0; round < 300; ++round)
    CheckAgainstReference<std::uint32_t>(rng, round, queries);
  // Keeps the test from passing on too little work. The 64 random queries per round give only
  // 19200 over 300 rounds, so the rest must come from the four boundary addresses of each rule.
  EXPECT_GT(queries, 50000u);
}

TEST(IPSetDifferential, IPv6AgainstBruteForce) {
  std::mt19937_64 rng(20240902);
  std::size_t queries = 0;
  for (int round = 0; round < 300; ++round) CheckAgainstReference<uint128>(rng, round, queries);
  EXPECT_GT(queries, 50000u);
}

// Only the CIDR of each parsed rule is used, so a reverse mark or a list reference in the input
// would be lost. The pointers reach into parsed, which outlives the call to the factory.
std::shared_ptr<const IPSet> Build(const std::vector<std::string>& rules) {
  auto parsed = ParseIPRules(rules);
  EXPECT_TRUE(parsed.ok());
  std::vector<const CIDR*> ptrs;
  for (const auto& r : *parsed) ptrs.push_back(&r.custom().cidr());
  IPSetFactory f;
  return f.CreateFromCIDRs(ptrs).value();
}

TEST(IPSetShape, LongestPrefixIsTakenAfterMerging) {
  struct Case {
    std::vector<std::string> rules;
    std::uint8_t max4, max6;
  };
  const Case cases[] = {
      {{"10.0.0.0/25", "10.0.0.128/25"}, 24, kNoPrefix},
      {{"10.0.0.0/24", "10.0.0.7/32"}, 24, kNoPrefix},  // covered
      {{"0.0.0.0/1", "128.0.0.0/1"}, kWholeSpace, kNoPrefix},
      {{"0.0.0.0/0"}, kWholeSpace, kNoPrefix},
      {{"255.255.255.254/32", "255.255.255.255/32"}, 31, kNoPrefix},  // the top of the space
      {{"10.0.0.0/23", "10.0.2.0/24"}, 24, kNoPrefix},  // 10.0.0.0-10.0.2.255: /23 + /24
      {{"::/0"}, kNoPrefix, kWholeSpace},
      {{"2001:db8::/32", "::1"}, kNoPrefix, 128},
      {{"10.1.0.0/16", "2001:db8::/48"}, 16, 48},
  };
  for (const Case& c : cases) {
    auto set = Build(c.rules);
    EXPECT_EQ(set->max4, c.max4) << c.rules[0];
    EXPECT_EQ(set->max6, c.max6) << c.rules[0];
  }
}

// A bad record costs one log line and does not fail the call: of four records, two are dropped and
// two are kept.
TEST(IPSetShape, BadRecordsAreLoggedAndSkipped) {
  testutil::LogCapture logs;
  CIDR short_ip, long_prefix, mapped, good;
  short_ip.set_ip(std::string("\x01\x02\x03", 3));
  short_ip.set_prefix(8);
  // The byte count is passed because the address ends in a zero byte, where a plain C string would
  // stop.
  long_prefix.set_ip(std::string("\xC0\x00\x02\x00", 4));
  long_prefix.set_prefix(33);
  mapped.set_ip(std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x0A\0\0\0", 16));
  mapped.set_prefix(104);
  good.set_ip(std::string("\x0A\x00\x00\x00", 4));
  good.set_prefix(8);
  IPSetFactory f;
  auto set = f.CreateFromCIDRs({&short_ip, &long_prefix, &mapped, &good});
  ASSERT_TRUE(set.ok());
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Error] common/geodata: ignore invalid IP byte slice: [1 2 3]");
  EXPECT_EQ(
      lines[1],
      "[Error] common/geodata: ignore created invalid prefix from addr 192.0.2.0 and length 33");
  // The mapped record went into the IPv6 set as written.
  EXPECT_EQ((*set)->max4, 8);
  EXPECT_EQ((*set)->max6, 104);
  EXPECT_EQ((*set)->ipv6.RangeCount(), 1u);
}

TEST(IPSetShape, BuilderRefusesMoreThanItsLimit) {
  AddrSetBuilder<std::uint32_t> b(3);
  for (std::uint32_t i = 0; i < 4; ++i) b.Add(i << 8, 24);
  auto set = b.Build();
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.err()->Error(), "common/geodata: more than 3 prefixes (1 over)");
}

// A real list, already minimal: the set must hand back exactly its lines.
TEST(IPSetRealData, ChinaIPv4ListIsKeptAsWritten) {
  std::ifstream in(std::string(TIVANE_SOURCE_DIR) +
                   "/korrin-core/tests/common/geodata/testdata/cn-ipv4.txt");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // A file that cannot be opened yields no lines, and this count stops the test there.
  ASSERT_EQ(lines.size(), 5501u);
  auto set = Build(lines);
  auto prefixes = set->ipv4.Prefixes();
  ASSERT_EQ(prefixes.size(), lines.size());
  std::vector<RefPrefix<std::uint32_t>> rules;
  int longest = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto cidr = parseCIDR(lines[i]).value();
    RefPrefix<std::uint32_t> r{Load32(cidr.ip()), static_cast<int>(cidr.prefix())};
    rules.push_back(r);
    longest = std::max(longest, r.len);
    // Compared index by index, so the list must be sorted by address as well as minimal.
    ASSERT_EQ(prefixes[i], std::make_pair(r.net, r.len)) << lines[i];
  }
  EXPECT_EQ(set->max4, longest);
  std::mt19937_64 rng(5501);
  RuleGen<std::uint32_t> gen(rng);
  std::uint64_t hits = 0;
  for (std::uint32_t a : gen.Queries(rules)) {
    ASSERT_EQ(set->ipv4.Contains(a), RefContains(rules, a)) << Hex(a);
    hits += set->ipv4.Contains(a);
  }
  EXPECT_GT(hits, 0u);
}

}  // namespace
}  // namespace korrin::common::geodata
