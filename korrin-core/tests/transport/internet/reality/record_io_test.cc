// The multi-buffer as the room records are opened into.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/buf/buffer.h"
#include "transport/internet/reality/record_io.h"

namespace korrin::transport::internet::reality {
namespace {

namespace buf = common::buf;

void Fill(std::span<const std::span<std::uint8_t>> pieces, std::size_t n, std::uint8_t v) {
  for (auto p : pieces) {
    std::size_t k = std::min(n, p.size());
    std::memset(p.data(), v, k);
    n -= k;
  }
}

// The free end of the last buffer first, then pool buffers; only committed
// bytes join the multi-buffer, and a reserve that is not committed (a record
// that turned out to be a handshake message) leaves it as it was.
TEST(MultiBufferRoom, FillsTheLastBufferThenJoinsOnlyCommittedBuffers) {
  buf::MultiBuffer mb;
  mb.push_back(buf::New());
  (void)mb.back()->Write(std::vector<std::uint8_t>(8000, 'a'));
  MultiBufferRoom room(mb);

  auto pieces = room.Reserve(16384);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 192u);
  EXPECT_EQ(pieces[1].size(), 8192u);
  Fill(pieces, 16384, 'x');
  room.Commit(16384);
  ASSERT_EQ(mb.size(), 3u);
  EXPECT_EQ(mb.Len(), 8000 + 16384);
  EXPECT_TRUE(mb[0]->IsFull() && mb[1]->IsFull());
  EXPECT_EQ(mb[2]->Len(), 16384 - 192 - 8192);

  // Not committed: nothing joins, nothing changes.
  pieces = room.Reserve(9000);
  Fill(pieces, 9000, 'h');
  room.Commit(0);
  EXPECT_EQ(mb.size(), 3u);
  EXPECT_EQ(mb.Len(), 8000 + 16384);

  // The next reserve hands the same spare out again, now for data.
  pieces = room.Reserve(100);
  ASSERT_EQ(pieces.size(), 1u);
  Fill(pieces, 100, 'y');
  room.Commit(100);
  EXPECT_EQ(mb.size(), 3u);
  std::string all;
  for (const auto& b : mb) all += b->String();
  EXPECT_EQ(all, std::string(8000, 'a') + std::string(16384, 'x') + std::string(100, 'y'));
}

TEST(MultiBufferRoom, AnEmptyMultiBufferStartsWithPoolBuffers) {
  buf::MultiBuffer mb;
  {
    MultiBufferRoom room(mb);
    auto pieces = room.Reserve(8193);
    ASSERT_EQ(pieces.size(), 2u);
    Fill(pieces, 8193, 'z');
    room.Commit(8193);
    // Reserved and dropped with the room: back to the pool, not into mb.
    (void)room.Reserve(20000);
  }
  ASSERT_EQ(mb.size(), 2u);
  EXPECT_EQ(mb[0]->Len(), 8192);
  EXPECT_EQ(mb[1]->Len(), 1);
}

}  // namespace
}  // namespace korrin::transport::internet::reality
