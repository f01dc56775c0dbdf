/*
 * Checks the byte-level parts of Vision without any connection: padding a buffer into a block,
 * taking blocks apart again, testing for whole TLS records, splitting buffers too full to be
 * padded, and recognising hellos. A block is an optional 16-byte user id, a 5-byte header with
 * command, content length and padding length, then content and zero padding. Since a buffer holds
 * 8192 bytes, at most 8171 are left for content in a first block, a limit that several tables lean
 * on. TrafficState carries what must survive from one call to the next, so each case starts with a
 * fresh one and feeds its reads in order.
 */
#include "proxy/vision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/buf_util.h"
#include "testutil/log_capture.h"

namespace korrin::proxy {
namespace {

namespace buf = common::buf;
using common::context::Background;

const std::array<std::uint8_t, 16> kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const PaddingSeed kSeed = {900, 500, 900, 256};

std::string S(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}
std::string UserText() { return std::string(kUser.begin(), kUser.end()); }

// Puts the text into one buffer, so it has to fit the buffer's capacity; the tests use this to
// control exactly where a stream is cut.
buf::BufferPtr Buf(const std::string& s) {
  auto b = buf::New();
  b->Write(testutil::AsBytes(s));
  return b;
}

bool HasLine(const testutil::LogCapture& log, const std::string& text) {
  for (const auto& l : log.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Long padding fills short content up: for 100 bytes it is 900 - 100 plus 0 to 499, hence 800 to
// 1299. Content of 1000 is past the bound and gets 0 to 255 although long padding was asked for.
// The room in the buffer caps both kinds: 8192 - 21 - 8000 leaves 171, and 8171 leaves nothing.
TEST(VisionPadding, BlockSizes) {
  struct Case {
    const char* name;
    int content;  // -1: no content buffer
    bool longPadding;
    int minPad, maxPad;
  } cases[] = {
      {"short content, long padding", 100, true, 800, 1299},
      {"content at the bound gets short padding", 1000, true, 0, 255},
      {"no long padding asked", 100, false, 0, 255},
      {"a full block has no room", 8171, true, 0, 0},
      {"room left for 171", 8000, false, 0, 171},
      {"empty block", -1, true, 900, 1399},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int lo = 1 << 20, hi = -1;
    // The padding length is random, so each case is drawn 200 times and only the limits are
    // checked, not that both ends of the range are reached.
    for (int i = 0; i < 200; ++i) {
      // Made anew for every draw because VisionPadding empties it; reusing it would give blocks
      // without the user id and shift every offset below.
      std::vector<std::uint8_t> user(kUser.begin(), kUser.end());
      auto b = VisionPadding(testutil::MakeBuffer(c.content), CommandContinue, user, c.longPadding,
                             Background(), kSeed);
      ASSERT_TRUE(user.empty());
      const int n = std::max(c.content, 0);
      ASSERT_LE(b->Len(), buf::BufferSize);
      const auto bytes = b->Bytes();
      ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 16), UserText());
      ASSERT_EQ(bytes[16], CommandContinue);
      ASSERT_EQ(bytes[17] << 8 | bytes[18], n);
      const int pad = bytes[19] << 8 | bytes[20];
      ASSERT_EQ(b->Len(), 21 + n + pad);
      ASSERT_EQ(std::string(bytes.begin() + 21, bytes.begin() + 21 + n), testutil::Pattern(n));
      for (int k = 21 + n; k < b->Len(); ++k) ASSERT_EQ(bytes[k], 0);
      lo = std::min(lo, pad);
      hi = std::max(hi, pad);
    }
    EXPECT_GE(lo, c.minPad);
    EXPECT_LE(hi, c.maxPad);
  }
}

// The same vector goes to both calls, and the first one empties it. The second block therefore
// begins directly with its header: its padding length is at bytes 3 and 4, where the first block
// has it at 19 and 20.
TEST(VisionPadding, OnlyTheFirstBlockCarriesTheUser) {
  std::vector<std::uint8_t> user(kUser.begin(), kUser.end());
  auto first = VisionPadding(testutil::MakeBuffer(5), CommandContinue, user, false, Background(), kSeed);
  auto second = VisionPadding(testutil::MakeBuffer(5), CommandEnd, user, false, Background(), kSeed);
  EXPECT_EQ(first->Len(), 16 + 5 + 5 + (first->Byte(19) << 8 | first->Byte(20)));
  EXPECT_EQ(second->Len(), 5 + 5 + (second->Byte(3) << 8 | second->Byte(4)));
  EXPECT_EQ(second->Byte(0), CommandEnd);
  EXPECT_EQ(second->Byte(2), 5);
}

// The unpadder has to resume at any byte. In the split-header case the first read ends after
// command 0 and the length bytes 0 and 2; the next read supplies the padding length 1, then "hi",
// one padding byte and a last block with "!", giving "ahi!". A first read shorter than 16 + 5
// bytes, or one that does not start with the user id, is passed on untouched.
TEST(VisionUnpadding, GoldenStreams) {
  const std::string u = UserText();
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string want;
    bool within;  // a block still open at the end
  } cases[] = {
      {"20 bytes with the user pass unchanged", {u + "abcd"}, u + "abcd", false},
      {"one end block, plain bytes after it", {u + S({1, 0, 3, 0, 2}) + "abc" + S({0, 0}) + "tail"},
       "abctail", false},
      {"header split after its third byte",
       {u + S({0, 0, 1, 0, 0}) + "a" + S({0, 0, 2}), S({0, 1}) + "hi" + S({0}) + S({2, 0, 1, 0, 0}) + "!"},
       "ahi!", false},
      {"continue blocks, padding across reads",
       {u + S({0, 0, 1, 0, 4}) + "x" + S({0, 0}), S({0, 0, 0, 0, 1, 0, 0}) + "y"}, "xy", true},
      {"direct command ends like end", {u + S({2, 0, 1, 0, 0}) + "z" + "raw"}, "zraw", false},
      {"foreign first bytes stay plain", {std::string(30, 'q')}, std::string(30, 'q'), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions run the same bytes, each on its own half of the state; the other half must
    // keep its initial -1. A finished continue block still counts as open, since another header
    // has to follow it.
    for (bool uplink : {true, false}) {
      TrafficState s(kUser);
      std::string got;
      for (auto& r : c.reads) {
        auto out = VisionUnpadding(Buf(r), s, uplink, Background());
        ASSERT_NE(out, nullptr);
        got += out->String();
      }
      EXPECT_EQ(got, c.want);
      const VisionHalf& h = s.Reader(uplink);
      EXPECT_EQ(h.RemainingCommand != -1, c.within);
      const VisionHalf& other = uplink ? s.Outbound : s.Inbound;
      EXPECT_EQ(other.RemainingCommand, -1);
    }
  }
}

TEST(VisionUnpadding, RoundTripThroughPadding) {
  testutil::LogCapture log;
  std::vector<std::uint8_t> user(kUser.begin(), kUser.end());
  std::string wire;
  std::string want;
  for (int i = 0; i < 5; ++i) {
    // Contents of 0, 300, 600, 900 and 1200 bytes, each with its own pattern so that mixed-up
    // blocks would show. Only the last one carries the end command, which makes the plain "after"
    // behind it readable without a header.
    auto b = VisionPadding(testutil::MakeBuffer(300 * i, i), i == 4 ? CommandEnd : CommandContinue,
                           user, true, Background(), kSeed);
    wire += b->String();
    want += testutil::Pattern(300 * i, i);
  }
  wire += "after";
  want += "after";
  TrafficState s(kUser);
  std::string got;
  // The step of 777 bears no relation to the block sizes, so the cuts fall wherever the random
  // padding puts them, inside headers, content or padding.
  for (std::size_t at = 0; at < wire.size(); at += 777) {
    got += VisionUnpadding(Buf(wire.substr(at, 777)), s, false, Background())->String();
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(HasLine(log, "Vision unpadding new block, content 1200 padding "));
  EXPECT_TRUE(HasLine(log, "VisionPadding 0 "));
}

// True only if the data is a gapless run of application-data records ending exactly at the last
// byte; buffer borders do not matter. In the two-record case the first header says one byte, which
// comes from the second buffer, and the next header follows it directly. An empty list passes,
// while a record of length zero does not.
TEST(IsCompleteRecord, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> bufs;
    bool want;
  } cases[] = {
      {"empty", {}, true},
      {"one record", {S({0x17, 3, 3, 0, 2, 9, 9})}, true},
      {"two records across buffers", {S({0x17, 3, 3, 0, 1}), S({9, 0x17, 3, 3, 0, 1, 8})}, true},
      {"length zero", {S({0x17, 3, 3, 0, 0})}, false},
      {"ends beyond the data", {S({0x17, 3, 3, 0, 5, 1})}, false},
      {"handshake record", {S({0x16, 3, 3, 0, 1, 1})}, false},
      {"header cut", {S({0x17, 3, 3, 0, 1, 1, 0x17, 3})}, false},
      {"wrong version", {S({0x17, 3, 1, 0, 1, 1})}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    buf::MultiBuffer mb;
    for (auto& b : c.bufs) mb.push_back(Buf(b));
    EXPECT_EQ(IsCompleteRecord(mb), c.want);
  }
}

// A full buffer of 8192 bytes leaves no room for the user id and header, so it is cut in two,
// preferably where its last record starts. A start at 21 is just late enough, as it leaves 8171
// bytes, the most a block can hold; a start at 10 would leave too much, so the buffer is halved. A
// last start at 8189 leads to halving too, without falling back to the earlier one at 5000.
TEST(ReshapeMultiBuffer, Splits) {
  testutil::LogCapture log;
  // Record starts at the given offsets; a negative one is a lone 0x17 there.
  auto withPatterns = [](std::vector<int> at) {
    auto b = buf::New();
    b->Extend(8192);
    for (int a : at) {
      b->SetByte(a < 0 ? -a : a, 0x17);
      if (a < 0) continue;
      b->SetByte(a + 1, 3);
      b->SetByte(a + 2, 3);
    }
    return b;
  };
  struct Case {
    const char* name;
    std::vector<int> patterns;
    std::vector<int> want;
  } cases[] = {
      {"at the last record start", {5000}, {100, 5000, 3192}},
      {"no record start", {}, {100, 4096, 4096}},
      {"record start too early", {10}, {100, 4096, 4096}},
      {"the last of two", {3000, 6000}, {100, 6000, 2192}},
      {"a lone 0x17 after it", {5000, -7000, -8191}, {100, 5000, 3192}},
      {"the last one past the block content", {5000, 8189}, {100, 4096, 4096}},
      {"among the first bytes", {-30, 21, -25}, {100, 21, 8171}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    buf::MultiBuffer mb;
    mb.push_back(testutil::MakeBuffer(100));
    mb.push_back(withPatterns(c.patterns));
    auto out = ReshapeMultiBuffer(Background(), mb);
    EXPECT_EQ(testutil::Sizes(out), c.want);
    // The buffers move to the result and the input list is left empty, so a caller must go on with
    // the returned list.
    EXPECT_TRUE(mb.empty());
  }
  EXPECT_TRUE(HasLine(log, "ReshapeMultiBuffer 100 5000 3192"));
  // 8170 bytes still fit a block, so nothing is split and the sizes stay as they were.
  auto small = testutil::MakeMB({8170, 3});
  auto same = ReshapeMultiBuffer(Background(), small);
  EXPECT_EQ(testutil::Sizes(same), (std::vector<int>{8170, 3}));
}

// A TLS 1.3 server hello as a server sends it: record header, handshake
// header, version, random, session id, cipher, compression, extensions.
std::string ServerHello(std::uint16_t cipher, bool tls13, int sessionIDLen = 32) {
  std::string body = S({3, 3}) + std::string(32, 'r') + S({sessionIDLen}) +
                     std::string(static_cast<std::size_t>(sessionIDLen), 's') +
                     S({cipher >> 8, cipher & 0xff, 0});
  // Both kinds announce version 3.3 in the body; only the supported_versions extension with 3.4
  // marks TLS 1.3. The other variant puts a different extension in its place, so the detector has
  // to search for the right one.
  std::string ext = tls13 ? S({0, 0x2B, 0, 2, 3, 4}) : S({0xff, 1, 0, 1, 0});
  ext += S({0, 0x33, 0, 0x24, 0, 0x1d, 0, 0x20}) + std::string(32, 'k');
  body += S({static_cast<int>(ext.size() >> 8), static_cast<int>(ext.size() & 0xff)}) + ext;
  std::string hs = S({2, 0, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xff)}) + body;
  return S({0x16, 3, 3, static_cast<int>(hs.size() >> 8), static_cast<int>(hs.size() & 0xff)}) + hs;
}

// The filter count starts at 8; a recognised server hello sets it to 0, and a client hello only
// takes off one, leaving 7. The split case cuts a 127-byte hello at 80, so the first call sees the
// cipher but not the version extension. It must remember that 47 bytes are outstanding and decide
// on the second call.
TEST(VisionFilterTls, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> bufs;
    bool direct, tls12, tls;
    std::uint16_t cipher;
    std::int32_t filterLeft;
    const char* line;
  } cases[] = {
      {"tls 1.3 aes-gcm", {ServerHello(0x1301, true)}, true, true, true, 0x1301, 0,
       "VisionFilterTls found tls 1.3! "},
      {"tls 1.3 ccm8 stays padded", {ServerHello(0x1305, true)}, false, true, true, 0x1305, 0,
       "TLS_AES_128_CCM_8_SHA256"},
      {"unknown cipher", {ServerHello(0x00ff, true)}, false, true, true, 0x00ff, 0,
       "Old cipher: ff"},
      {"tls 1.2 hello", {ServerHello(0xc02f, false)}, false, true, true, 0xc02f, 0,
       "VisionFilterTls found tls 1.2! "},
      {"split hello is inconclusive first",
       {ServerHello(0x1302, true).substr(0, 80), ServerHello(0x1302, true).substr(80)}, true, true,
       true, 0x1302, 0, "VisionFilterTls inconclusive server hello 80 47"},
      {"short hello", {S({0x16, 3, 3, 0, 10, 2, 0, 0, 6}) + std::string(6, 0)}, false, true, true,
       0, 0, "VisionFilterTls short server hello, tls 1.2 or older? 15 15"},
      // The session-id length comes from the peer: 255 points past the buffer.
      {"session id length past the buffer",
       {[] {
          // Byte 43 holds the session-id length, after 5 + 4 + 2 + 32 bytes. With 255 there, the
          // cipher would be looked for at 44 + 255 = 299, far beyond the 127 bytes present, so the
          // detector has to give up without reading it.
          std::string h = ServerHello(0x1301, true);
          h[43] = static_cast<char>(255);
          return h;
        }()},
       false, true, true, 0, 0, "short server hello"},
      {"client hello", {S({0x16, 3, 1, 0, 4, 1, 0, 0, 0})}, false, false, true, 0, 7,
       "VisionFilterTls found tls client hello! 9"},
      {"eight buffers stop filtering", std::vector<std::string>(8, "plain data"), false, false,
       false, 0, 0, "VisionFilterTls stop filtering80"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    TrafficState s(kUser);
    // Each buffer as its own write, as the two directions hand them over.
    for (auto& b : c.bufs) VisionFilterTls(buf::MultiBuffer(Buf(b)), s, Background());
    // Only the plain-data case has eight buffers. Passing them again as one list shows that
    // buffers are counted and not calls; their ten bytes each add up to the 80 in the expected log
    // line.
    if (c.bufs.size() == 8) {
      buf::MultiBuffer all;
      for (auto& b : c.bufs) all.push_back(Buf(b));
      TrafficState t(kUser);
      VisionFilterTls(all, t, Background());
      EXPECT_LE(t.NumberOfPacketToFilter.load(), 0);
    }
    EXPECT_EQ(s.EnableDirectCopy.load(), c.direct);
    EXPECT_EQ(s.IsTLS12orAbove.load(), c.tls12);
    EXPECT_EQ(s.IsTLS.load(), c.tls);
    EXPECT_EQ(s.Cipher.load(), c.cipher);
    EXPECT_EQ(s.NumberOfPacketToFilter.load(), c.filterLeft);
    EXPECT_TRUE(HasLine(log, c.line)) << testing::PrintToString(log.Lines());
  }
}

}  // namespace
}  // namespace korrin::proxy
