#include "helper/system/nft_rules.h"

#include <gtest/gtest.h>

#include "helper/pf/anchor.h"

namespace tivane::helper {
namespace {

TEST(NftRulesTest, TheAnchorsOwnTextsBecomeOneTable) {
  auto full = nftRuleset(anchorRules("utun3", {"203.0.113.7", "198.51.100.1"}, 270));
  ASSERT_EQ(full.error, "");
  // Replaced as a whole: the old table goes in the same transaction.
  EXPECT_EQ(full.text.rfind("table inet tivane\ndelete table inet tivane\ntable inet tivane {\n", 0), 0u);
  for (const char* rule : {"oifname \"lo\" accept", "iifname \"utun3\" accept", "meta l4proto { tcp, udp } meta skuid 270 accept",
                           "elements = { 203.0.113.7, 198.51.100.1 }", "ip daddr @allow4 accept",
                           "ct state established,related accept", "drop comment \"block drop quick all\""})
    EXPECT_NE(full.text.find(rule), std::string::npos) << rule;
  // The hold alone: no tunnel, no allow table.
  auto hold = nftRuleset(anchorRules("", {}, 270));
  ASSERT_EQ(hold.error, "");
  EXPECT_EQ(hold.text.find("utun"), std::string::npos);
  EXPECT_EQ(hold.text.find("@allow4 accept"), std::string::npos);
}

TEST(NftRulesTest, AnythingElseRefusesTheWholeRuleset) {
  const std::string good = anchorRules("utun3", {"203.0.113.7"}, 270);
  struct Row {
    const char* name;
    std::string text;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  Row rows[] = {
      {"an interface that is not a utun", replaced("on utun3", "on eth0")},
      {"a quote in the interface name", replaced("on utun3", "on utun3\"")},
      {"a private address in the allow table", replaced("{ 203.0.113.7 }", "{ 10.1.2.3 }")},
      {"a prefix in the allow table", replaced("{ 203.0.113.7 }", "{ 203.0.113.0/24 }")},
      {"a word in the local table", replaced("10.0.0.0/8", "flush")},
      {"a user that is not a number", replaced("user 270", "user root")},
      {"a rule of another shape", good + "pass all\n"},
      {"a newline inside a statement", replaced("keep state\n", "keep state ;\n")},
      {"no hold at the end", replaced("block drop quick all\n", "")},
      {"empty", ""},
  };
  for (const auto& r : rows) {
    auto got = nftRuleset(r.text);
    EXPECT_NE(got.error, "") << r.name;
    EXPECT_EQ(got.text, "") << r.name;
  }
}

}  // namespace
}  // namespace tivane::helper
