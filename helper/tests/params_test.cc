/*
 * Pins down the KEY=value text that carries the connection parameters: which texts parse, which
 * are refused, and how canonical() writes them back. Most cases start from one good text and swap,
 * drop or add a line, so a refusal points at that line. The later tests cover the size limits and
 * the round trip, where parsing the canonical text must give equal parameters as long as no
 * interface index is set.
 */
#include "helper/params/params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tivane::helper {
namespace {

const std::string kID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// 43 characters, with _ and - among them. The refused rows add a 44th or put a + in front in place
// of the first.
const std::string kPBK = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-x";

// Gives the eight required lines, with one of them changed on request. The second argument is a
// whole line and not just a value: base("SID") leaves the SID line out, while base("SID", "SID=")
// keeps it with an empty value.
std::string base(std::string_view replaceKey = "", std::string_view with = "") {
  std::string lines[] = {"ADDRESS=203.0.113.7", "PORT=443", "ID=" + kID, "SNI=www.example.com",
                         "PBK=" + kPBK,         "SID=0a1b", "FP=chrome", "DNS=1.1.1.1,9.9.9.9"};
  std::string out;
  for (auto& l : lines) {
    // Matching at position 0 keeps ID from also hitting the SID line.
    if (!replaceKey.empty() && l.rfind(std::string(replaceKey) + "=", 0) == 0) {
      if (!with.empty()) out += std::string(with) + "\n";
      continue;
    }
    out += l + "\n";
  }
  return out;
}

TEST(ParamsTest, AcceptedTexts) {
  // The final newline, the order of the lines and the MODE and BLOCK lines are all optional. SID
  // may be empty, but its line has to be there, as the refused cases show.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"base", base()},
      {"no final newline", base().substr(0, base().size() - 1)},
      {"empty SID", base("SID", "SID=")},
      {"port 65535", base("PORT", "PORT=65535")},
      {"fingerprint 360", base("FP", "FP=360")},
      {"three resolvers", base("DNS", "DNS=1.1.1.1,8.8.8.8,9.9.9.9")},
      {"smart and ads", base() + "MODE=smart\nBLOCK=ads\n"},
      {"other order", "DNS=1.1.1.1\nFP=qq\nSID=\nPBK=" + kPBK + "\nSNI=a.bc\nID=" + kID +
                          "\nPORT=1\nADDRESS=0.0.0.0\n"},
  };
  for (const auto& c : cases) EXPECT_TRUE(parseParams(c.text).has_value()) << c.name;
}

TEST(ParamsTest, RefusedTexts) {
  // Rows that put an altered line first also take the original out of base, so the text is not
  // refused merely for a repeated key. Numbers have one spelling: 080 and +80 fail although both
  // could be read as 80. An SID needs an even count of lowercase hex digits, and 18 are too many.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blank line inside", "ADDRESS=203.0.113.7\n\n" + base("ADDRESS")},
      {"two final newlines", base() + "\n"},
      {"crlf", "ADDRESS=203.0.113.7\r\n" + base("ADDRESS")},
      {"port 0", base("PORT", "PORT=0")},
      {"port 65536", base("PORT", "PORT=65536")},
      {"port 080", base("PORT", "PORT=080")},
      {"port +80", base("PORT", "PORT=+80")},
      {"no SID line", base("SID")},
      {"odd SID", base("SID", "SID=abc")},
      {"upper SID", base("SID", "SID=AB")},
      {"18-digit SID", base("SID", "SID=0123456789abcdef01")},
      {"mode Smart", base() + "MODE=Smart\n"},
      {"mode with space", base() + "MODE= all\n"},
      {"block other", base() + "BLOCK=trackers\n"},
      {"four resolvers", base("DNS", "DNS=1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4")},
      {"trailing comma", base("DNS", "DNS=1.1.1.1,")},
      {"ipv6 resolver", base("DNS", "DNS=::1")},
      {"space after comma", base("DNS", "DNS=1.1.1.1, 9.9.9.9")},
      {"two ID lines", base() + "ID=" + kID + "\n"},
      {"upper ID", base("ID", "ID=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")},
      {"lower-case key", base("ADDRESS", "address=203.0.113.7")},
      {"space before =", base("ADDRESS", "ADDRESS =203.0.113.7")},
      {"leading zero address", base("ADDRESS", "ADDRESS=203.0.113.07")},
      {"mapped address", base("ADDRESS", "ADDRESS=::ffff:1.2.3.4")},
      {"five octets", base("ADDRESS", "ADDRESS=1.2.3.4.5")},
      {"capital fingerprint", base("FP", "FP=Chrome")},
      {"PBK 44", base("PBK", "PBK=" + kPBK + "a")},
      {"PBK plus", base("PBK", "PBK=+" + kPBK.substr(1))},
      {"quote in value", base("SNI", "SNI=a\".bc")},
      {"backslash in value", base() + "BLOCK=\\ads\n"},
      {"unknown key", base() + "HOST=x\n"},
      {"IFINDEX from the app", base() + "IFINDEX=3\n"},
      {"no = in line", base() + "MODE\n"},
      {"SNI without dot", base("SNI", "SNI=localhost")},
      {"SNI label dash end", base("SNI", "SNI=a-.example.com")},
      {"SNI numeric tld", base("SNI", "SNI=example.c0m")},
      {"SNI empty label", base("SNI", "SNI=a..com")},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseParams(c.text).has_value()) << c.name;
}

// A valid-looking server name of n bytes: labels of up to 63 letters.
std::string nameOf(std::size_t n) {
  std::string name;
  // Adds labels until 63 bytes or fewer remain for the last one. The 3 keeps room for a dot and
  // two letters: with 64 bytes left, the label gets 61, the dot one, and the last label two.
  // Without it the name could end in a dot or a single letter.
  while (n - name.size() > 63)
    name += std::string(std::min<std::size_t>(63, n - name.size() - 3), 'a') + ".";
  return name + std::string(n - name.size(), 'c');
}

TEST(ParamsTest, BoundsOfTheWireAndOfDNS) {
  ASSERT_EQ(nameOf(253).size(), 253u);
  // 253 bytes come out as three labels of 63 with their dots, 192 in all, and a last label of 61.
  // One byte more leaves the labels within their limit, so only the total length can be at fault.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"a name of 253 bytes", base("SNI", "SNI=" + nameOf(253)), true},
      {"a name of 254 bytes", base("SNI", "SNI=" + nameOf(254)), false},
      {"a label of 64", base("SNI", "SNI=" + std::string(64, 'a') + ".com"), false},
      // Labels of 63 that fill the text to 4096 bytes: a name DNS cannot carry.
      {"a text of 4096 bytes",
       base("SNI", "SNI=" + nameOf(kMaxParamsBytes - base("SNI").size() - 5)), false},
      {"4097 bytes", base() + "MODE=all\n" + std::string(kMaxParamsBytes, '#'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseParams(c.text).has_value(), c.ok) << c.name;
  // The 5 counts "SNI=" and the newline, so the name fills exactly what the other lines leave.
  // This shows that the row above sits at the text limit and not over it, which leaves the name as
  // the reason for its refusal.
  EXPECT_EQ(base("SNI", "SNI=" + nameOf(kMaxParamsBytes - base("SNI").size() - 5)).size(),
            kMaxParamsBytes);

  // Every field at its longest: the rewrite, with an index as large as
  // the engine takes, stays inside the bound and reads back the same.
  std::string longest =
      "ADDRESS=255.255.255.255\nPORT=65535\nID=" + kID + "\nSNI=" + nameOf(253) + "\nPBK=" + kPBK +
      "\nSID=0123456789abcdef\nFP=randomized\n" +
      "DNS=255.255.255.255,255.255.255.254,255.255.255.253\nMODE=smart\nBLOCK=ads\n";
  auto p = parseParams(longest);
  ASSERT_TRUE(p);
  // The text is already in canonical order and names MODE and BLOCK, so it must come back byte for
  // byte.
  EXPECT_EQ(p->canonical(), longest);
  p->IfIndex = 16777216;
  EXPECT_LT(p->canonical().size(), kMaxParamsBytes);
}

TEST(ParamsTest, CanonicalOrderDefaultsAndRoundTrip) {
  // The lines stand in reverse order, without MODE and without a final newline, so canonical() has
  // to sort, fill in and terminate them.
  std::string text = "BLOCK=ads\nDNS=9.9.9.9\nFP=ios\nSID=\nPBK=" + kPBK + "\nSNI=a.bc\nID=" + kID +
                     "\nPORT=8443\nADDRESS=10.0.0.1";
  auto p = parseParams(text);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Mode, "all");
  EXPECT_EQ(p->canonical(), "ADDRESS=10.0.0.1\nPORT=8443\nID=" + kID + "\nSNI=a.bc\nPBK=" + kPBK +
                                "\nSID=\nFP=ios\nDNS=9.9.9.9\nMODE=all\nBLOCK=ads\n");
  // A nonzero index is written as the last line; the 10 below is the length of "IFINDEX=7\n".
  p->IfIndex = 7;
  std::string withIndex = p->canonical();
  EXPECT_EQ(withIndex.substr(withIndex.size() - 10), "IFINDEX=7\n");
  // The app may not send IFINDEX; without it the rewrite parses back to itself.
  EXPECT_FALSE(parseParams(withIndex));
  // Zero stands for no index and writes no line, which lets the text parse again.
  p->IfIndex = 0;
  EXPECT_EQ(parseParams(p->canonical()), p);
}

TEST(ParamsTest, Ipv4CanonicalOnly) {
  for (auto ok : {"0.0.0.0", "255.255.255.255", "192.168.1.10"}) EXPECT_TRUE(ipv4(ok)) << ok;
  for (auto bad : {"", "1.2.3", "1.2.3.4.", "256.1.1.1", "01.2.3.4", "1.2.3.-4", " 1.2.3.4", "::ffff:1.2.3.4",
                   "1..2.3"})
    EXPECT_FALSE(ipv4(bad)) << bad;
}

}  // namespace
}  // namespace tivane::helper
