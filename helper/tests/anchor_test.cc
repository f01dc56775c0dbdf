/*
 * Pins the string functions around the pf anchor: the rule text, the filter for addresses that may
 * be let through, and the readers of pf's own output. No firewall is touched; each test passes
 * text in and compares what comes back. The rule text is compared whole, because pf stops at the
 * first matching quick rule, so the order of the lines is part of their meaning.
 */
#include "helper/pf/anchor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tivane::helper {
namespace {

TEST(AnchorTest, RulesWithAndWithoutTunnelAndAllowList) {
  std::string bare = anchorRules("", {}, 501);
  // The full text below has twelve lines; without a tunnel and an allow list the utun4 pass, the
  // tivane-allow table and the pass to it fall away, which leaves nine.
  EXPECT_EQ(std::count(bare.begin(), bare.end(), '\n'), 9);
  std::string full = anchorRules("utun4", {"203.0.113.7", "198.51.100.2"}, 501);
  EXPECT_EQ(full,
            "table <tivane-local> const { 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 100.64.0.0/10 "
            "224.0.0.0/4 255.255.255.255 fe80::/10 fc00::/7 ff00::/8 }\n"
            "table <tivane-allow> const { 203.0.113.7 198.51.100.2 }\n"
            "pass quick on lo0 all no state\n"
            "pass quick on utun4 all no state\n"
            "block drop out quick proto { tcp udp } to <tivane-local> port { 53 853 }\n"
            "pass out quick proto { tcp udp } all user 501 keep state\n"
            "pass out quick to <tivane-allow> keep state\n"
            "pass out quick to <tivane-local> no state\n"
            "pass in quick from <tivane-local> no state\n"
            "pass out quick inet proto udp from any port 68 to any port 67 no state\n"
            "pass in quick inet proto udp from any port 67 to any port 68 no state\n"
            "block drop quick all\n");
  // The bare text is the full one without the tunnel and allow lines.
  std::string stripped;
  for (auto line : trimmedLines(full)) {
    if (line.empty() || line.find("utun4") != std::string_view::npos || line.find("tivane-allow") != std::string_view::npos)
      continue;
    stripped += std::string(line) + "\n";
  }
  EXPECT_EQ(stripped, bare);
}

TEST(AnchorTest, PublicIPv4) {
  for (auto ok : {"203.0.113.7", "8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "223.255.255.254"})
    EXPECT_TRUE(publicIPv4(ok)) << ok;
  for (auto bad : {"100.64.0.1", "100.127.255.255", "0.1.2.3", "240.0.0.1", "255.255.255.255", "127.0.0.1",
                   "169.254.1.1", "224.0.0.251", "10.1.2.3", "172.16.5.5", "192.168.0.1", "2001:db8::1",
                   "8.8.08.8", "example.com", ""})
    EXPECT_FALSE(publicIPv4(bad)) << bad;
}

TEST(AnchorTest, AllowListKeepsFirstDistinctPublic) {
  std::vector<std::string> list = {"8.8.8.8", "8.8.8.8", "10.0.0.1"};
  for (int i = 1; i <= 20; ++i) list.push_back("9.9.9." + std::to_string(i));
  auto kept = allowListN(list, 16);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front(), "8.8.8.8");
  EXPECT_EQ(kept[1], "9.9.9.1");
  EXPECT_EQ(kept.back(), "9.9.9.15");
}

TEST(AnchorTest, OutputReaders) {
  // The accepted token is the largest unsigned 64-bit number; the refused one below has one digit
  // more.
  EXPECT_EQ(parsePFToken("No ALTQ support in kernel\n  Token : 18446744073709551615  \npf enabled\n"),
            "18446744073709551615");
  EXPECT_FALSE(parsePFToken("Token : 184467440737095516150\n"));
  EXPECT_FALSE(parsePFToken("pf enabled\n"));
  EXPECT_TRUE(validToken("1"));
  EXPECT_FALSE(validToken("1 2"));
  EXPECT_FALSE(validToken(""));
  EXPECT_TRUE(pfDisabled("Status: Disabled for 0 days\n"));
  EXPECT_FALSE(pfDisabled("Status: Enabled for 0 days\n"));
  EXPECT_TRUE(hasAppleAnchor("scrub-anchor \"com.apple/*\" all fragment reassemble\n  anchor \"com.apple/*\"\n"));
  EXPECT_TRUE(hasAppleAnchor("anchor \"com.apple/*\" all\n"));
  EXPECT_FALSE(hasAppleAnchor("anchor \"other/*\"\n"));
  EXPECT_FALSE(hasAppleAnchor("anchor \"com.apple\"\n"));
  EXPECT_FALSE(hasAppleAnchor("anchor \"com.apple/*\"x\n"));
}

}  // namespace
}  // namespace tivane::helper
