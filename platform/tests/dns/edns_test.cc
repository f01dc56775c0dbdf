/*
 * Checks EDNS data in both directions: values are built into OPT records and options and compared
 * with literal wire bytes, then bytes are parsed back into values. The hex strings are spaced by
 * field, which Unhex ignores. The last test does the same for the parameters of an HTTPS record.
 */
#include "platform/dns/edns.h"

#include <gtest/gtest.h>

#include "platform/tests/dns/dns_test_util.h"

namespace tivane::platform::dns {
namespace {

using testing::N;
using testing::Unhex;

TEST(DnsEdns, OptHeaderFieldsAndOptionsOnTheWire) {
  EDNS e;
  e.udp_size = 1350;
  e.extended_rcode = 0xe0;
  e.flags = kEDNSFlagDO;
  uint8_t v4[] = {192, 0, 2, 77};
  e.options = {*MakeClientSubnetOption(v4, 24), MakePaddingOption(3)};
  Resource opt = MakeOPT(e);
  // The OPT record reuses the TTL: extended code 0xe0 in the top byte, version 0 next, then the
  // flags with DO as 0x8000.
  EXPECT_EQ(opt.header.ttl, 0xe0008000u);
  EXPECT_EQ(static_cast<uint16_t>(opt.header.klass), 1350);

  Message m = MakeQuery(0, N("example.test."), Type::kA);
  m.additionals = {opt};
  // The OPT data length 0x0012 is 18: each option has 4 bytes of code and length, so 4 + 7 for the
  // subnet and 4 + 3 for the padding.
  std::vector<uint8_t> want = Unhex(
      "0000 0100 0001 0000 0000 0001"
      "076578616d706c65 0474657374 00 0001 0001"
      "00 0029 0546 e0008000 0012"
      "0008 0007 0001 18 00 c00002"
      "000c 0003 000000");
  EXPECT_EQ(*m.Pack(), want);
  Result<Message> back = Message::Unpack(want);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ParseOPT(*back->FindOPT()), e);
}

TEST(DnsEdns, ClientSubnetCutsAndMasksTheAddress) {
  struct Case {
    std::vector<uint8_t> address;
    uint8_t prefix;
    std::string data;  // hex of the option data
  };
  // The address is cut to whole bytes and the spare bits cleared. A /20 keeps 3 bytes, the third
  // masked with 0xf0, so 2 becomes 0; a /44 keeps 6, and 0xcd becomes 0xc0.
  const std::vector<Case> cases = {
      {{192, 0, 2, 77}, 24, "0001 18 00 c00002"},
      {{192, 0, 2, 77}, 20, "0001 14 00 c00000"},
      {{192, 0, 2, 77}, 0, "0001 00 00"},
      {{192, 0, 2, 77}, 32, "0001 20 00 c000024d"},
      // An IPv4-mapped address stays IPv6.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 77},
       96,
       "0002 60 00 00000000000000000000ffff"},
      {{0x20, 0x01, 0x0d, 0xb8, 0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       44,
       "0002 2c 00 20010db8abc0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Result<EDNSOption> o = MakeClientSubnetOption(c.address, c.prefix);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->code, kOptionClientSubnet);
    EXPECT_EQ(o->data, Unhex(c.data));
    Result<ClientSubnet> parsed = ParseClientSubnet(*o);
    ASSERT_TRUE(parsed.ok()) << parsed.err().message();
    EXPECT_EQ(parsed->source_prefix, c.prefix);
    EXPECT_EQ(parsed->family, c.address.size() == 4 ? 1 : 2);
  }
  uint8_t five[5] = {};
  EXPECT_FALSE(MakeClientSubnetOption(five, 8).ok());
  uint8_t v4[4] = {};
  EXPECT_FALSE(MakeClientSubnetOption(v4, 33).ok());
}

TEST(DnsEdns, ClientSubnetFromThePeerIsChecked) {
  // In order: too few bytes for a /24, too many, an unknown family, a /33 in IPv4, and data that
  // ends after the family.
  for (std::string hex : {"0001 18 00 c000", "0001 18 00 c0000201", "0003 08 00 c0",
                          "0001 21 00 c0000201ff", "0001"}) {
    SCOPED_TRACE(hex);
    Result<ClientSubnet> c = ParseClientSubnet({kOptionClientSubnet, Unhex(hex)});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.err().code(), Errc::kBadRData);
  }
}

TEST(DnsEdns, ExtendedRCodeCombinesBothHalves) {
  Message m;
  m.header.rcode = static_cast<RCode>(0);
  EXPECT_EQ(FullRCode(m), RCode::kSuccess);
  EDNS e;
  e.extended_rcode = 1;
  m.additionals = {MakeOPT(e)};
  // The extended code supplies the bits above the header's four: 1 << 4 | 0 = 16.
  EXPECT_EQ(FullRCode(m), RCode::kBadVersion);
}

TEST(DnsEdns, HttpsRecordCarriesTheEchConfigList) {
  std::vector<uint8_t> ech = Unhex("0045fe0d0041");
  // HTTPS 1 . alpn=h2 ech=..., as a server sends it.
  std::vector<uint8_t> bytes = Unhex(
      "0000 8180 0001 0001 0000 0000"
      "076578616d706c65 0474657374 00 0041 0001"
      "c00c 0041 0001 00000e10 0014 0001 00 0001 0003 026832 0005 0006 0045fe0d0041");
  // The record's data length 0x14 is 20: priority 2, root name 1, alpn 4 + 3, ech 4 + 6.
  Result<Message> m = Message::Unpack(bytes);
  ASSERT_TRUE(m.ok()) << m.err().message();
  const auto& https = std::get<SVCBData>(m->answers.at(0).data);
  ASSERT_TRUE(https.Ech().has_value());
  EXPECT_EQ(std::vector<uint8_t>(https.Ech()->begin(), https.Ech()->end()), ech);
  EXPECT_EQ(*ParseAlpn(https.Find(kSvcAlpn)->value), std::vector<std::string>{"h2"});
  // Packing must restore the exact bytes, including the compressed owner name c00c.
  EXPECT_EQ(*m->Pack(), bytes);
  EXPECT_FALSE(SVCBData{}.Ech().has_value());
}

}  // namespace
}  // namespace tivane::platform::dns
