// Malformed wire messages, each refused with its own error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dns/message.h"
#include "platform/tests/dns/dns_test_util.h"

namespace tivane::platform::dns {
namespace {

using testing::Unhex;

// Header of a response with the given counts.
std::string H(int qd, int an = 0, int ns = 0, int ar = 0) {
  // The text is 30 characters and a terminator as long as the counts lie in 0 to 65535, since each
  // then takes exactly four hex digits.
  char buf[64];
  // ID 1 with flags 0x8180: response, recursion desired, recursion available. H(1, 2) ends in 0001
  // 0002 0000 0000.
  std::snprintf(buf, sizeof buf, "0001 8180 %04x %04x %04x %04x ", qd, an, ns, ar);
  return buf;
}

// The character must be a hex digit: 126 of them make 63 bytes, so 'a' gives bytes of 0xaa. With
// its length byte 3f the label takes 64 bytes, and four such labels plus the root make 257.
std::string Label63(char c) { return "3f" + std::string(126, c); }

// One question "a." A IN, for messages whose fault is in a record.
const std::string kQ = "0161 00 0001 0001 ";
// Owner name pointer to the question, then type, class, TTL.
std::string Rec(const std::string& type) { return "c00c " + type + " 0001 00000001 "; }

// One row: hex text for Unhex and the error code that Unpack must report for it.
struct Case {
  const char* what;
  std::string hex;
  Errc code;
};

// Pointer targets count from the start of the message, and the 12-byte header puts the first name
// at offset 12, hence c00c. kQ takes 7 bytes, so a second question starts at 19, which is c013. In
// the chain that turns forward, the second name at 20 points to 13, where the label bytes c0 12
// read as a pointer to 18. That lies after 13, so it counts as forward although it is still before
// 20.
std::vector<Case> Cases() {
  // Lengths decide between two codes. Data that ends before a field is complete gives kTruncated,
  // while a complete field of the wrong size or order gives kBadRData. The short OPT shows the
  // first: its 6 data bytes hold a 4-byte option header announcing 4 bytes, and 2 are left.
  return {
      {"empty", "", Errc::kTruncated},
      {"header cut short", "0001 8180 0000 0000 0000 00", Errc::kTruncated},
      {"more questions than data", H(2) + kQ, Errc::kTruncated},
      {"more answers than data", H(1, 2) + kQ + Rec("0001") + "0004 c0000201", Errc::kTruncated},
      {"more additionals than data", H(0, 0, 0, 1), Errc::kTruncated},
      {"question without type and class", H(1) + "0161 00 0001", Errc::kTruncated},
      {"pointer loop", H(1) + "0161 c00c 0001 0001", Errc::kPointerLoop},
      {"pointer to the start of its own name", H(2) + kQ + "0162 c013 0001 0001",
       Errc::kPointerLoop},
      {"pointer to itself", H(1) + "c00c 0001 0001", Errc::kPointerForward},
      {"pointer forward", H(1) + "c010 0001 0001 0161 00", Errc::kPointerForward},
      // The second name points into the first one's label, at bytes that read as a pointer onward.
      {"pointer chain turning forward", H(2) + "02c012 00 0001 0001" + "c00d 0001 0001",
       Errc::kPointerForward},
      {"pointer past the end", H(1) + "c0ff 0001 0001", Errc::kPointerOutOfRange},
      {"pointer into the header", H(1) + "c005 0001 0001", Errc::kPointerOutOfRange},
      {"pointer cut in half", H(1) + "0161 c0", Errc::kTruncated},
      {"label length 64", H(1) + "40" + std::string(128, '6') + "00 0001 0001",
       Errc::kLabelTooLong},
      {"reserved label type 0x80", H(1) + "8061 00 0001 0001", Errc::kLabelTooLong},
      {"label past the end", H(1) + "0561 62", Errc::kTruncated},
      {"name over 255 bytes",
       H(1) + Label63('a') + Label63('b') + Label63('c') + Label63('d') + "00 0001 0001",
       Errc::kNameTooLong},
      // 193 bytes of name at offset 12, then 128 more bytes in front of a pointer to it.
      {"name over 255 bytes through a pointer",
       H(2) + Label63('a') + Label63('b') + Label63('c') + "00 0001 0001" + Label63('d') +
           Label63('e') + "c00c 0001 0001",
       Errc::kNameTooLong},
      {"record data cut short", H(1, 1) + kQ + Rec("0001") + "0004 c000", Errc::kTruncated},
      {"record header cut short", H(1, 1) + kQ + "c00c 0001 0001 0000", Errc::kTruncated},
      {"A of 3 bytes", H(1, 1) + kQ + Rec("0001") + "0003 c00002", Errc::kBadRData},
      {"AAAA of 4 bytes", H(1, 1) + kQ + Rec("001c") + "0004 c0000201", Errc::kBadRData},
      {"bytes after a CNAME's name", H(1, 1) + kQ + Rec("0005") + "0005 0162 00 ffff",
       Errc::kTrailingData},
      {"CNAME name longer than its data", H(1, 1) + kQ + Rec("0005") + "0002 0162 00",
       Errc::kTruncated},
      {"MX without its name", H(1, 1) + kQ + Rec("000f") + "0002 000a", Errc::kTruncated},
      {"SOA without serial", H(1, 1) + kQ + Rec("0006") + "0004 c00c c00c", Errc::kTruncated},
      {"TXT string past its data", H(1, 1) + kQ + Rec("0010") + "0003 05 6162", Errc::kTruncated},
      {"OPT option past its data", H(0, 0, 0, 1) + "00 0029 04d0 00000000 0006 000c 0004 0000",
       Errc::kTruncated},
      {"SRV short", H(1, 1) + kQ + Rec("0021") + "0004 0001 0002", Errc::kTruncated},
      {"HTTPS keys out of order",
       H(1, 1) + kQ + Rec("0041") + "000d 0001 00 0003 0002 01bb 0001 0000", Errc::kBadRData},
      {"HTTPS port of one byte", H(1, 1) + kQ + Rec("0041") + "0008 0001 00 0003 0001 01",
       Errc::kBadRData},
      {"HTTPS parameter past its data", H(1, 1) + kQ + Rec("0041") + "0007 0001 00 0005 0009",
       Errc::kTruncated},
      {"trailing bytes", H(1) + kQ + "00", Errc::kTrailingData},
      {"trailing bytes after records", H(1, 1) + kQ + Rec("0001") + "0004 c0000201 0000",
       Errc::kTrailingData},
  };
}

TEST(DnsMalformed, EachFaultHasItsError) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = Unhex(c.hex);
    Result<Message> m = Message::Unpack(bytes);
    // A message that parses ends the whole test here, since err() below needs a failed result. The
    // trace names the row.
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.err().code(), c.code) << m.err().message();
    EXPECT_FALSE(m.err().message().empty());
  }
}

// The fixed parts above are well-formed: without the fault they parse.
TEST(DnsMalformed, TheCasesDifferFromGoodMessagesOnlyInTheirFault) {
  // The HTTPS record is the counterpart of the key order fault: key 1 comes before key 3, and 3 +
  // 7 + 6 bytes give the data length 0010.
  for (std::string hex :
       {H(1) + kQ, H(1, 1) + kQ + Rec("0001") + "0004 c0000201",
        H(1, 1) + kQ + Rec("0041") + "0010 0001 00 0001 0003 026832 0003 0002 01bb",
        H(0, 0, 0, 1) + "00 0029 04d0 00000000 0008 000c 0004 00000000"}) {
    Result<Message> m = Message::Unpack(Unhex(hex));
    // The streamed text is evaluated only when the check fails, so err() is not called on a good
    // result.
    EXPECT_TRUE(m.ok()) << hex << ": " << m.err().message();
  }
}

TEST(DnsMalformed, MessagesOverTheTcpLimitAreRefused) {
  std::vector<uint8_t> big = Unhex(H(0));
  // One byte more than a two-byte length can express. The padding also trails a complete empty
  // message, so the size has to be judged before the trailing bytes for kTooLarge to come out.
  big.resize(65536);
  Result<Message> m = Message::Unpack(big);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.err().code(), Errc::kTooLarge);
}

TEST(DnsMalformed, ErrorsSayWhere) {
  Result<Message> m = Message::Unpack(Unhex(H(1) + "0161 c00c 0001 0001"));
  ASSERT_FALSE(m.ok());
  // The label "a" fills offsets 12 and 13, so the pointer sits at 14 and leads back to 12.
  EXPECT_EQ(m.err().message(), "compression pointer loop: to 12 at offset 14");
}

}  // namespace
}  // namespace tivane::platform::dns
