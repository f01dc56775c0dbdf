/*
 * Checks the translation of pf anchor text into an nftables table, and the normal form used to
 * compare a loaded table with what nft lists. The input comes from anchorRules, so wording changed
 * there without the translator following fails here. Translation is all or nothing: a ruleset
 * yields text, or an error with no text.
 */
#include "helper/system/nft_rules.h"

#include <gtest/gtest.h>

#include "helper/pf/anchor.h"

namespace tivane::helper {
namespace {

TEST(NftRulesTest, TheAnchorsOwnTextsBecomeOneTable) {
  // The interface turns up in the oifname and iifname matches, the two addresses as elements of
  // allow4, and 270 as the skuid. The text must open by declaring the table before deleting it,
  // because nft refuses to delete a table that does not exist; this way a first load and a reload
  // run the same commands.
  auto full = nftRuleset(anchorRules("utun3", {"203.0.113.7", "198.51.100.1"}, 270));
  ASSERT_EQ(full.error, "");
  // Replaced as a whole: the old table goes in the same transaction.
  EXPECT_EQ(full.text.rfind("table inet tivane\ndelete table inet tivane\ntable inet tivane {\n", 0), 0u);
  // These are searched for anywhere in the text, so their order is not checked here. Only the
  // forward chain below is compared whole.
  for (const char* rule : {"oifname \"lo\" accept", "iifname \"utun3\" accept", "meta l4proto { tcp, udp } meta skuid 270 accept",
                           "elements = { 203.0.113.7, 198.51.100.1 }", "ip daddr @allow4 accept",
                           "ct state established,related accept", "drop comment \"block drop quick all\""})
    EXPECT_NE(full.text.find(rule), std::string::npos) << rule;
  // Forwarded packets (containers, virtual machines) by the tunnel, between
  // local networks and to the allow table; everything else dropped.
  auto forward = full.text.substr(full.text.find("chain forward {"));
  // Order matters in this chain: the drops for ports 53 and 853 stand before the accept between
  // local networks, which would otherwise let those packets through. The slice ends at the first
  // brace followed by a newline; inline sets such as { 53, 853 } have a space there and do not cut
  // it short.
  EXPECT_EQ(forward.substr(0, forward.find("}\n")),
            "chain forward {\n    type filter hook forward priority filter; policy accept;\n"
            "    oifname \"utun3\" accept\n    iifname \"utun3\" accept\n"
            "    meta l4proto { tcp, udp } th dport { 53, 853 } ip daddr @local4 drop\n"
            "    meta l4proto { tcp, udp } th dport { 53, 853 } ip6 daddr @local6 drop\n"
            "    ip saddr @local4 ip daddr @allow4 accept\n"
            "    ip saddr @allow4 ip daddr @local4 ct state established,related accept\n"
            "    ip saddr @local4 ip daddr @local4 accept\n    ip6 saddr @local6 ip6 daddr @local6 "
            "accept\n"
            "    drop comment \"block drop quick all\"\n  ");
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
  // Edits the first match in a copy of the good text, so a refusal can be traced to that one
  // change. The searched text must occur in it, or replace throws for a position out of range.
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
    // Both halves matter: the error is set and no partial ruleset is left for a caller to load.
    EXPECT_NE(got.error, "") << r.name;
    EXPECT_EQ(got.text, "") << r.name;
  }
}

TEST(NftRulesTest, ATableAsLoadedAndAsNftListsIt) {
  // This text still begins with the nftFlush() commands, which a listing does not have. The normal
  // form must ignore them for the two to compare equal.
  auto loaded = nftRuleset(anchorRules("utun3", {"203.0.113.7", "198.51.100.1"}, 270)).text;
  // How nft 1.0.6 prints a table: tabs, blank lines, wrapped and sorted sets.
  std::string listed = loaded.substr(nftFlush().size());
  auto swap = [&](const std::string& from, const std::string& to) {
    listed.replace(listed.find(from), from.size(), to);
  };
  // The addresses change places as well as wrapping, so set elements must compare without regard
  // to order.
  swap("elements = { 203.0.113.7, 198.51.100.1 }",
       "elements = { 198.51.100.1,\n\t\t\t     203.0.113.7 }");
  swap("  }\n  set local6", "\t}\n\n\tset local6");
  EXPECT_EQ(nftTableListing(listed), nftTableListing(loaded));
  // A bare accept ahead of the other rules would end evaluation before the drop, so one added rule
  // must make the tables differ.
  std::string inserted = listed;
  inserted.insert(inserted.find("oifname \"lo\" accept"), "accept\n    ");
  EXPECT_NE(nftTableListing(inserted), nftTableListing(loaded));
  // A table without its forward chain must not pass for the whole one.
  EXPECT_NE(nftTableListing(loaded.substr(0, loaded.find("  chain forward"))),
            nftTableListing(loaded));
}

}  // namespace
}  // namespace tivane::helper
