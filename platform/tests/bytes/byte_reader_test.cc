/*
 * Checks that a ByteReader yields big-endian numbers, byte runs, length-prefixed fields and
 * delimited text, and that a failed read leaves its position alone. Much of this is one table: a
 * row holds an input and a read wrapped to a common signature, and one loop runs the rows and
 * compares the result, the bytes left and the offset. The later tests cover Try, which joins
 * several reads into one, and offsets in nested and copied readers.
 */
#include "platform/bytes/byte_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tivane::platform::bytes {
namespace {

// The high four bits go first and a byte gives two digits, so 0x0a becomes "0a".
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// One read against one input: what it yields (numbers in decimal, bytes in
// hex) and how much is left after it. A failed read must leave the cursor
// exactly where it was, so the cases that fail give the input's own size.
struct ReadCase {
  const char* name;
  std::vector<uint8_t> in;
  std::function<bool(ByteReader&, std::string&)> read;
  bool ok;
  // Stays empty for a failed read, because the wrappers return before they set it.
  std::string got;
  size_t left;
};

// Adapts a read method with a number as its output to the table's signature. The caller names T,
// which can't be deduced from M; to_string widens a uint8_t to int, so 0xfe gives "254" and not a
// character.
template <typename T, typename M>
std::function<bool(ByteReader&, std::string&)> Number(M method) {
  return [method](ByteReader& r, std::string& got) {
    T v{};
    if (!(r.*method)(v)) return false;
    got = std::to_string(v);
    return true;
  };
}

std::function<bool(ByteReader&, std::string&)> Span(
    std::function<bool(ByteReader&, std::span<const uint8_t>&)> f) {
  return [f](ByteReader& r, std::string& got) {
    std::span<const uint8_t> s;
    if (!f(r, s)) return false;
    got = Hex(s);
    return true;
  };
}

TEST(ByteReaderTest, EveryReadYieldsItsFieldOrFailsWithoutMoving) {
  using R = ByteReader;
  // ReadPrefixed16 has a span form and a ByteReader form, so the bare name is ambiguous; the casts
  // pick the form a row wants.
  const auto p8 = static_cast<bool (R::*)(std::span<const uint8_t>&)>(&R::ReadPrefixed8);
  const auto p16 = static_cast<bool (R::*)(std::span<const uint8_t>&)>(&R::ReadPrefixed16);
  const auto p24 = static_cast<bool (R::*)(std::span<const uint8_t>&)>(&R::ReadPrefixed24);
  const auto sub16 = static_cast<bool (R::*)(ByteReader&)>(&R::ReadPrefixed16);
  // {0x12, 0x34} is 0x12 * 256 + 0x34 = 4660, and {1, 2, 3} is 65536 + 512 + 3 = 66051.
  // Skip(SIZE_MAX) would wrap if added to a position, yet it must fail. ReadUntil counts the
  // delimiter in its limit: "ab\r\n" needs 4, so a limit of 3 fails, while "\r\n" passes with 2.
  // On success the delimiter is consumed but not returned; an empty delimiter fails.
  const ReadCase cases[] = {
      {"u8", {0xfe, 1}, Number<uint8_t>(&R::ReadU8), true, "254", 1},
      {"u8 of nothing", {}, Number<uint8_t>(&R::ReadU8), false, "", 0},
      {"u16 big-endian", {0x12, 0x34, 9}, Number<uint16_t>(&R::ReadU16), true, "4660", 1},
      {"u16 of one byte", {0x12}, Number<uint16_t>(&R::ReadU16), false, "", 1},
      {"u24", {1, 2, 3}, Number<uint32_t>(&R::ReadU24), true, "66051", 0},
      {"u24 of two bytes", {1, 2}, Number<uint32_t>(&R::ReadU24), false, "", 2},
      {"u32", {0xff, 0, 0, 1}, Number<uint32_t>(&R::ReadU32), true, "4278190081", 0},
      {"u32 of three bytes", {1, 2, 3}, Number<uint32_t>(&R::ReadU32), false, "", 3},
      {"u64", {0x80, 0, 0, 0, 0, 0, 0, 2}, Number<uint64_t>(&R::ReadU64), true,
       "9223372036854775810", 0},
      {"u64 of seven bytes", {1, 2, 3, 4, 5, 6, 7}, Number<uint64_t>(&R::ReadU64), false, "", 7},
      {"bytes", {1, 2, 3}, Span([](R& r, auto& s) { return r.ReadBytes(2, s); }), true, "0102", 1},
      {"zero bytes", {}, Span([](R& r, auto& s) { return r.ReadBytes(0, s); }), true, "", 0},
      {"bytes past the end", {1, 2}, Span([](R& r, auto& s) { return r.ReadBytes(3, s); }), false,
       "", 2},
      {"skip", {1, 2, 3}, [](R& r, std::string&) { return r.Skip(3); }, true, "", 0},
      {"skip past the end", {1, 2, 3}, [](R& r, std::string&) { return r.Skip(4); }, false, "", 3},
      {"skip a huge count", {1}, [](R& r, std::string&) { return r.Skip(SIZE_MAX); }, false, "", 1},
      {"prefixed8", {2, 0xa, 0xb, 0xc}, Span([&](R& r, auto& s) { return (r.*p8)(s); }), true,
       "0a0b", 1},
      {"prefixed8 empty", {0}, Span([&](R& r, auto& s) { return (r.*p8)(s); }), true, "", 0},
      {"prefixed8 claims more", {3, 1, 2}, Span([&](R& r, auto& s) { return (r.*p8)(s); }), false,
       "", 3},
      {"prefixed16", {0, 1, 7}, Span([&](R& r, auto& s) { return (r.*p16)(s); }), true, "07", 0},
      {"prefixed16 cut length", {0}, Span([&](R& r, auto& s) { return (r.*p16)(s); }), false, "",
       1},
      {"prefixed24", {0, 0, 1, 7, 8}, Span([&](R& r, auto& s) { return (r.*p24)(s); }), true, "07",
       1},
      {"prefixed24 claims 65536", {1, 0, 0, 7}, Span([&](R& r, auto& s) { return (r.*p24)(s); }),
       false, "", 4},
      {"prefixed16 as a reader", {0, 2, 5, 6, 9},
       [&](R& r, std::string& got) {
         ByteReader sub;
         if (!(r.*sub16)(sub)) return false;
         got = Hex(sub.Rest()) + "@" + std::to_string(sub.offset());
         return true;
       },
       true, "0506@0", 1},
      {"sub-reader", {5, 6, 7},
       [](R& r, std::string& got) {
         ByteReader sub;
         if (!r.ReadReader(2, sub)) return false;
         uint8_t a, b, c;
         // The third read must stop at the sub-reader's end although the outer input goes on with
         // a 7. It fails without moving, so the offset stays 2 and the row expects "12".
         bool two_only = sub.ReadU8(a) && sub.ReadU8(b) && !sub.ReadU8(c);
         got = std::to_string(two_only) + std::to_string(sub.offset());
         return true;
       },
       true, "12", 1},
      {"sub-reader past the end", {5},
       [](R& r, std::string&) {
         ByteReader sub;
         return r.ReadReader(2, sub);
       },
       false, "", 1},
      {"copy into", {1, 2, 3},
       [](R& r, std::string& got) {
         uint8_t out[2];
         if (!r.ReadInto(out)) return false;
         got = Hex(out);
         return true;
       },
       true, "0102", 1},
      {"copy into too much", {1},
       [](R& r, std::string&) {
         uint8_t out[2] = {};
         return r.ReadInto(out);
       },
       false, "", 1},
      {"expect text", {'P', 'R', 'O', 'X', 'Y'}, [](R& r, std::string&) { return r.Expect("PRO"); },
       true, "", 2},
      {"expect a mismatch", {'P', 'R', 'X'}, [](R& r, std::string&) { return r.Expect("PRO"); },
       false, "", 3},
      {"expect more than there is", {'P', 'R'}, [](R& r, std::string&) { return r.Expect("PRO"); },
       false, "", 2},
      {"peek u8", {9}, Number<uint8_t>(&R::PeekU8), true, "9", 1},
      {"peek u8 of nothing", {}, Number<uint8_t>(&R::PeekU8), false, "", 0},
      {"peek", {1, 2, 3}, Span([](R& r, auto& s) { return r.Peek(2, s); }), true, "0102", 3},
      {"peek past the end", {1}, Span([](R& r, auto& s) { return r.Peek(2, s); }), false, "", 1},
      {"until a delimiter", {'a', 'b', '\r', '\n', 'c'},
       Span([](R& r, auto& s) { return r.ReadUntil("\r\n", 10, s); }), true, "6162", 1},
      {"delimiter right at the start", {'\r', '\n'},
       Span([](R& r, auto& s) { return r.ReadUntil("\r\n", 2, s); }), true, "", 0},
      {"delimiter beyond the limit", {'a', 'b', '\r', '\n'},
       Span([](R& r, auto& s) { return r.ReadUntil("\r\n", 3, s); }), false, "", 4},
      {"delimiter cut by the end", {'a', '\r'},
       Span([](R& r, auto& s) { return r.ReadUntil("\r\n", 10, s); }), false, "", 2},
      {"no delimiter at all", {'a'}, Span([](R& r, auto& s) { return r.ReadUntil("", 10, s); }),
       false, "", 1},
  };
  for (const ReadCase& c : cases) {
    ByteReader r(c.in);
    // Kept as a pointer, so that a failed row also shows that the reader still looks at the same
    // address, not just that its counts agree.
    const uint8_t* before = r.Rest().data();
    std::string got;
    EXPECT_EQ(c.read(r, got), c.ok) << c.name;
    EXPECT_EQ(got, c.got) << c.name;
    EXPECT_EQ(r.remaining(), c.left) << c.name;
    // Bytes consumed and bytes left add up to the input in success and in failure; a peek that
    // works still has offset 0.
    EXPECT_EQ(r.offset(), c.in.size() - c.left) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.Rest().data(), before) << c.name;
    }
  }
}

// A multi-field unit: a 1-byte type, a 2-byte length and that many bytes.
bool ReadTlv(ByteReader& r, uint8_t& type, std::span<const uint8_t>& value) {
  // Try hands the lambda a reader c and moves r on only if the lambda returns true. Just the
  // position is held back: type is written through the caller's reference, so don't rely on it
  // after a false.
  return r.Try([&](ByteReader& c) { return c.ReadU8(type) && c.ReadPrefixed16(value); });
}

TEST(ByteReaderTest, TryKeepsAllFieldsOrNone) {
  const uint8_t data[] = {7, 0, 1, 0xaa, 8, 0, 5, 0xbb};
  ByteReader r(data);
  uint8_t type = 0;
  std::span<const uint8_t> value;
  ASSERT_TRUE(ReadTlv(r, type, value));
  EXPECT_EQ(type, 7);
  EXPECT_EQ(Hex(value), "aa");
  EXPECT_EQ(r.offset(), 4u);
  // The second unit's type byte reads, its value does not: nothing is consumed.
  EXPECT_FALSE(ReadTlv(r, type, value));
  EXPECT_EQ(r.offset(), 4u);
  EXPECT_EQ(r.remaining(), 4u);
  uint32_t rest;
  ASSERT_TRUE(r.ReadU32(rest));
  // Reading the refused unit 8, 0, 5, 0xbb as one number shows that the cursor still stands on its
  // type byte.
  EXPECT_EQ(rest, 0x080005bbu);
  EXPECT_TRUE(r.Done());
}

TEST(ByteReaderTest, OffsetsCountFromEachReadersOwnStart) {
  const uint8_t data[] = {0, 3, 1, 2, 3, 4};
  ByteReader outer(data);
  ByteReader inner;
  // The length 0x0003 gives inner the bytes 1, 2, 3; outer moves by 2 + 3 = 5 and the 4 is left.
  ASSERT_TRUE(outer.ReadPrefixed16(inner));
  EXPECT_EQ(outer.offset(), 5u);
  EXPECT_EQ(inner.offset(), 0u);
  ASSERT_TRUE(inner.Skip(2));
  EXPECT_EQ(inner.offset(), 2u);
  ByteReader copy = inner;  // a copy keeps its start
  ASSERT_TRUE(copy.Skip(1));
  EXPECT_EQ(copy.offset(), 3u);
  EXPECT_TRUE(copy.Done());
  EXPECT_EQ(ByteReader().offset(), 0u);
  EXPECT_TRUE(ByteReader().Done());
}

}  // namespace
}  // namespace tivane::platform::bytes
