/*
 * Builds messages from records, packs them and reads them back, expecting an equal message each
 * time. Round trips alone would miss a mistake shared by writer and reader, so some tests also
 * compare the packed bytes with hand-made ones, count uncompressed names or check single header
 * bits. The remaining tests cover packing into caller-owned buffers, messages that Pack must
 * refuse, and the printed names of types, classes and codes. Records come from a table that pairs
 * them with their text form, so a new record kind gets both checks from one row.
 */
#include "platform/dns/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dns/edns.h"
#include "platform/dns/text.h"
#include "platform/tests/dns/dns_test_util.h"

namespace tivane::platform::dns {
namespace {

using testing::Bytes;
using testing::N;
using testing::Rr;
using testing::Unhex;

struct KindCase {
  Resource record;
  std::string text;  // master-file form, as dig prints it
};

// Replaces the type and class that Rr put in the header and leaves the data alone. The table needs
// this where one data kind serves several types: SVCBData comes out as HTTPS unless changed, and
// UnknownData as TYPE65280.
Resource WithType(Resource r, Type t, Class c = Class::kIN) {
  r.header.type = t;
  r.header.klass = c;
  return r;
}

std::vector<KindCase> KindCases() {
  // An OPT record reuses the fixed fields, which explains its odd text: the UDP size 1232 prints
  // as the class, and the DO flag, 0x8000, as a TTL of 32768. The options take 4 + 4 bytes for the
  // padding and 4 + 8 for the cookie, which gives the 20 in the text.
  EDNS edns;
  edns.udp_size = 1232;
  edns.flags = kEDNSFlagDO;
  edns.options = {MakePaddingOption(4), {kOptionCookie, {1, 2, 3, 4, 5, 6, 7, 8}}};
  // Keys must be listed in ascending order, or Pack refuses the record. The ALPN value is a run of
  // length-prefixed strings printed as a comma list, 01 bb prints as port 443, and the bytes fe 0d
  // 00 print as base64, /g0A.
  SVCBData https{
      1,
      N("."),
      {{kSvcAlpn, Bytes("\x02h2\x02h3")}, {kSvcPort, {0x01, 0xbb}}, {kSvcEch, {0xfe, 0x0d, 0x00}}}};
  // Priority 0 is the alias form, here with a target and no parameters.
  SVCBData alias{0, N("svc.example.test."), {}};
  // The second TXT row covers the limits of a string: quote and backslash are escaped, byte 1
  // prints as \001, an empty string still prints its quotes, and 255 bytes is the longest that one
  // length byte can announce. The last row shows that empty raw data prints as a length of 0 with
  // nothing after it.
  return {
      {Rr("a.example.test.", 300, AData{{192, 0, 2, 7}}), "a.example.test.\t300\tIN\tA\t192.0.2.7"},
      {Rr("a.example.test.", 300,
          AAAAData{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}}),
       "a.example.test.\t300\tIN\tAAAA\t2001:db8::8"},
      {Rr("www.example.test.", 60, CNAMEData{N("a.example.test.")}),
       "www.example.test.\t60\tIN\tCNAME\ta.example.test."},
      {Rr("example.test.", 3600, NSData{N("ns1.example.test.")}),
       "example.test.\t3600\tIN\tNS\tns1.example.test."},
      {Rr("7.2.0.192.in-addr.arpa.", 300, PTRData{N("a.example.test.")}),
       "7.2.0.192.in-addr.arpa.\t300\tIN\tPTR\ta.example.test."},
      {Rr("example.test.", 300, MXData{10, N("mail.example.test.")}),
       "example.test.\t300\tIN\tMX\t10 mail.example.test."},
      {Rr("txt.example.test.", 0, TXTData{{"hello world", "second"}}),
       "txt.example.test.\t0\tIN\tTXT\t\"hello world\" \"second\""},
      {Rr("txt.example.test.", 0, TXTData{{"a\"b\\c\x01", "", std::string(255, 'z')}}),
       "txt.example.test.\t0\tIN\tTXT\t\"a\\\"b\\\\c\\001\" \"\" \"" + std::string(255, 'z') +
           "\""},
      {Rr("_sip._udp.example.test.", 300, SRVData{10, 20, 5060, N("host.example.test.")}),
       "_sip._udp.example.test.\t300\tIN\tSRV\t10 20 5060 host.example.test."},
      {Rr("example.test.", 300,
          SOAData{N("ns1.example.test."), N("hostmaster.example.test."), 2024010101, 7200, 900,
                  1209600, 300}),
       "example.test.\t300\tIN\tSOA\tns1.example.test. hostmaster.example.test. 2024010101 7200 "
       "900 1209600 300"},
      {MakeOPT(edns), ".\t32768\tCLASS1232\tOPT\t\\# 20 000c000400000000000a00080102030405060708"},
      {Rr("example.test.", 300, https),
       "example.test.\t300\tIN\tHTTPS\t1 . alpn=\"h2,h3\" port=443 ech=/g0A"},
      {WithType(Rr("_dns.example.test.", 300, alias), Type::kSVCB),
       "_dns.example.test.\t300\tIN\tSVCB\t0 svc.example.test."},
      {Rr("raw.example.test.", 5, UnknownData{{1, 2, 3}}),
       "raw.example.test.\t5\tIN\tTYPE65280\t\\# 3 010203"},
      {WithType(Rr("raw.example.test.", 5, UnknownData{}), Type::kCAA, Class::kCH),
       "raw.example.test.\t5\tCH\tCAA\t\\# 0"},
  };
}

TEST(DnsMessage, EveryRecordKindRoundTrips) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToString(c.record), c.text);
    // The question repeats the record's own name, so the first answer already has an earlier name
    // to point to.
    Message m = MakeQuery(0xbeef, c.record.header.name, c.record.header.type);
    m.header.response = true;
    // The same record in every section, so that compression meets it twice.
    m.answers = {c.record, c.record};
    m.authorities = {c.record};
    m.additionals = {c.record};
    Result<std::vector<uint8_t>> packed = m.Pack();
    ASSERT_TRUE(packed.ok()) << packed.err().message();
    Result<Message> back = Message::Unpack(*packed);
    ASSERT_TRUE(back.ok()) << back.err().message();
    // Compares the whole message, so a damaged header, question or section order fails here too.
    EXPECT_EQ(*back, m);
  }
}

// Compression matches names byte for byte, so letter case comes back as sent.
// The bytes are worked out by hand from RFC 1035 section 4.1.4.
TEST(DnsMessage, CompressionPointsAtEarlierNamesOfTheSameCase) {
  Message m;
  m.header = {
      .id = 0x1234, .response = true, .recursion_desired = true, .recursion_available = true};
  m.questions = {{N("x.Test."), Type::kA, Class::kIN}};
  m.answers = {Rr("x.Test.", 60, CNAMEData{N("y.x.Test.")}),
               Rr("y.x.Test.", 60, AData{{192, 0, 2, 1}}),
               Rr("y.x.test.", 60, AData{{192, 0, 2, 2}})};
  // Offset 36 is where the CNAME's data starts: the record begins at 24, and its pointer, type,
  // class, TTL and length take 2 + 2 + 2 + 4 + 2 bytes. The data "y" plus a pointer to 12
  // therefore spells y.x.Test., and the next owner is the single pointer c024.
  std::vector<uint8_t> want = Unhex(
      "1234 8180 0001 0003 0000 0000"
      "0178 0454657374 00 0001 0001"                                // 12: x.Test.
      "c00c 0005 0001 0000003c 0004 0179 c00c"                      // 24: CNAME y + ->12
      "c024 0001 0001 0000003c 0004 c0000201"                       // 40: ->36 (y.x.Test.)
      "0179 0178 0474657374 00 0001 0001 0000003c 0004 c0000202");  // 54: no match for "test."
  Result<std::vector<uint8_t>> packed = m.Pack();
  ASSERT_TRUE(packed.ok()) << packed.err().message();
  EXPECT_EQ(*packed, want);
  // Reads the hand-made bytes and not the packed ones, so the reader is checked independently of
  // the writer.
  Result<Message> back = Message::Unpack(want);
  ASSERT_TRUE(back.ok()) << back.err().message();
  EXPECT_EQ(*back, m);
  // Pointing at the earlier "Test." would have brought this name back with a capital.
  EXPECT_EQ(back->answers[2].header.name.ToString(), "y.x.test.");
}

// Counts the positions where needle occurs in hay, overlapping ones included. Adding in the loop
// condition, instead of subtracting the sizes, keeps a needle longer than hay from wrapping
// around, so the result is then 0.
size_t Count(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  size_t n = 0;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<ptrdiff_t>(i))) ++n;
  }
  return n;
}

TEST(DnsMessage, SrvAndSvcbTargetsAreWrittenInFull) {
  // The length is passed because the name ends in a zero byte: 1 + 7 + 1 + 4 + 1 = 14.
  std::vector<uint8_t> full = Bytes(std::string("\7example\4test\0", 14));
  for (RData data :
       {RData(SRVData{1, 2, 3, N("example.test.")}), RData(SVCBData{1, N("example.test."), {}}),
        RData(MXData{1, N("example.test.")})}) {
    Message m = MakeQuery(1, N("example.test."), testing::TypeOf(data));
    m.answers = {Rr("example.test.", 1, data)};
    Result<std::vector<uint8_t>> packed = m.Pack();
    ASSERT_TRUE(packed.ok());
    bool compressible = std::holds_alternative<MXData>(data);
    // The question always holds one full copy, and the answer's owner name points to it. An MX
    // target is compressed as well, leaving 1; SRV and SVCB targets are spelled out again, making
    // 2.
    EXPECT_EQ(Count(*packed, full), compressible ? 1u : 2u);
    EXPECT_EQ(*Message::Unpack(*packed), m);
  }
}

TEST(DnsMessage, NoPointerPastFourteenBits) {
  // Each TXT answer takes 2 bytes of pointer, 10 of fixed fields and 251 of data, 263 in all.
  // Seventy of them come to 18410 bytes, so the two late.other.test. records start beyond 0x4000,
  // where a 14-bit pointer cannot reach.
  Message m = MakeQuery(7, N("big.example.test."), Type::kTXT);
  for (int i = 0; i < 70; ++i)
    m.answers.push_back(Rr("big.example.test.", 1, TXTData{{std::string(250, 'x')}}));
  m.answers.push_back(Rr("late.other.test.", 1, AData{{192, 0, 2, 1}}));
  m.answers.push_back(Rr("late.other.test.", 1, AData{{192, 0, 2, 2}}));
  Result<std::vector<uint8_t>> packed = m.Pack();
  ASSERT_TRUE(packed.ok());
  // Guards the setup: in a smaller message the late names would be within reach and the test would
  // prove nothing.
  ASSERT_GT(packed->size(), 0x4000u);
  Result<Message> back = Message::Unpack(*packed);
  ASSERT_TRUE(back.ok()) << back.err().message();
  // An offset cut down to 14 bits would lead the second late name to other bytes and break this
  // equality.
  EXPECT_EQ(*back, m);
}

TEST(DnsMessage, HeaderFlagsSitInTheirBits) {
  // Each row sets a single header field and gives the flags word it must produce. Opcode 5 shifted
  // left by 11 is 0x2800, and 15 is the largest response code that the low four bits hold.
  struct Case {
    Header header;
    uint16_t flags;
  };
  const std::vector<Case> cases = {
      {{.response = true}, 0x8000},          {{.opcode = Opcode::kUpdate}, 0x2800},
      {{.authoritative = true}, 0x0400},     {{.truncated = true}, 0x0200},
      {{.recursion_desired = true}, 0x0100}, {{.recursion_available = true}, 0x0080},
      {{.authentic_data = true}, 0x0020},    {{.checking_disabled = true}, 0x0010},
      {{.rcode = RCode::kRefused}, 0x0005},  {{.rcode = static_cast<RCode>(15)}, 0x000f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Message m;
    m.header = c.header;
    m.header.id = 0xabcd;
    Result<std::vector<uint8_t>> packed = m.Pack();
    ASSERT_TRUE(packed.ok());
    // With no records the message is the bare 12-byte header.
    ASSERT_EQ(packed->size(), 12u);
    // Fields are big-endian, so the first byte of each pair is the high one.
    EXPECT_EQ((*packed)[0] << 8 | (*packed)[1], 0xabcd);
    EXPECT_EQ((*packed)[2] << 8 | (*packed)[3], c.flags);
    EXPECT_EQ(Message::Unpack(*packed)->header, m.header);
  }
  // The Z bit is dropped.
  EXPECT_EQ(Message::Unpack(Unhex("0001 0040 0000 0000 0000 0000"))->header, Header{.id = 1});
}

TEST(DnsMessage, HeaderFieldsWiderThanFourBitsAreRefused) {
  Message m;
  // BADVERS is 16 and needs a fifth bit. Cut to four bits it would become 0 and read as success,
  // so Pack has to fail instead.
  m.header.rcode = RCode::kBadVersion;
  Result<std::vector<uint8_t>> packed = m.Pack();
  ASSERT_FALSE(packed.ok());
  EXPECT_EQ(packed.err().code(), Errc::kBadHeader);
}

TEST(DnsMessage, PackIntoTheCallersSpace) {
  Message m = MakeQuery(9, N("a.example.test."), Type::kA);
  m.answers = {Rr("a.example.test.", 1, AData{{192, 0, 2, 1}})};
  std::vector<uint8_t> want = *m.Pack();
  // Exactly the needed size must be enough, and one byte less, tried below, must fail.
  std::vector<uint8_t> space(want.size());
  Result<size_t> n = m.PackInto(space);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(space, want);
  Result<size_t> small = m.PackInto(std::span(space).first(want.size() - 1));
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.err().code(), Errc::kBufferTooSmall);
}

TEST(DnsMessage, AppendPackKeepsWhatWasThereAndLosesNothingOnFailure) {
  Message m = MakeQuery(9, N("a.example.test."), Type::kCNAME);
  m.answers = {Rr("a.example.test.", 1, CNAMEData{N("b.a.example.test.")})};
  std::vector<uint8_t> out = {0xaa, 0xbb};  // say, a TCP length prefix
  // Appends after the two bytes already present. Unpacking from the third byte on then works only
  // if the pointers ignore that prefix.
  ASSERT_TRUE(m.AppendPack(out).ok());
  EXPECT_EQ(out[0], 0xaa);
  // Pointers count from the message's own start.
  EXPECT_EQ(*Message::Unpack(std::span(out).subspan(2)), m);

  std::vector<uint8_t> before = out;
  Message bad = m;
  // A string of 256 bytes does not fit its one-byte length. The record comes last, after parts
  // that can be packed, so any bytes already appended for those have to be taken back.
  bad.answers.push_back(Rr("a.example.test.", 1, TXTData{{std::string(256, 'x')}}));
  Status s = bad.AppendPack(out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err().code(), Errc::kBadRData);
  // Covers both length and content, including the first message that was appended successfully.
  EXPECT_EQ(out, before);
}

TEST(DnsMessage, RefusesToPackWhatCannotBeRead) {
  struct Case {
    const char* what;
    Message m;
    Errc code;
  };
  Message wrong_kind = MakeQuery(1, N("a.test."), Type::kA);
  wrong_kind.answers = {Rr("a.test.", 1, AData{})};
  // Changing the type after Rr leaves IPv4 data under an AAAA header, a mismatch that Pack must
  // notice.
  wrong_kind.answers[0].header.type = Type::kAAAA;
  // Raw data is refused under a type that has its own data kind, whereas the record table above
  // packs it under CAA.
  Message raw_known = MakeQuery(1, N("a.test."), Type::kA);
  raw_known.answers = {Rr("a.test.", 1, UnknownData{{1, 2, 3}})};
  raw_known.answers[0].header.type = Type::kA;
  Message unordered = MakeQuery(1, N("a.test."), Type::kHTTPS);
  unordered.answers = {
      Rr("a.test.", 1, SVCBData{1, N("."), {{kSvcPort, {0, 1}}, {kSvcAlpn, Bytes("\x02h2")}}})};
  Message bad_port = MakeQuery(1, N("a.test."), Type::kHTTPS);
  bad_port.answers = {Rr("a.test.", 1, SVCBData{1, N("."), {{kSvcPort, {1}}}})};
  // Each answer takes 12 + 256 bytes, so 300 of them come to 80400, over the 65535 limit.
  Message huge = MakeQuery(1, N("a.test."), Type::kTXT);
  for (int i = 0; i < 300; ++i)
    huge.answers.push_back(Rr("a.test.", 1, TXTData{{std::string(255, 'x')}}));
  for (const Case& c : std::vector<Case>{{"AData under AAAA", wrong_kind, Errc::kBadRData},
                                         {"raw data under A", raw_known, Errc::kBadRData},
                                         {"service keys out of order", unordered, Errc::kBadRData},
                                         {"port of one byte", bad_port, Errc::kBadRData},
                                         {"over 65535 bytes", huge, Errc::kTooLarge}}) {
    SCOPED_TRACE(c.what);
    Result<std::vector<uint8_t>> packed = c.m.Pack();
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.err().code(), c.code) << packed.err().message();
  }
}

TEST(DnsTypes, NamesInBothNotations) {
  struct Case {
    Type type;
    const char* name;
    const char* mnemonic;
  };
  // Each type has a prefixed name and a master-file mnemonic. The two can differ by more than the
  // prefix, as with TypeALL and ANY, and a value without a name falls back to its number in both.
  for (const Case& c : std::vector<Case>{{Type::kA, "TypeA", "A"},
                                         {Type::kAAAA, "TypeAAAA", "AAAA"},
                                         {Type::kMX, "TypeMX", "MX"},
                                         {Type::kHTTPS, "TypeHTTPS", "HTTPS"},
                                         {Type::kALL, "TypeALL", "ANY"},
                                         {static_cast<Type>(65280), "Type65280", "TYPE65280"}}) {
    EXPECT_EQ(TypeName(c.type), c.name);
    EXPECT_EQ(TypeMnemonic(c.type), c.mnemonic);
  }
  EXPECT_EQ(ClassName(Class::kIN), "ClassIN");
  EXPECT_EQ(ClassMnemonic(static_cast<Class>(7)), "CLASS7");
  EXPECT_EQ(RCodeName(RCode::kNameError), "RCodeNameError");
  EXPECT_EQ(RCodeMnemonic(RCode::kServerFailure), "SERVFAIL");
  EXPECT_EQ(RCodeName(static_cast<RCode>(11)), "RCode11");
  EXPECT_EQ(OpcodeName(Opcode::kQuery), "OpcodeQuery");
}

}  // namespace
}  // namespace tivane::platform::dns
