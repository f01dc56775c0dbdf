/*
 * Steps through messages with Parser, which reads one header or one record's data at a time, where
 * Message::Unpack accepts or refuses the message as a whole. The caller names the section with
 * each call, and the sections must be taken in wire order. A header has to be followed by reading
 * or skipping its data before the next header can be read. Finish succeeds once every section has
 * been passed.
 */
#include "platform/dns/parser.h"

#include <gtest/gtest.h>

#include "platform/tests/dns/dns_test_util.h"

namespace tivane::platform::dns {
namespace {

using testing::N;
using testing::Rr;
using testing::Unhex;

// An answer section of A 192.0.2.1, an AAAA of 3 bytes, and A 192.0.2.3.
std::vector<uint8_t> AnswerWithOneBadRecord() {
  // The bad AAAA declares 3 bytes and has 3, so its end is still known and the next record can be
  // found. After the three answers comes one NS record in the authority section.
  return Unhex(
      "0001 8180 0001 0003 0001 0000"
      "0161 00 0001 0001"
      "c00c 0001 0001 0000003c 0004 c0000201"
      "c00c 001c 0001 0000003c 0003 200102"
      "c00c 0001 0001 0000003c 0004 c0000203"
      "c00c 0002 0001 0000003c 0002 c00c");
}

TEST(DnsParser, KeepsWhatWasReadBeforeABadRecordAndCanSkipIt) {
  std::vector<uint8_t> bytes = AnswerWithOneBadRecord();
  // Unpack refuses everything because of the one record, which is the contrast to the steps below.
  ASSERT_FALSE(Message::Unpack(bytes).ok());

  Result<Parser> p = Parser::Start(bytes);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->header().id, 1);
  EXPECT_EQ(p->Count(Section::kAnswer), 3);
  ASSERT_TRUE(p->SkipSection(Section::kQuestion).ok());

  Result<ResourceHeader> h = p->NextHeader(Section::kAnswer);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->name, N("a."));
  EXPECT_EQ(h->ttl, 60u);
  Result<RData> d = p->Data();
  ASSERT_TRUE(d.ok());
  // The last address byte tells the two A records apart: 1 here, 3 after the skip.
  EXPECT_EQ(std::get<AData>(*d).address[3], 1);

  h = p->NextHeader(Section::kAnswer);
  // The header itself is sound; the wrong size shows only when the data is read.
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->type, Type::kAAAA);
  d = p->Data();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.err().code(), Errc::kBadRData);
  // The failure left the parser on that record: skipping it goes on.
  ASSERT_TRUE(p->SkipData().ok());

  Result<Resource> r = p->NextResource(Section::kAnswer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<AData>(r->data).address[3], 3);
  Result<ResourceHeader> done = p->NextHeader(Section::kAnswer);
  ASSERT_FALSE(done.ok());
  // The end of a section is reported as an error code of its own, so a loop must tell it from a
  // damaged record.
  EXPECT_EQ(done.err().code(), Errc::kSectionDone);

  r = p->NextResource(Section::kAuthority);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<NSData>(r->data).host, N("a."));
  // The additional section is empty, so reading the last authority record moves the parser past it
  // to the end.
  EXPECT_EQ(p->section(), Section::kDone);
  EXPECT_TRUE(p->Finish().ok());
}

TEST(DnsParser, SectionsComeInWireOrder) {
  Message m = MakeQuery(5, N("a."), Type::kA);
  m.answers = {Rr("a.", 1, AData{}), Rr("a.", 1, AData{})};
  m.additionals = {Rr("a.", 1, AData{})};
  std::vector<uint8_t> bytes = *m.Pack();
  Result<Parser> p = Parser::Start(bytes);
  ASSERT_TRUE(p.ok());

  // A success becomes an empty optional, which equals no error code, so a call that wrongly
  // succeeds fails the comparison.
  auto code = [](const auto& result) {
    return result.ok() ? std::optional<Errc>() : result.err().code();
  };
  EXPECT_EQ(code(p->NextHeader(Section::kAnswer)), Errc::kWrongSection);  // a question is left
  EXPECT_EQ(code(p->Data()), Errc::kWrongSection);                        // no header read
  // Finish refuses while records are unread; the same call succeeds at the end of the test.
  EXPECT_EQ(code(p->Finish()), Errc::kWrongSection);
  ASSERT_TRUE(p->NextQuestion().ok());
  EXPECT_EQ(code(p->NextQuestion()), Errc::kSectionDone);
  ASSERT_TRUE(p->NextHeader(Section::kAnswer).ok());
  EXPECT_EQ(code(p->NextHeader(Section::kAnswer)), Errc::kWrongSection);  // data not read
  ASSERT_TRUE(p->SkipData().ok());
  EXPECT_EQ(code(p->NextHeader(Section::kAdditional)), Errc::kWrongSection);  // an answer is left
  // One answer was skipped by hand, and this passes the one that is left.
  ASSERT_TRUE(p->SkipSection(Section::kAnswer).ok());
  // No authority records: that section is already passed.
  EXPECT_EQ(code(p->NextHeader(Section::kAuthority)), Errc::kSectionDone);
  ASSERT_TRUE(p->NextResource(Section::kAdditional).ok());
  EXPECT_TRUE(p->Finish().ok());
}

TEST(DnsParser, EmptyNameErrorAnswer) {
  // The low four bits of the flags 8183 hold response code 3, name error.
  std::vector<uint8_t> bytes = Unhex("0007 8183 0001 0000 0000 0000 0161 00 0001 0001");
  Result<Parser> p = Parser::Start(bytes);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->header().rcode, RCode::kNameError);
  ASSERT_TRUE(p->SkipSection(Section::kQuestion).ok());
  Result<ResourceHeader> h = p->NextHeader(Section::kAnswer);
  ASSERT_FALSE(h.ok());
  // No answers looks the same as a finished section, so the reason has to come from the response
  // code in the header.
  EXPECT_EQ(h.err().code(), Errc::kSectionDone);
}

}  // namespace
}  // namespace tivane::platform::dns
