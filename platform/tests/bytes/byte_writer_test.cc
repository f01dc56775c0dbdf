/*
 * Checks that a ByteWriter appends big-endian numbers and length-prefixed blocks to the vector it
 * is given. A block's length is known once the block closes, so blocks must close innermost first;
 * Prefixed opens and closes around a callback, while Open and Close do it by hand. One test reads
 * the output back with ByteReader, and the last two cover misuse and the nesting bound.
 */
#include "platform/bytes/byte_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/bytes/byte_reader.h"

namespace tivane::platform::bytes {
namespace {

struct WriteCase {
  const char* name;
  std::function<void(ByteWriter&)> write;
  std::vector<uint8_t> want;
};

TEST(ByteWriterTest, NumbersAndNestedBlocksComeOutBigEndianWithTheirLengths) {
  const WriteCase cases[] = {
      {"numbers",
       [](ByteWriter& w) {
         w.U8(1);
         w.U16(0x0203);
         w.U24(0x040506);
         w.U32(0x0708090a);
       },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"u64", [](ByteWriter& w) { w.U64(0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"empty blocks of each width",
       [](ByteWriter& w) {
         // An empty block is just its length field, so the widths give 1 + 2 + 3 + 4 = 10 zero
         // bytes.
         for (int width : {1, 2, 3, 4}) w.Prefixed(width, [] {});
       },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"nested: each length counts what is inside it",
       [](ByteWriter& w) {
         // From the inside out, "ab" and "c" take 1 + 2 and 1 + 1 bytes, so the middle length is
         // 5; the outer one is 1 + 2 + 5 = 8. A length does not count its own field.
         w.Prefixed(3, [&] {
           w.U8(0xaa);
           w.Prefixed(2, [&] {
             w.Prefixed(1, [&] { w.Text("ab"); });
             w.Prefixed(1, [&] { w.Text("c"); });
           });
         });
       },
       {0, 0, 8, 0xaa, 0, 5, 2, 'a', 'b', 1, 'c'}},
      {"siblings after a nested block",
       [](ByteWriter& w) {
         w.Prefixed(2, [&] { w.Prefixed(1, [&] { w.Zeros(2); }); });
         w.Prefixed(2, [&] { w.U16(7); });
       },
       {0, 3, 2, 0, 0, 0, 2, 0, 7}},
      {"open and close by hand",
       [](ByteWriter& w) {
         size_t outer = w.Open(2);
         size_t inner = w.Open(1);
         w.Bytes(std::vector<uint8_t>{9, 9, 9});
         // Inner goes first: its 3 bytes and its 1-byte length make the outer length 4.
         w.Close(inner);
         w.Close(outer);
       },
       {0, 4, 3, 9, 9, 9}},
      {"a 1-byte length at its largest",
       [](ByteWriter& w) { w.Prefixed(1, [&] { w.Zeros(255); }); },
       [] {
         std::vector<uint8_t> v(256, 0);
         v[0] = 255;
         return v;
       }()},
  };
  for (const WriteCase& c : cases) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    c.write(w);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(w.open_blocks(), 0u) << c.name;
  }
}

// What the writer packs, the reader takes apart again, block by block.
TEST(ByteWriterTest, NestedBlocksReadBackThroughTheCursor) {
  std::vector<uint8_t> out = {0xee};  // bytes before the writer's start stay
  ByteWriter w(out);
  w.Prefixed(2, [&] {
    for (uint8_t i = 0; i < 3; ++i) w.Prefixed(1, [&] { w.Zeros(i); });
  });
  // Skips the 0xee, which lies before the writer's block. The list then holds blocks of 0, 1 and 2
  // bytes.
  ByteReader r(std::span<const uint8_t>(out).subspan(1));
  ByteReader list;
  ASSERT_TRUE(r.ReadPrefixed16(list));
  EXPECT_TRUE(r.Done());
  for (size_t i = 0; i < 3; ++i) {
    std::span<const uint8_t> entry;
    ASSERT_TRUE(list.ReadPrefixed8(entry));
    EXPECT_EQ(entry.size(), i);
  }
  EXPECT_TRUE(list.Done());
  EXPECT_EQ(out[0], 0xee);
}

// Misuse is a bug in our own writing code and stops the program rather than
// sending a message whose lengths lie.
TEST(ByteWriterDeathTest, MisuseAborts) {
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program. Its
  // empty pattern accepts whatever is printed: a row proves that the program stops, not why.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"outer closed before inner",
       [] {
         std::vector<uint8_t> out;
         ByteWriter w(out);
         size_t outer = w.Open(2);
         (void)w.Open(1);
         w.Close(outer);
       }},
      {"closed twice",
       [] {
         std::vector<uint8_t> out;
         ByteWriter w(out);
         size_t m = w.Open(2);
         w.Close(m);
         w.Close(m);
       }},
      {"256 bytes under a 1-byte length",
       [] {
         std::vector<uint8_t> out;
         ByteWriter w(out);
         w.Prefixed(1, [&] { w.Zeros(256); });
       }},
      {"2^24 bytes under a 3-byte length",
       [] {
         std::vector<uint8_t> out;
         ByteWriter w(out);
         w.Prefixed(3, [&] { w.Zeros(size_t{1} << 24); });
       }},
      {"a width of 0", [] {
         std::vector<uint8_t> out;
         ByteWriter(out).Open(0);
       }},
      {"a width of 5", [] {
         std::vector<uint8_t> out;
         ByteWriter(out).Open(5);
       }},
      {"more blocks open than the bound",
       [] {
         std::vector<uint8_t> out;
         ByteWriter w(out);
         // The <= opens one block more than kMaxOpenBlocks, and that last Open must abort.
         for (size_t i = 0; i <= ByteWriter::kMaxOpenBlocks; ++i) (void)w.Open(1);
       }},
  };
  for (const auto& [name, misuse] : cases) {
    EXPECT_DEATH(misuse(), "") << name;
  }
}

TEST(ByteWriterTest, BlocksUpToTheBoundNest) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  // A std::function, because the lambda has to call itself by name. The single data byte is
  // written at the deepest level, inside kMaxOpenBlocks blocks.
  std::function<void(size_t)> nest = [&](size_t depth) {
    if (depth == ByteWriter::kMaxOpenBlocks) {
      w.U8(1);
      return;
    }
    w.Prefixed(1, [&] { nest(depth + 1); });
  };
  nest(0);
  ASSERT_EQ(out.size(), ByteWriter::kMaxOpenBlocks + 1);
  for (size_t i = 0; i < ByteWriter::kMaxOpenBlocks; ++i) {
    // Byte i is the length of block i: the kMaxOpenBlocks - 1 - i length bytes inside it plus the
    // one data byte. With a bound of 3 the output would be 3, 2, 1, 1.
    EXPECT_EQ(out[i], ByteWriter::kMaxOpenBlocks - i) << i;
  }
}

}  // namespace
}  // namespace tivane::platform::bytes
