/*
 * Feeds ParseParams texts of KEY=value lines and compares the fields it returns, or its refusal,
 * with what the text should give. valid() supplies a text that is accepted, and with() swaps or
 * drops one line of it, so a refused row built this way differs from accepted input in one place
 * and the cause is plain. The tests go from the fields and defaults, through a table of edge
 * cases, to the limits on name length and text size. They share no state and can run in any order.
 */
#include "engine/params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tivane::engine {
namespace {

// The helper's canonical text, one line per key in its order.
std::string valid(std::string extra = "") {
  // The text ends with a line feed, so extra starts on a line of its own. Extra must bring its own
  // final line feed if more is to follow.
  return "ADDRESS=203.0.113.7\n"
         "PORT=443\n"
         "ID=0123abcd-4567-89ab-cdef-0123456789ab\n"
         "SNI=www.example.com\n"
         "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\n"
         "SID=a1b2\n"
         "FP=chrome\n"
         "DNS=198.51.100.1,198.51.100.2\n"
         "MODE=smart\n" +
         extra;
}

// Replaces the line of key (key=...) with line, or drops it when line is empty.
std::string with(const std::string& key, const std::string& line) {
  // The key must be in the text: otherwise at is npos and replace throws std::out_of_range. The
  // search takes the first hit, which matters for "ID=", also found inside "SID=". It works
  // because the ID line stands before the SID line in valid().
  std::string t = valid();
  auto at = t.find(key + "=");
  auto end = t.find('\n', at);
  // The + 1 takes the line feed along, so dropping a line leaves no blank one behind. A line that
  // already ends in a line feed gets a second: "PORT=443\n" becomes "PORT=443\n\n", which is how
  // the blank-line row is made.
  t.replace(at, end - at + 1, line.empty() ? "" : line + "\n");
  return t;
}

TEST(ParseParams, HelperTextGivesEveryField) {
  auto p = ParseParams(valid("BLOCK=ads\nIFINDEX=7\n"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Address, "203.0.113.7");
  EXPECT_EQ(p->Port, 443);
  EXPECT_EQ(p->ID, "0123abcd-4567-89ab-cdef-0123456789ab");
  EXPECT_EQ(p->SNI, "www.example.com");
  EXPECT_EQ(p->PBK, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");
  EXPECT_EQ(p->SID, "a1b2");
  EXPECT_EQ(p->FP, "chrome");
  EXPECT_EQ(p->DNS, (std::vector<std::string>{"198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(p->Mode, "smart");
  EXPECT_TRUE(p->BlockAds);
  EXPECT_EQ(p->IfIndex, 7);
  // Parsing IFINDEX=7 does not fill in the interface's name; that field stays empty here.
  EXPECT_EQ(p->Interface, "");
}

TEST(ParseParams, DefaultsWhenOptionalKeysAbsent) {
  // valid() has neither BLOCK nor IFINDEX, so dropping MODE leaves all three optional keys out at
  // once.
  auto p = ParseParams(with("MODE", ""));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Mode, "all");
  EXPECT_FALSE(p->BlockAds);
  // Zero can stand for "not given" because the text IFINDEX=0 is itself refused in the table
  // below.
  EXPECT_EQ(p->IfIndex, 0);
}

TEST(ParseParams, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Limits come in pairs where possible: 65535 passes and 65536 fails, 16777216 passes and
  // 16777217 fails. Other rows keep all but one property right. The SID of 18 digits is even in
  // length and fails only for being over 16, and the PBK values with + or / keep the accepted
  // length of 43, so only the character can be at fault.
  const Case cases[] = {
      {"empty text", "", false},
      {"blank line inside", with("PORT", "PORT=443\n"), false},
      {"two line feeds at the end", valid() + "\n", false},
      {"no final line feed", valid().substr(0, valid().size() - 1), true},
      {"carriage return kept at the end", valid().substr(0, valid().size() - 1) + "\r\n", false},
      {"space after = in MODE", with("MODE", "MODE= smart"), false},
      {"space before = in ADDRESS", with("ADDRESS", "ADDRESS =203.0.113.7"), false},
      {"lower-case key", with("PORT", "port=443"), false},
      {"line without =", with("MODE", "MODE"), false},
      {"repeated key, same value", valid("MODE=smart\n"), false},
      {"unknown key", valid("COLOR=blue\n"), false},
      {"PORT 0", with("PORT", "PORT=0"), false},
      {"PORT 65536", with("PORT", "PORT=65536"), false},
      {"PORT 080", with("PORT", "PORT=080"), false},
      {"PORT +80", with("PORT", "PORT=+80"), false},
      {"PORT -1", with("PORT", "PORT=-1"), false},
      {"PORT 65535", with("PORT", "PORT=65535"), true},
      {"IFINDEX 16777216", valid("IFINDEX=16777216\n"), true},
      {"IFINDEX 16777217", valid("IFINDEX=16777217\n"), false},
      {"IFINDEX 0", valid("IFINDEX=0\n"), false},
      {"IFINDEX 01", valid("IFINDEX=01\n"), false},
      {"empty SID", with("SID", "SID="), true},
      {"SID of odd length", with("SID", "SID=a1b"), false},
      {"SID upper case", with("SID", "SID=A1B2"), false},
      {"SID of 18 digits", with("SID", "SID=0123456789abcdef01"), false},
      {"SID of 16 digits", with("SID", "SID=0123456789abcdef"), true},
      {"no SID line", with("SID", ""), false},
      {"DNS of four", with("DNS", "DNS=1.1.1.1,1.0.0.1,8.8.8.8,8.8.4.4"), false},
      {"DNS of three", with("DNS", "DNS=1.1.1.1,1.0.0.1,8.8.8.8"), true},
      {"DNS with two commas", with("DNS", "DNS=1.1.1.1,,1.0.0.1"), false},
      {"DNS with trailing comma", with("DNS", "DNS=1.1.1.1,"), false},
      {"DNS with space after comma", with("DNS", "DNS=1.1.1.1, 1.0.0.1"), false},
      {"DNS empty", with("DNS", "DNS="), false},
      {"ID upper case", with("ID", "ID=0123ABCD-4567-89ab-cdef-0123456789ab"), false},
      {"FP capitalised", with("FP", "FP=Chrome"), false},
      {"FP 360", with("FP", "FP=360"), true},
      {"FP randomized", with("FP", "FP=randomized"), true},
      {"FP unknown", with("FP", "FP=opera"), false},
      {"keys in another order", "MODE=all\nFP=qq\nSID=\nPBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ\n"
                                "SNI=a.example.org\nID=0123abcd-4567-89ab-cdef-0123456789ab\nDNS=9.9.9.9\n"
                                "PORT=8443\nADDRESS=192.0.2.1\n",
       true},
      {"double quote in SNI", with("SNI", "SNI=www.exa\"mple.com"), false},
      {"backslash in MODE", with("MODE", "MODE=all\\"), false},
      {"carriage return in PORT", with("PORT", "PORT=443\r"), false},
      {"PBK of 44", with("PBK", "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR"), false},
      {"PBK with +", with("PBK", "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP+"), false},
      {"PBK with /", with("PBK", "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP/"), false},
      {"PBK with - and _", with("PBK", "PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO-_"), true},
      {"ADDRESS leading zero", with("ADDRESS", "ADDRESS=203.0.113.07"), false},
      {"ADDRESS 256", with("ADDRESS", "ADDRESS=203.0.113.256"), false},
      {"ADDRESS three parts", with("ADDRESS", "ADDRESS=203.0.113"), false},
      {"ADDRESS IPv6", with("ADDRESS", "ADDRESS=2001:db8::1"), false},
      {"ADDRESS mapped", with("ADDRESS", "ADDRESS=::ffff:203.0.113.7"), false},
      {"ADDRESS trailing dot", with("ADDRESS", "ADDRESS=203.0.113.7."), false},
      {"SNI single label", with("SNI", "SNI=localhost"), false},
      {"SNI numeric TLD", with("SNI", "SNI=example.123"), false},
      {"SNI label starting with -", with("SNI", "SNI=-a.example.com"), false},
      {"MODE capitalised", with("MODE", "MODE=Smart"), false},
      {"BLOCK other than ads", valid("BLOCK=trackers\n"), false},
      {"BLOCK=ads", valid("BLOCK=ads\n"), true},
      {"missing ADDRESS", with("ADDRESS", ""), false},
      {"missing FP", with("FP", ""), false},
      {"= inside the value", with("MODE", "MODE=all=x"), false},
  };
  for (const auto& c : cases) {
    auto p = ParseParams(c.text);
    EXPECT_EQ(p.ok(), c.ok) << c.name;
    if (!p.ok()) {
      // Every refusal has the same text, so a failing row does not tell which rule refused it. The
      // row's name in the output is the only guide.
      EXPECT_EQ(p.err()->Error(), "unsafe connection settings refused") << c.name;
      EXPECT_TRUE(korrin::Is(p.err(), ErrUnsafeSettings())) << c.name;
    }
  }
}

TEST(ParseParams, SizeLimitAndNameBound) {
  // A server name is at most 253 bytes in labels of at most 63; a text of
  // 4096 bytes made of such labels is refused for its name, one of 4097
  // before any line is read.
  auto name = [](std::size_t n) {
    // Builds a name of exactly n bytes from labels of at most 63. Taking at most the remainder
    // less 3, plus the dot, leaves at least 2 bytes for the last label. For n = 64 the first label
    // is 61 bytes, the dot makes 62, and "cc" completes it. For 253 there are three labels of 63
    // with their dots, 192 bytes, and a tail of 61.
    std::string out;
    while (n - out.size() > 63)
      out += std::string(std::min<std::size_t>(63, n - out.size() - 3), 'a') + ".";
    return out + std::string(n - out.size(), 'c');
  };
  EXPECT_TRUE(ParseParams(with("SNI", "SNI=" + name(253))).ok());
  // With 254 the tail is 62 bytes, still within a label's limit, so only the total length is over.
  EXPECT_FALSE(ParseParams(with("SNI", "SNI=" + name(254))).ok());
  // The text with an empty SNI value gives the size of everything else; the name fills the rest up
  // to the limit exactly.
  std::string big = with("SNI", "SNI=" + name(kMaxParamsBytes - with("SNI", "SNI=").size()));
  ASSERT_EQ(big.size(), kMaxParamsBytes);
  EXPECT_FALSE(ParseParams(big).ok());
  EXPECT_FALSE(ParseParams(valid("BLOCK=ads\n") + std::string(kMaxParamsBytes, '#')).ok());
}

}  // namespace
}  // namespace tivane::engine
