/*
 * Checks how an address and port travel as bytes, and how protocol records are built from their
 * config form. The address tests feed byte vectors through a chunk reader into a codec and compare
 * the parsed pair or the exact error text. The writing test sends a codec's output back through
 * the same codec, so both directions must agree on the layout. The last test covers ids, accounts,
 * server endpoints and the choice of security type.
 */
#include "common/protocol/address_parser.h"

#include <gtest/gtest.h>

#include "common/protocol/protocol.h"
#include "testutil/buf_util.h"

namespace korrin::common::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testutil::SinkWriter;

testutil::ChunkReader BytesReader(const Bytes& b) { return testutil::ChunkReader(std::string(b.begin(), b.end())); }

// Builds a complete domain field: port 0x0050 (80), type 2, one length byte, then the name. The
// length is cut to one byte, so names must stay within 255 bytes for the field to be consistent.
Bytes DomainField(const std::string& name) {
  Bytes b(4 + name.size());
  b[0] = 0x00, b[1] = 0x50, b[2] = 0x02, b[3] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 4);
  return b;
}

TEST(AddressCodec, ReadsTheStandardLayout) {
  auto codec = NewStandardAddressParser();
  // In this layout the port comes first in big-endian order, then the type: 1 for four IPv4 bytes,
  // 2 for a domain, 3 for sixteen IPv6 bytes. So 0x01 0xBB gives 1 * 256 + 187 = 443. An
  // IPv4-mapped IPv6 address comes back in its IPv4 form, and a domain field holding an IP literal
  // is accepted.
  struct Case {
    Bytes in;
    std::string addr;  // empty: expect failure
    std::uint16_t port;
    // Input that stops right after the port gives a plain EOF, because no type byte was begun;
    // input that stops within the address gives an unexpected EOF.
    std::string err;
  } cases[] = {
      {{0x01, 0xBB, 0x01, 0xC0, 0x00, 0x02, 0x01}, "192.0.2.1", 443, ""},
      {{0x00, 0x35, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, "192.0.2.7", 53, ""},
      {{0x00, 0x35, 0x03, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "[2001:db8::1]", 53, ""},
      {DomainField("192.0.2.1"), "192.0.2.1", 80, ""},
      {DomainField("[::1]"), "[::1]", 80, ""},
      {DomainField("1example.com"), "1example.com", 80, ""},
      {DomainField("a_b-c.example"), "a_b-c.example", 80, ""},
      {DomainField("bad name"), "", 0, "common/protocol: invalid domain name: bad name"},
      {DomainField("x*y"), "", 0, "common/protocol: invalid domain name: x*y"},
      {DomainField("caf\xc3\xa9"), "", 0, "common/protocol: invalid domain name: caf\xc3\xa9"},
      {DomainField(""), "", 0, "common/protocol: invalid domain name: "},
      {{0x00, 0x50, 0x00}, "", 0, "common/protocol: unknown address type: 0"},
      {{0x00, 0x50, 0x04}, "", 0, "common/protocol: unknown address type: 4"},
      {{0x00, 0x50, 200}, "", 0, "common/protocol: unknown address type: 200"},
      {{0x00, 0x50}, "", 0, "EOF"},
      {{0x00, 0x50, 0x01, 1, 2}, "", 0, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = BytesReader(c.in);
    AddressPort ap = codec->ReadAddressPort(nullptr, r);
    if (c.addr.empty()) {
      ASSERT_TRUE(ap.err) << c.err;
      EXPECT_EQ(ap.err->Error(), c.err);
      // A failed read must not hand out half a result: the address is none and the port 0, even
      // where the port bytes were read well.
      EXPECT_TRUE(ap.Address.IsNone());
      EXPECT_EQ(ap.Port.Value(), 0);
    } else {
      ASSERT_FALSE(ap.err) << ap.err->Error();
      EXPECT_EQ(ap.Address.String(), c.addr);
      EXPECT_EQ(ap.Port.Value(), c.port);
    }
  }
}

TEST(AddressCodec, CallerBufferKeepsTheBytes) {
  auto codec = NewStandardAddressParser();
  auto r = BytesReader({0x01, 0xBB, 0x01, 0xC0, 0x00, 0x02});  // ends inside the address
  auto b = buf::New();
  AddressPort ap = codec->ReadAddressPort(b.get(), r);
  // Two port bytes, one type byte and three of the four address bytes make the 6 that the buffer
  // must hold after the failure.
  EXPECT_EQ(ap.err, io::ErrUnexpectedEOF());
  EXPECT_EQ(b->Len(), 6);  // everything read stays in the caller's buffer
}

TEST(AddressCodec, WritesAndRoundTrips) {
  auto codec = NewStandardAddressParser();
  // The name length is a single byte, so 255 is the longest name that can be written (length 0xFF)
  // and 256 must be refused.
  std::string name255(255, 'a'), name256(256, 'a');
  struct Case {
    net::Address addr;
    // Just the start of the output is compared; the round trip below covers the rest.
    Bytes want_prefix;
  } cases[] = {
      {net::ParseAddress("192.0.2.1"), {0x01, 0xBB, 0x01, 192, 0, 2, 1}},
      {net::ParseAddress("2001:db8::1"), {0x01, 0xBB, 0x03, 0x20, 0x01, 0x0d, 0xb8}},
      {net::DomainAddress(name255), {0x01, 0xBB, 0x02, 0xFF, 'a'}},
  };
  for (const auto& c : cases) {
    SinkWriter s;
    ASSERT_EQ(codec->WriteAddressPort(s, c.addr, net::Port(443)), nullptr);
    ASSERT_GE(s.got.size(), c.want_prefix.size());
    EXPECT_TRUE(std::equal(c.want_prefix.begin(), c.want_prefix.end(),
                           reinterpret_cast<const std::uint8_t*>(s.got.data())));
    testutil::ChunkReader r(s.got);
    AddressPort back = codec->ReadAddressPort(nullptr, r);
    ASSERT_FALSE(back.err);
    EXPECT_EQ(back.Address, c.addr);
    EXPECT_EQ(back.Port.Value(), 443);
  }
  SinkWriter s;
  EXPECT_EQ(codec->WriteAddressPort(s, net::DomainAddress(name256), net::Port(1))->Error(),
            "common/protocol: Super long domain is not supported: " + name256);

  // Port last, with a type parser that maps the wire byte first.
  auto last = NewAddressParser({AddressFamilyByte(5, net::AddressFamilyIPv4),
                                WithAddressTypeParser([](std::uint8_t b) -> std::uint8_t { return b - 1; })});
  // The wire type 6 becomes 5 through the type parser, which is the value registered for IPv4.
  // Four address bytes follow, then the port 0x0016, which is 22.
  auto r = BytesReader({6, 10, 0, 0, 1, 0x00, 0x16});
  AddressPort ap = last->ReadAddressPort(nullptr, r);
  ASSERT_FALSE(ap.err);
  EXPECT_EQ(ap.Address.String(), "10.0.0.1");
  EXPECT_EQ(ap.Port.Value(), 22);
}

TEST(ProtocolRecords, IdsUsersAndServers) {
  auto u = uuid::ParseString("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(u.ok());
  ID a = NewID(*u), b = NewID(*u);
  EXPECT_TRUE(a.Equals(b));
  EXPECT_EQ(a.CmdKey(), b.CmdKey());
  EXPECT_EQ(a.String(), "00112233-4455-6677-8899-aabbccddeeff");

  User nobody;
  auto missing = GetTypedAccount(nobody);
  // A user without an account gives an error, not an empty account.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err()->Error(), "common/protocol: Account is missing");

  ServerEndpoint ep;
  ep.mutable_address()->set_domain("gw.example.net");
  ep.set_port(0x10000 + 443);  // only the low 16 bits count
  auto spec = NewServerSpecFromPB(ep);
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->Destination.String(), "tcp:gw.example.net:443");
  EXPECT_EQ(spec->User, nullptr);
  *ep.mutable_user() = nobody;
  // The account error must carry through: an endpoint with a user that has no account gives no
  // server spec, while one with no user at all gives a spec with a null User.
  EXPECT_FALSE(NewServerSpecFromPB(ep).ok());

  SecurityConfig explicit_cfg;
  explicit_cfg.set_type(CHACHA20_POLY1305);
  EXPECT_EQ(GetSecurityType(&explicit_cfg), CHACHA20_POLY1305);
  // Without a config the result must already be a concrete type; which one is left open here.
  EXPECT_NE(GetSecurityType(nullptr), AUTO);
}

}  // namespace
}  // namespace korrin::common::protocol
