/*
 * Pins down how text and raw bytes become an Address and how an Address is turned back into text,
 * bytes or an IPOrDomain message. Parsing gives an IP where the text is one and a domain
 * otherwise, whereas building from bytes of a wrong length logs and gives an absent address. IPv6
 * text is checked against a hand-written table and then against inet_ntop on random input. The
 * death tests at the end show which calls need the kind of address checked first.
 */
#include "common/net/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/common/net/log_capture.h"

namespace korrin::common::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the words high byte first, as they stand in an address: 0x2001 becomes 0x20, 0x01. Eight
// words are needed for the 16 bytes of an IPv6 address.
Bytes V6(std::initializer_list<std::uint16_t> words) {
  Bytes b;
  for (auto w : words) {
    b.push_back(static_cast<std::uint8_t>(w >> 8));
    b.push_back(static_cast<std::uint8_t>(w));
  }
  return b;
}

TEST(ParseAddress, EdgeCases) {
  struct Case {
    // A std::string and not a char pointer, because one row has a NUL as its eighth byte, which
    // must survive and keeps the text from being read as an IP.
    std::string in;
    AddressFamily family;
    std::string string;  // String()
  };
  const Case cases[] = {
      {"[::1]", AddressFamilyIPv6, "[::1]"},
      {"::ffff:192.0.2.1", AddressFamilyIPv4, "192.0.2.1"},
      {" 10.0.0.1 ", AddressFamilyIPv4, "10.0.0.1"},
      {"\t10.0.0.1\n", AddressFamilyIPv4, "10.0.0.1"},
      {"\u00a010.0.0.1\u3000", AddressFamilyIPv4, "10.0.0.1"},  // Unicode spaces trim too
      {"[example.com]", AddressFamilyDomain, "example.com"},
      {" example.com", AddressFamilyDomain, "example.com"},
      // Starts and ends with a letter or digit: left alone, inner spaces kept.
      {"a b", AddressFamilyDomain, "a b"},
      {"ExAmple.COM", AddressFamilyDomain, "ExAmple.COM"},  // no case folding
      {"fe80::1%en0", AddressFamilyDomain, "fe80::1%en0"},  // zones are not IP literals
      {"", AddressFamilyDomain, ""},
      {"[]", AddressFamilyDomain, ""},
      {"[", AddressFamilyDomain, "["},
      {" ", AddressFamilyDomain, ""},
      {"1.2.3.4 x", AddressFamilyDomain, "1.2.3.4 x"},
      {std::string("1.2.3.4\0", 8), AddressFamilyDomain, std::string("1.2.3.4\0", 8)},
      {"0.0.0.0", AddressFamilyIPv4, "0.0.0.0"},
      {"::", AddressFamilyIPv6, "[::]"},
      {"2001:DB8::1", AddressFamilyIPv6, "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    Address a = ParseAddress(c.in);
    ASSERT_FALSE(a.IsNone()) << c.in;
    EXPECT_EQ(a.Family(), c.family) << c.in;
    EXPECT_EQ(a.String(), c.string) << c.in;
    // Domain() stops the process on an IP address, so it is called just for the domain rows.
    if (c.family.IsDomain()) {
      EXPECT_EQ(a.Domain(), c.string) << c.in;
    }
  }
}

TEST(IPAddress, LengthsAndMappedForm) {
  EXPECT_EQ(IPAddress(Bytes{192, 0, 2, 1}).String(), "192.0.2.1");
  // Ten zero bytes and then ff ff mark an IPv4-mapped address. It is reduced to its last four
  // bytes, so it equals the address built from those four directly.
  Address mapped = IPAddress(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1});
  EXPECT_EQ(mapped.Family(), AddressFamilyIPv4);
  EXPECT_EQ(mapped.IP(), (Bytes{192, 0, 2, 1}));
  EXPECT_EQ(mapped, IPAddress(Bytes{192, 0, 2, 1}));
  // All zero is the IPv6 unspecified address, not 0.0.0.0.
  Address zero = IPAddress(Bytes(16, 0));
  EXPECT_EQ(zero, UnspecifiedIPv6());
  EXPECT_NE(zero, UnspecifiedIPv4());
  EXPECT_EQ(zero.Family(), AddressFamilyIPv6);
  // ::ffff:0:0/96 with one byte off is not mapped.
  Bytes near = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 192, 0, 2, 1};
  EXPECT_EQ(IPAddress(near).Family(), AddressFamilyIPv6);
}

TEST(IPAddress, WrongLengthLogsAndGivesNone) {
  // The lengths are 5, 0, 15 and 17: the empty input and both neighbours of 16 are refused like
  // the rest.
  for (const Bytes& b : {Bytes{1, 2, 3, 4, 5}, Bytes{}, Bytes(15, 1), Bytes(17, 1)}) {
    // Created anew for each input, so that exactly one entry is expected every time.
    testing::LogCapture capture;
    Address a = IPAddress(b);
    EXPECT_TRUE(a.IsNone());
    auto entries = capture.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].severity, log::Error);
    EXPECT_NE(entries[0].text.find("invalid IP format: "), std::string::npos) << entries[0].text;
    // The message lists the bytes in decimal; one input is enough to fix the exact text.
    if (b.size() == 5) {
      EXPECT_EQ(entries[0].text, "common/net: invalid IP format: [1 2 3 4 5]");
    }
  }
}

// Addresses compare by kind and content. Brackets are gone after parsing and make no difference,
// but the case of a domain does, because it is never folded.
TEST(Address, IPIsACopyAndEqualityIsByContent) {
  Address a = ParseAddress("192.0.2.1");
  Bytes ip = a.IP();
  ip[0] = 10;
  EXPECT_EQ(a.String(), "192.0.2.1");
  EXPECT_EQ(a, ParseAddress("[192.0.2.1]"));
  EXPECT_EQ(DomainAddress("a.example"), ParseAddress("a.example"));
  EXPECT_NE(DomainAddress("a.example"), DomainAddress("A.example"));
  // A domain that spells an IP is still a domain.
  EXPECT_NE(DomainAddress("192.0.2.1"), a);
  EXPECT_EQ(Address(), Address());
  // An absent address and an empty domain both print as an empty string, yet they are not equal.
  // Use IsNone and not the text to tell them apart.
  EXPECT_NE(Address(), DomainAddress(""));
  EXPECT_EQ(Address().String(), "");
}

TEST(Address, FixedAddresses) {
  EXPECT_EQ(LoopbackIPv4().String(), "127.0.0.1");
  EXPECT_EQ(UnspecifiedIPv4().String(), "0.0.0.0");
  EXPECT_EQ(LoopbackIPv6().String(), "[::1]");
  EXPECT_EQ(UnspecifiedIPv6().String(), "[::]");
  EXPECT_EQ(LoopbackIPv6(), ParseAddress("::1"));
}

// The values are 0 for IPv4, 1 for IPv6 and 2 for a domain. The value 3 answers no to every
// predicate, so ruling out an IP does not prove a domain.
TEST(AddressFamily, Predicates) {
  struct Case {
    std::uint8_t v;
    bool v4, v6, ip, domain;
  };
  for (auto c : {Case{0, true, false, true, false}, Case{1, false, true, true, false},
                 Case{2, false, false, false, true}, Case{3, false, false, false, false}}) {
    AddressFamily f(c.v);
    EXPECT_EQ(f.IsIPv4(), c.v4) << int(c.v);
    EXPECT_EQ(f.IsIPv6(), c.v6) << int(c.v);
    EXPECT_EQ(f.IsIP(), c.ip) << int(c.v);
    EXPECT_EQ(f.IsDomain(), c.domain) << int(c.v);
  }
}

// RFC 5952 section 4: leading zeros dropped, lower case, the first longest
// run of two or more zero groups compressed, a single zero group kept.
TEST(IPv6String, Rfc5952Forms) {
  struct Case {
    Bytes ip;
    const char* want;
  };
  // Two rows fix the choice of run: 2001:db8:0:0:1:0:0:1 has two runs of two, and the first is
  // compressed; 2001:0:0:1:0:0:0:1 has runs of two and three, and the longer one wins though it
  // comes second.
  const Case cases[] = {
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "[2001:db8::1]"},
      {V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "[2001:db8:0:1:1:1:1:1]"},
      {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "[2001:db8::1:0:0:1]"},
      {V6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "[2001:0:0:1::1]"},
      {V6({0x2001, 0xdb8, 0xaaaa, 0xbbbb, 0xcccc, 0xdddd, 0xeeee, 0xaaaa}),
       "[2001:db8:aaaa:bbbb:cccc:dddd:eeee:aaaa]"},
      {V6({1, 0, 0, 0, 0, 0, 0, 0}), "[1::]"},
      {V6({0, 0, 0, 0, 0, 0, 0, 1}), "[::1]"},
      {V6({0, 1, 0, 0, 0, 0, 0, 0}), "[0:1::]"},
      {V6({0xfe80, 0, 0, 0, 0, 0, 0, 0x0a}), "[fe80::a]"},
      // First 96 bits zero: glibc prints "::a.b.c.d" here; RFC 5952 keeps the
      // dotted form for mapped addresses only.
      {V6({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), "[::c000:201]"},
      {V6({0, 0, 0, 0, 0, 0, 2, 3}), "[::2:3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPAddress(c.ip).String(), c.want);
}

// glibc's inet_ntop as the reference on random addresses, zero groups common
// so that runs and ties occur. Addresses that glibc prints with a dotted tail
// are left to the table above.
TEST(IPv6String, MatchesInetNtop) {
  // The seed is fixed, so each run tests the same addresses and a failure can be repeated.
  std::mt19937 rng(5952);
  int checked = 0;
  for (int i = 0; i < 5000; ++i) {
    Bytes b(16);
    for (int w = 0; w < 8; ++w) {
      // About two words in three are zero. The next line cuts a quarter of the words to their low
      // four bits, which yields one-digit groups and so tests the dropping of leading zeros.
      std::uint16_t v = rng() % 3 == 0 ? static_cast<std::uint16_t>(rng()) : 0;
      if (rng() % 4 == 0) v &= 0xf;
      b[2 * w] = static_cast<std::uint8_t>(v >> 8);
      b[2 * w + 1] = static_cast<std::uint8_t>(v);
    }
    if (std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; })) continue;
    // Mapped addresses are skipped because IPAddress turns them into IPv4, which prints without
    // brackets.
    if (std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
        b[10] == 0xff && b[11] == 0xff) {
      continue;
    }
    char buf[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), buf, sizeof buf), nullptr);
    Address a = IPAddress(b);
    // inet_ntop gives the bare address, while String() puts IPv6 in brackets.
    ASSERT_EQ(a.String(), "[" + std::string(buf) + "]");
    ASSERT_EQ(ParseAddress(a.String()), a);
    ++checked;
  }
  // The skips take roughly 0.67 to the sixth power, or 9 percent, leaving some 4500 of 5000. The
  // floor keeps a change to the generator from emptying the test unnoticed.
  EXPECT_GT(checked, 4000);
}

TEST(IPOrDomain, Conversions) {
  IPOrDomain ip4;
  // The length is passed because the second byte is zero... and a plain literal would stop there.
  ip4.set_ip(std::string("\xc0\x00\x02\x01", 4));
  EXPECT_EQ(AsAddress(&ip4), ParseAddress("192.0.2.1"));
  IPOrDomain dom;
  dom.set_domain("a.example");
  EXPECT_EQ(AsAddress(&dom), DomainAddress("a.example"));
  EXPECT_TRUE(AsAddress(nullptr).IsNone());
  {
    IPOrDomain bad;
    // Three bytes are no IP length, so this takes the path of IPAddress that logs once and gives
    // an absent address.
    bad.set_ip("abc");
    testing::LogCapture capture;
    EXPECT_TRUE(AsAddress(&bad).IsNone());
    EXPECT_EQ(capture.Entries().size(), 1u);
  }

  // The empty text matters here: it must come out as a domain that is set but empty, since a
  // message with neither field set stops the process in AsAddress.
  for (const char* text : {"192.0.2.1", "2001:db8::1", "a.example", ""}) {
    Address a = ParseAddress(text);
    IPOrDomain m = NewIPOrDomain(a);
    EXPECT_EQ(m.address_case(), a.Family().IsIP() ? IPOrDomain::kIp : IPOrDomain::kDomain) << text;
    if (a.Family().IsIP()) {
      EXPECT_EQ(m.ip().size(), a.IP().size()) << text;
    }
    EXPECT_EQ(AsAddress(&m), a) << text;
  }
}

// These calls stop the process instead of returning an error, so callers check the kind first. A
// null message gives an absent address, but an empty message is fatal.
TEST(AddressDeathTest, BrokenPreconditionsStop) {
  EXPECT_DEATH((void)ParseAddress("192.0.2.1").Domain(),
               "Calling Domain\\(\\) on an IPv4Address\\.");
  EXPECT_DEATH((void)ParseAddress("::1").Domain(), "Calling Domain\\(\\) on an IPv6Address\\.");
  EXPECT_DEATH((void)DomainAddress("x").IP(), "Calling IP\\(\\) on a DomainAddress\\.");
  EXPECT_DEATH((void)Address().Family(), "absent Address");
  IPOrDomain empty;
  EXPECT_DEATH((void)AsAddress(&empty), "Common\\|Net: Invalid address\\.");
  EXPECT_DEATH((void)NewIPOrDomain(Address()), "Unknown Address type\\.");
}

}  // namespace
}  // namespace korrin::common::net
