#include "common/crypto/chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "testutil/buf_util.h"

namespace korrin::common::crypto {
namespace {

using testutil::ChunkReader;

std::string Hex(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Reads until an error; the payload delivered and the error.
std::pair<std::string, error> Drain(buf::Reader& r, int* reads = nullptr) {
  std::string got;
  for (int i = 0; i < 1000; ++i) {
    buf::ReadResult res = r.ReadMultiBuffer();
    if (reads) ++*reads;
    got += res.mb.String();
    if (res.err) return {got, res.err};
  }
  return {got, MakeError("no end")};
}

TEST(PlainChunkSizeParser, BigEndianTwoBytes) {
  PlainChunkSizeParser p;
  EXPECT_EQ(p.SizeBytes(), 2);
  std::uint8_t b[3] = {0, 0, 0xee};
  auto out = p.Encode(0x1234, b);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  EXPECT_EQ(b[2], 0xee);
  EXPECT_EQ(*p.Decode(b), 0x1234);
  std::uint8_t ff[2] = {0xff, 0xff};
  EXPECT_EQ(*p.Decode(ff), 0xffff);
  EXPECT_FALSE(p.Decode(std::span<const std::uint8_t>(b, 1)).ok());
}

TEST(ChunkStreamReader, ReadsChunksUntilTheEnd) {
  struct Case {
    const char* what;
    std::string stream;
    std::size_t piece;  // the stream's largest read
    std::uint32_t max;
    std::string want;
    std::string want_err;
  } cases[] = {
      {"one chunk, then size 0", Hex({0, 3, 'a', 'b', 'c', 0, 0}), SIZE_MAX, 0, "abc", "EOF"},
      {"the same one byte at a time", Hex({0, 3, 'a', 'b', 'c', 0, 0}), 1, 0, "abc", "EOF"},
      {"two chunks", Hex({0, 1, 'x', 0, 2, 'y', 'z'}), SIZE_MAX, 0, "xyz", "EOF"},
      {"the stream ends between chunks", Hex({0, 1, 'x'}), SIZE_MAX, 0, "x", "EOF"},
      {"the stream ends inside a size field", Hex({0, 1, 'x', 0}), SIZE_MAX, 0, "x",
       "unexpected EOF"},
      {"the stream ends inside a chunk", Hex({0, 5, 'a', 'b'}), SIZE_MAX, 0, "ab", "EOF"},
      {"a maximum of 2 chunks", Hex({0, 1, 'x', 0, 1, 'y', 0, 1, 'z'}), SIZE_MAX, 2, "xy", "EOF"},
      {"an empty stream", "", SIZE_MAX, 0, "", "EOF"},
  };
  for (const auto& c : cases) {
    auto src = std::make_shared<ChunkReader>(c.stream, c.piece);
    auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(), src,
                                                c.max);
    auto [got, err] = Drain(*r);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(err ? err->Error() : "", c.want_err) << c.what;
  }
}

// With a maximum of one chunk the reader stops after it without touching the
// next size field: the bytes after the chunk stay for whoever reads next.
TEST(ChunkStreamReader, MaximumOfOneLeavesTheNextSizeField) {
  auto src = std::make_shared<ChunkReader>(Hex({0, 3, 'a', 'b', 'c', 0, 0}));
  auto br = std::make_shared<buf::BufferedReader>(buf::NewReader(src));
  auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(), br, 1);
  auto [got, err] = Drain(*r);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(err, io::ErrEOF());
  EXPECT_EQ(br->BufferedBytes(), 2);
  EXPECT_EQ(br->ReadMultiBuffer().mb.String(), Hex({0, 0}));
}

// A chunk larger than a buffer comes out over several reads, each at most a
// buffer's worth; its payload is exact.
TEST(ChunkStreamReader, LargeChunksComeInPieces) {
  std::string payload = testutil::Pattern(20000);
  std::string stream = Hex({0x4e, 0x20}) + payload + Hex({0, 2, 'o', 'k'});
  auto src = std::make_shared<ChunkReader>(stream, 5000);
  auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<PlainChunkSizeParser>(), src, 0);
  int reads = 0;
  auto [got, err] = Drain(*r, &reads);
  EXPECT_EQ(got, payload + "ok");
  EXPECT_EQ(err, io::ErrEOF());
  EXPECT_GE(reads, 5);
}

// A decoder that fails: its error comes back, and the next read carries on
// from the state kept.
TEST(ChunkStreamReader, DecoderErrorsComeBack) {
  class Picky final : public ChunkSizeDecoder {
   public:
    Result<std::uint16_t> Decode(std::span<const std::uint8_t> b) override {
      if (b[0] == 0xff) return error(MakeError("bad size"));
      return static_cast<std::uint16_t>(b[0]);
    }
    std::int32_t SizeBytes() const override { return 1; }
  };
  auto src = std::make_shared<ChunkReader>(Hex({0xff, 2, 'h', 'i', 0}));
  auto r = NewChunkStreamReaderWithChunkCount(std::make_shared<Picky>(), src, 0);
  buf::ReadResult first = r->ReadMultiBuffer();
  ASSERT_NE(first.err, nullptr);
  EXPECT_EQ(first.err->Error(), "bad size");
  auto [got, err] = Drain(*r);
  EXPECT_EQ(got, "hi");
  EXPECT_EQ(err, io::ErrEOF());
}

}  // namespace
}  // namespace korrin::common::crypto
