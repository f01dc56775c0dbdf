/*
 * Checks the helpers that turn DNS bytes into records and host names into queries. Replies are
 * assembled as message structures and packed to wire form, so the parser reads real encoding; the
 * malformed ones come from cutting or patching such bytes. Query building is then checked for IDs,
 * order and options, and its requests are fed to the matcher together with parsed replies. Fixed
 * ID sources and a fake clock make IDs and lifetimes exact.
 */
#include "app/dns/dnscommon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock/fake_clock.h"
#include "platform/dns/edns.h"

namespace korrin::app::dns {
namespace {

using namespace std::chrono_literals;
using pdns::Name;
using pdns::Type;

// Dereferences the parse result unchecked, so pass only valid names with their closing dot.
Name N(const std::string& s) { return *Name::Parse(s); }

pdns::Resource A(const std::string& name, uint32_t ttl, std::array<uint8_t, 4> ip) {
  return {{N(name), Type::kA, pdns::Class::kIN, ttl}, pdns::AData{ip}};
}
pdns::Resource AAAA(const std::string& name, uint32_t ttl, std::array<uint8_t, 16> ip) {
  return {{N(name), Type::kAAAA, pdns::Class::kIN, ttl}, pdns::AAAAData{ip}};
}
pdns::Resource CNAME(const std::string& name, uint32_t ttl, const std::string& target) {
  return {{N(name), Type::kCNAME, pdns::Class::kIN, ttl}, pdns::CNAMEData{N(target)}};
}

// Turns a query into a reply by setting the response flag and rcode. The question is fixed to
// example.org. whatever the answers say, which lets a case carry records for other names.
std::vector<uint8_t> Reply(uint16_t id, pdns::RCode rcode, Type qtype,
                           std::vector<pdns::Resource> answers) {
  pdns::Message m = pdns::MakeQuery(id, N("example.org."), qtype);
  m.header.response = true;
  m.header.rcode = rcode;
  m.answers = std::move(answers);
  return *m.Pack();
}

constexpr std::array<uint8_t, 16> kV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::array<uint8_t, 16> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};

TEST(ParseResponse, AnswersGiveAddressesAndTheEarliestExpiry) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint16_t rcode;
    std::vector<std::string> ips;
    std::chrono::seconds life;
  };
  // Lifetimes follow the smallest TTL in the answer, including records that yield no address: the
  // mapped AAAA is dropped, yet its 60 seconds still beat the 90 of the one kept. With no records
  // at all there is no TTL to take, hence the fixed 300 seconds.
  const std::vector<Case> cases = {
      {"NXDOMAIN without records is kept five minutes",
       Reply(7, pdns::RCode::kNameError, Type::kA, {}), 3, {}, 300s},
      {"a CNAME's short TTL bounds the A record's",
       Reply(7, pdns::RCode::kSuccess, Type::kA,
             {CNAME("example.org.", 30, "a.example.net."), A("a.example.net.", 600, {192, 0, 2, 1})}),
       0, {"192.0.2.1"}, 30s},
      {"TTL 0 lives one second", Reply(7, pdns::RCode::kSuccess, Type::kA, {A("example.org.", 0, {192, 0, 2, 2})}),
       0, {"192.0.2.2"}, 1s},
      {"an IPv4-mapped AAAA is dropped, a real one kept",
       Reply(7, pdns::RCode::kSuccess, Type::kAAAA,
             {AAAA("example.org.", 60, kMapped), AAAA("example.org.", 90, kV6)}),
       0, {"[2001:db8::1]"}, 60s},
      {"every A record counts, in message order",
       Reply(7, pdns::RCode::kSuccess, Type::kA,
             {A("example.org.", 60, {192, 0, 2, 3}), A("other.test.", 60, {192, 0, 2, 4})}),
       0, {"192.0.2.3", "192.0.2.4"}, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock stands still unless advanced, so Expire minus Now is exactly the lifetime granted.
    common::clock::FakeClock clk;
    ParseResult got = parseResponse(c.bytes, clk);
    ASSERT_EQ(got.err, nullptr);
    EXPECT_EQ(got.rec.ReqID, 7);
    EXPECT_EQ(got.rec.RCode, c.rcode);
    std::vector<std::string> ips;
    for (const auto& ip : got.rec.IP) ips.push_back(ip.String());
    EXPECT_EQ(ips, c.ips);
    EXPECT_EQ(got.rec.Expire - clk.Now(), c.life);
  }
}

TEST(ParseResponse, BadAnswerRecordKeepsWhatCameBefore) {
  std::vector<uint8_t> bytes =
      Reply(9, pdns::RCode::kSuccess, Type::kA,
            {A("example.org.", 60, {192, 0, 2, 1}), A("example.org.", 60, {192, 0, 2, 2})});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The second record's data length says 5 instead of 4.
  std::vector<uint8_t> longer = bytes;
  // The packed reply ends with a two-byte data length and four address bytes, so the fifth byte
  // from the end is the low byte of that length.
  longer[longer.size() - 5] = 5;
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 2);  // inside the second address
  // Twelve bytes are the address (4), its length (2), the TTL (4) and the class (2); the second
  // record keeps just its name and type.
  std::vector<uint8_t> noHeader(bytes.begin(), bytes.end() - 12);  // inside the second header
  for (const Case& c : std::vector<Case>{{"wrong data length", longer}, {"truncated data", cut},
                                         {"truncated header", noHeader}}) {
    SCOPED_TRACE(c.what);
    ParseResult got = parseResponse(c.bytes);
    ASSERT_EQ(got.err, nullptr);
    ASSERT_EQ(got.rec.IP.size(), 1u);
    EXPECT_EQ(got.rec.IP[0].String(), "192.0.2.1");
  }
}

TEST(ParseResponse, UnreadableHeaderOrQuestionFails) {
  std::vector<uint8_t> bytes = Reply(9, pdns::RCode::kSuccess, Type::kA, {});
  // A DNS header takes 12 bytes, so this is one short.
  std::vector<uint8_t> shortHeader(bytes.begin(), bytes.begin() + 11);
  // Header plus three bytes: the label length 7 and "ex", so the name breaks off inside its first
  // label.
  std::vector<uint8_t> cutQuestion(bytes.begin(), bytes.begin() + 15);
  // A compression pointer in the question name that points at itself.
  std::vector<uint8_t> loop(bytes.begin(), bytes.begin() + 12);
  // The name starts at offset 12, right after the header, and 0xc0 12 points to offset 12 again.
  // Type and class follow, so the loop is the sole defect. The copied header still announces one
  // question.
  loop.insert(loop.end(), {0xc0, 12, 0, 1, 0, 1});
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {shortHeader, "app/dns: failed to parse DNS response > "},
           {cutQuestion, "app/dns: failed to skip questions in DNS response > "},
           {loop, "app/dns: failed to skip questions in DNS response > "}}) {
    ParseResult got = parseResponse(c.bytes);
    ASSERT_NE(got.err, nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the cause after the " > " stays free.
    EXPECT_EQ(got.err->Error().rfind(c.text, 0), 0u) << got.err->Error();
  }
}

TEST(BuildReqMsgs, OneQueryPerWantedFamilyAFirst) {
  uint16_t next = 40;
  // Hands out 40, then 41, which shows both the order of the queries and that each takes an ID of
  // its own.
  auto ids = [&] { return next++; };
  auto opt = genEDNS0Options({}, 128);
  BuildResult both = buildReqMsgs("example.org.", {true, true, false}, ids, opt);
  ASSERT_EQ(both.err, nullptr);
  ASSERT_EQ(both.requests.size(), 2u);
  EXPECT_EQ(both.requests[0].reqType, 1);
  EXPECT_EQ(both.requests[1].reqType, 28);
  EXPECT_EQ(both.requests[0].start, both.requests[1].start);
  for (int i = 0; i < 2; ++i) {
    const pdns::Message& m = both.requests[i].msg;
    EXPECT_EQ(m.header.id, 40 + i);
    EXPECT_TRUE(m.header.recursion_desired);
    EXPECT_FALSE(m.header.response);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name, N("example.org."));
    EXPECT_EQ(m.questions[0].klass, pdns::Class::kIN);
    ASSERT_EQ(m.additionals.size(), 1u);
    EXPECT_EQ(m.additionals[0], *opt);
  }
  // No family wanted is not an error: the list is just empty.
  EXPECT_TRUE(buildReqMsgs("example.org.", {}, ids, std::nullopt).requests.empty());

  std::string tooLong;
  while (tooLong.size() < 256) tooLong += "abcdefghi.";
  // The loop stops at 260 characters (26 times 10), over the 255-octet limit for a name, while
  // each label stays a legal nine. Failure must leave no half-built request list.
  BuildResult bad = buildReqMsgs(tooLong, {true, true, false}, ids, std::nullopt);
  ASSERT_NE(bad.err, nullptr);
  EXPECT_NE(bad.err->Error().find("name too long"), std::string::npos) << bad.err->Error();
  EXPECT_TRUE(bad.requests.empty());
}

TEST(GenEDNS0Options, SubnetThenPaddingInOneOPT) {
  // Without an address and with zero padding there is nothing to carry, so no OPT record is made.
  EXPECT_FALSE(genEDNS0Options({}, 0).has_value());
  const std::array<uint8_t, 4> v4{198, 51, 100, 77};
  struct Case {
    std::span<const uint8_t> ip;
    std::vector<uint8_t> subnet;
  };
  // Subnet data is a two-byte family, the prefix length, a zero scope and only the bytes the
  // prefix covers. A /24 keeps three bytes, dropping the 77; the mapped address stays family 2,
  // and its /96 keeps 12 bytes, leaving out the IPv4 part.
  for (const Case& c : std::vector<Case>{
           {v4, {0, 1, 24, 0, 198, 51, 100}},
           {kMapped, {0, 2, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}}}) {
    auto opt = genEDNS0Options(c.ip, 3);
    ASSERT_TRUE(opt.has_value());
    EXPECT_TRUE(opt->header.name.IsRoot());
    EXPECT_EQ(opt->header.type, Type::kOPT);
    // An OPT record reuses the class field for the UDP payload size and the TTL field for extended
    // flags, so neither has its usual meaning here.
    EXPECT_EQ(static_cast<uint16_t>(opt->header.klass), 1350);
    EXPECT_EQ(opt->header.ttl, 0xE0008000u);
    const auto& options = std::get<pdns::OPTData>(opt->data).options;
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].code, pdns::kOptionClientSubnet);
    EXPECT_EQ(options[0].data, c.subnet);
    EXPECT_EQ(options[1].code, pdns::kOptionPadding);
    EXPECT_EQ(options[1].data, std::vector<uint8_t>(3, 0));
  }
}

TEST(AnswersRequest, OnlyTheSameIdAndQuestionMatch) {
  uint16_t id = 0x1234;
  BuildResult b = buildReqMsgs("Example.ORG.", {true, false, false}, [&] { return id; }, std::nullopt);
  ASSERT_EQ(b.requests.size(), 1u);
  const dnsRequest& req = b.requests[0];
  // Goes through Pack and parseResponse, so the matcher sees records as the parser fills them in,
  // including the response flag.
  auto reply = [](uint16_t rid, const std::string& name, Type t, bool response = true) {
    pdns::Message m = pdns::MakeQuery(rid, N(name), t);
    m.header.response = response;
    return parseResponse(*m.Pack()).rec;
  };
  struct Case {
    const char* what;
    IPRecord rec;
    bool match;
  };
  for (const Case& c : std::vector<Case>{
           {"same, other case", reply(0x1234, "example.org.", Type::kA), true},
           {"wrong id", reply(0x1235, "example.org.", Type::kA), false},
           {"wrong name", reply(0x1234, "example.net.", Type::kA), false},
           {"wrong type", reply(0x1234, "example.org.", Type::kAAAA), false},
           {"a query, not a reply", reply(0x1234, "example.org.", Type::kA, false), false}}) {
    EXPECT_EQ(answersRequest(c.rec, req), c.match) << c.what;
  }
  IPRecord noQuestion = reply(0x1234, "example.org.", Type::kA);
  // A record that lost its question must not match on the ID alone.
  noQuestion.Question.reset();
  EXPECT_FALSE(answersRequest(noQuestion, req));
}

TEST(RandomID, IdsDoNotCountUp) {
  std::vector<uint16_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(RandomID());
  bool sequential = true;
  // The cast lets 65535 followed by 0 count as a step of one. One pair that breaks the run is
  // enough to pass.
  for (size_t i = 1; i < ids.size(); ++i) sequential &= ids[i] == static_cast<uint16_t>(ids[i - 1] + 1);
  EXPECT_FALSE(sequential);
}

}  // namespace
}  // namespace korrin::app::dns
