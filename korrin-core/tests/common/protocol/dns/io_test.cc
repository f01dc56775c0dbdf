/*
 * Checks how DNS messages are cut out of a stream and put back into one. A scripted reader
 * supplies chosen buffer boundaries and a capturing writer records what arrives, so the tests
 * control and see the exact grouping of bytes. Over TCP a two-byte length precedes each message;
 * over UDP each buffer is a message of its own. Packing is compared with the message's own packed
 * form.
 */
#include "common/protocol/dns/io.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace korrin::common::protocol::dns {
namespace {

// Hands out the scripted reads one by one, then end of stream.
class Scripted final : public buf::Reader {
 public:
  // The outer list is one entry per read, the inner list one string per buffer of that read.
  explicit Scripted(std::vector<std::vector<std::string>> reads) {
    for (auto& r : reads) reads_.push_back(std::move(r));
  }
  buf::ReadResult ReadMultiBuffer() override {
    // Counted before the end-of-stream check, so reads past the script count too.
    ++calls;
    if (reads_.empty()) return {{}, io::ErrEOF()};
    buf::MultiBuffer mb;
    for (const std::string& s : reads_.front()) {
      buf::BufferPtr b = buf::New();
      (void)b->WriteString(s);
      mb.push_back(std::move(b));
    }
    reads_.pop_front();
    return {std::move(mb), nullptr};
  }
  int calls = 0;

 private:
  std::deque<std::vector<std::string>> reads_;
};

class Capture final : public buf::Writer {
 public:
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    // One entry per call, so a test can tell a single write of two buffers from two writes.
    writes.push_back({});
    for (auto& b : mb) writes.back().push_back(b->String());
    return nullptr;
  }
  std::vector<std::vector<std::string>> writes;
};

// Big-endian length prefix: 8193 is 0x2001 and gives the bytes 0x20 0x01. The braces build a
// string from two characters; parentheses would select the constructor that takes a count and a
// fill character.
std::string Len(size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }

TEST(TCPReader, LengthFramedMessages) {
  const std::string big(8192, 'x');
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> reads;
    std::vector<std::string> messages;
    std::string end;  // the text of the error after the messages
  };
  // The length may be split between reads and the body between buffers. The limit is 8192 bytes,
  // and 8193 is refused on the length alone, with just three body bytes supplied.
  const std::vector<Case> cases = {
      {"two in one segment", {{Len(3) + "abc" + Len(2) + "de"}}, {"abc", "de"}, "EOF"},
      {"split across buffers", {{Len(5).substr(0, 1)}, {Len(5).substr(1) + "ab", "cde"}}, {"abcde"}, "EOF"},
      {"length 0 is an empty message", {{Len(0)}}, {""}, "EOF"},
      {"length 8192 fits", {{Len(8192) + big.substr(0, 8000), big.substr(8000)}}, {big}, "EOF"},
      {"length 8193 is refused", {{Len(8193) + "abc"}}, {}, "message size too large: 8193"},
      {"end between the length bytes", {{Len(3).substr(0, 1)}}, {}, "unexpected EOF"},
      {"end inside a message", {{Len(3) + "a"}}, {}, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TCPReader r(std::make_shared<Scripted>(c.reads));
    for (const std::string& m : c.messages) {
      MessageResult got = r.ReadMessage();
      ASSERT_EQ(got.err, nullptr);
      EXPECT_EQ(got.msg->String(), m);
    }
    MessageResult last = r.ReadMessage();
    ASSERT_NE(last.err, nullptr);
    // Matched as a part of the text, so an error may carry more words around it.
    EXPECT_NE(last.err->Error().find(c.end), std::string::npos) << last.err->Error();
  }
}

TEST(UDPReader, ServesAWholeReadBeforeReadingAgain) {
  auto inner = std::make_shared<Scripted>(std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d"}});
  UDPReader r(inner);
  for (const char* want : {"a", "b", "c"}) EXPECT_EQ(r.ReadMessage().msg->String(), want);
  // Three messages came from a single read; the inner reader is asked again once its buffers are
  // used up.
  EXPECT_EQ(inner->calls, 1);
  EXPECT_EQ(r.ReadMessage().msg->String(), "d");
  EXPECT_EQ(r.ReadMessage().err, io::ErrEOF());
}

TEST(TCPWriter, LengthAndMessageInOneWriteEmptyWritesNothing) {
  auto cap = std::make_shared<Capture>();
  TCPWriter w(cap);
  buf::BufferPtr b = buf::New();
  (void)b->WriteString("hello");
  ASSERT_EQ(w.WriteMessage(std::move(b)), nullptr);
  ASSERT_EQ(w.WriteMessage(buf::New()), nullptr);
  ASSERT_EQ(w.WriteMessage(nullptr), nullptr);
  // The empty and the null message both report success yet never reach the inner writer, so no
  // zero length goes out.
  ASSERT_EQ(cap->writes.size(), 1u);
  EXPECT_EQ(cap->writes[0], (std::vector<std::string>{Len(5), "hello"}));
}

TEST(PackMessage, ExactlyThePackedBytes) {
  auto m = tivane::platform::dns::MakeQuery(7, *tivane::platform::dns::Name::Parse("example.org."),
                                            tivane::platform::dns::Type::kA);
  auto b = PackMessage(m);
  ASSERT_TRUE(b.ok());
  auto want = *m.Pack();
  // The buffer holds the bare message without a length prefix, which the TCP writer adds.
  EXPECT_EQ(std::vector<uint8_t>((*b)->Bytes().begin(), (*b)->Bytes().end()), want);
}

}  // namespace
}  // namespace korrin::common::protocol::dns
