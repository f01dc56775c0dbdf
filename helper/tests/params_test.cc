#include "helper/params/params.h"

#include <gtest/gtest.h>

#include <string>

namespace tivane::helper {
namespace {

const std::string kID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kPBK = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-x";

std::string base(std::string_view replaceKey = "", std::string_view with = "") {
  std::string lines[] = {"ADDRESS=203.0.113.7", "PORT=443", "ID=" + kID, "SNI=www.example.com",
                         "PBK=" + kPBK,         "SID=0a1b", "FP=chrome", "DNS=1.1.1.1,9.9.9.9"};
  std::string out;
  for (auto& l : lines) {
    if (!replaceKey.empty() && l.rfind(std::string(replaceKey) + "=", 0) == 0) {
      if (!with.empty()) out += std::string(with) + "\n";
      continue;
    }
    out += l + "\n";
  }
  return out;
}

TEST(ParamsTest, AcceptedTexts) {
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

TEST(ParamsTest, SizeBoundBeforeAnyLine) {
  // Pad the SNI with 63-char labels until the text is exactly 4096 bytes.
  std::string sni;
  std::string rest = base("SNI");
  std::size_t target = kMaxParamsBytes - rest.size() - std::string("SNI=\n").size();
  while (sni.size() + 64 + 3 <= target) sni += std::string(63, 'a') + ".";
  sni += std::string(target - sni.size(), 'b');
  ASSERT_LT(sni.size() - (sni.rfind('.') + 1), 63u);
  std::string exact = rest + "SNI=" + sni + "\n";
  ASSERT_EQ(exact.size(), kMaxParamsBytes);
  EXPECT_TRUE(parseParams(exact).has_value());
  // One more letter in the last label would still be a valid name.
  EXPECT_FALSE(parseParams(rest + "SNI=" + sni + "b\n").has_value());
}

TEST(ParamsTest, CanonicalOrderDefaultsAndRoundTrip) {
  std::string text = "BLOCK=ads\nDNS=9.9.9.9\nFP=ios\nSID=\nPBK=" + kPBK + "\nSNI=a.bc\nID=" + kID +
                     "\nPORT=8443\nADDRESS=10.0.0.1";
  auto p = parseParams(text);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Mode, "all");
  EXPECT_EQ(p->canonical(), "ADDRESS=10.0.0.1\nPORT=8443\nID=" + kID + "\nSNI=a.bc\nPBK=" + kPBK +
                                "\nSID=\nFP=ios\nDNS=9.9.9.9\nMODE=all\nBLOCK=ads\n");
  p->IfIndex = 7;
  std::string withIndex = p->canonical();
  EXPECT_EQ(withIndex.substr(withIndex.size() - 10), "IFINDEX=7\n");
  // The app may not send IFINDEX; without it the rewrite parses back to itself.
  EXPECT_FALSE(parseParams(withIndex));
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
