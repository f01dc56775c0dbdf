/*
 * Compares the shared private address matcher with a table of addresses and expected verdicts,
 * first one address at a time and then through the bulk filter. The addresses are kept as hex text
 * and turned into raw bytes before matching. A second test pins the number of rule strings and
 * three of their positions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/geodata/ip_registry.h"
#include "common/net/address.h"
#include "ip_test_util.h"

namespace korrin::common::geodata {
namespace {

struct Row {
  const char* hex;
  bool is_private;
};

// Python's verdicts, from gen_private_table.py.
const Row kRows[] = {
#include "private_table.inc"
};

// Takes two digits per byte, so "0a000001" gives 10, 0, 0, 1. An odd last digit is ignored.
IP FromHex(const std::string& h) {
  IP out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(IPPrivateRanges, AgreeWithPythonsIpaddress) {
  auto m = GetPrivateIPMatcher();
  ASSERT_EQ(m, GetPrivateIPMatcher()) << "built once and shared";
  std::vector<IP> all, want_matched;
  for (const Row& r : kRows) {
    IP ip = FromHex(r.hex);
    EXPECT_EQ(m->Match(ip), r.is_private) << net::IPAddress(ip).String() << " (" << r.hex << ")";
    all.push_back(ip);
    if (r.is_private) want_matched.push_back(ip);
  }
  ASSERT_GT(all.size(), 3000u);
  FilteredIPs f = m->FilterIPs(all);
  // Both sides are sorted so that only the contents count, whatever order FilterIPs returns.
  std::sort(f.matched.begin(), f.matched.end(), testing::IPLess);
  std::sort(want_matched.begin(), want_matched.end(), testing::IPLess);
  EXPECT_EQ(f.matched, want_matched);
  EXPECT_EQ(f.matched.size() + f.unmatched.size(), all.size());
}

TEST(IPPrivateRanges, RuleStringsInOrder) {
  const auto& rules = PrivateIPRules();
  ASSERT_EQ(rules.size(), 44u);
  EXPECT_EQ(rules.front(), "0.0.0.0/8");
  EXPECT_EQ(rules[22], "224.0.0.0/4");
  EXPECT_EQ(rules.back(), "ff00::/8");
}

}  // namespace
}  // namespace korrin::common::geodata
