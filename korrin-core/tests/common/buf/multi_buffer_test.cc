/*
 * Pins down the list operations on MultiBuffer: joining, splitting, compacting, and moving bytes
 * to and from streams. Several tests are tables of buffer sizes, where -1 stands for an absent
 * entry and 0 for a present but empty one. They fill the buffers with seeded patterns, run one
 * operation, then check both the resulting sizes and the joined payload, so that lost, repeated or
 * reordered bytes show even when the sizes agree. The last test mixes the operations at random and
 * compares the list with a plain string after each step.
 */
#include "common/buf/multi_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testutil/buf_util.h"

namespace korrin::common::buf {
namespace {

using testutil::AsBytes;
using testutil::ChunkReader;
using testutil::MakeBuffer;
using testutil::MakeMB;
using testutil::Pattern;
using testutil::SinkWriter;
using testutil::Sizes;

using V = std::vector<int>;

TEST(MultiBuffer, LenIsEmptyAndStringSkipAbsentEntries) {
  // The list holds a full entry, an absent one, an empty one and another full one. The size counts
  // all four, while Len is 3 + 4 = 7. The expected text uses seed 3 for the last entry, its index
  // in the list, so absent and empty entries use up a seed too.
  MultiBuffer mb = MakeMB({3, -1, 0, 4});
  EXPECT_EQ(mb.size(), 4u);
  EXPECT_EQ(mb.Len(), 7);
  EXPECT_FALSE(mb.IsEmpty());
  EXPECT_EQ(mb.String(), Pattern(3, 0) + Pattern(4, 3));
  EXPECT_TRUE(MakeMB({-1, 0}).IsEmpty());
  EXPECT_TRUE(MultiBuffer().IsEmpty());
  EXPECT_EQ(MultiBuffer().Len(), 0);
}

// Copy fills the space given and leaves the list alone. With 6 bytes of space it takes all 5 of
// the first entry and 1 of the second. With 20 it stops at the 12 bytes there are.
TEST(MultiBuffer, CopyStopsAfterAnEntryThatDidNotFit) {
  struct Case {
    std::size_t space;
    std::int32_t want;
  } cases[] = {{0, 0}, {3, 3}, {5, 5}, {6, 6}, {20, 12}};
  for (const auto& c : cases) {
    MultiBuffer mb = MakeMB({5, 4, 3});
    std::string out(c.space, '\0');
    EXPECT_EQ(mb.Copy({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}), c.want)
        << c.space;
    EXPECT_EQ(out.substr(0, static_cast<std::size_t>(c.want)), mb.String().substr(0, c.want));
    EXPECT_EQ(Sizes(mb), (V{5, 4, 3}));  // unchanged
  }
}

// Compact joins neighbours only when the whole next entry fits into 8192 bytes; it does not cut an
// entry to fill a gap. So 5000 + 3192 = 8192 becomes one buffer, but 5000 + 3193 stays two. In the
// {8192, 1, 8191, 1} case the middle pair makes exactly 8192 and the last byte starts a new
// buffer. Absent and empty entries vanish.
TEST(MultiBuffer, Compact) {
  struct Case {
    V in, want;
  } cases[] = {
      {{3000, 3000, 3000}, {6000, 3000}},
      {{5000, 3192}, {8192}},
      {{5000, 3193}, {5000, 3193}},
      {{3000, 0, 3000}, {6000}},
      {{3000, -1, 3000}, {6000}},
      {{-1, 100, 200}, {300}},
      {{8192, 1, 8191, 1}, {8192, 8192, 1}},
      {{7}, {7}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    MultiBuffer mb;
    std::uint32_t seed = 0;
    for (int n : c.in) mb.push_back(MakeBuffer(n, seed++));
    std::string payload = mb.String();
    MultiBuffer out = Compact(std::move(mb));
    EXPECT_EQ(Sizes(out), c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(out.String(), payload);
  }
}

// SplitSize takes whole entries while they fit and cuts one only when the very first is already
// too long. Splitting {100, 200} at 150 therefore yields 100 bytes, not 150, while splitting at 50
// cuts the first entry into 50 and 50. Callers must use the length they get back, not the one they
// asked for. An empty entry right after a full budget still goes with the first part, as in {100,
// 0, 200} at 100.
TEST(MultiBuffer, SplitSize) {
  struct Case {
    V in;
    std::int32_t size;
    V want_first, want_rest;
  } cases[] = {
      {{100, 200}, 150, {100}, {200}},
      {{100, 200}, 50, {50}, {50, 200}},
      {{100, 200}, 300, {100, 200}, {}},
      {{100, 200}, 100, {100}, {200}},
      {{}, 10, {}, {}},
      {{0, 100}, 100, {0, 100}, {}},
      {{100, 0, 200}, 100, {100, 0}, {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " at " + std::to_string(c.size));
    MultiBuffer mb;
    std::uint32_t seed = 0;
    for (int n : c.in) mb.push_back(MakeBuffer(n, seed++));
    std::string payload = mb.String();
    MultiBuffer first = SplitSize(mb, c.size);
    EXPECT_EQ(Sizes(first), c.want_first);
    EXPECT_EQ(Sizes(mb), c.want_rest);
    EXPECT_EQ(first.String() + mb.String(), payload);
  }
}

// SplitBytes, unlike SplitSize, cuts at the exact byte: 15 out of {10, 10} leaves one entry of 5.
// Empty and absent entries that follow the last consumed one are removed too, so {10, 0, -1, 10}
// with 10 bytes of space leaves just {10}.
TEST(MultiBuffer, SplitBytes) {
  struct Case {
    V in;
    std::size_t space;
    std::int32_t want_n;
    V want_rest;
  } cases[] = {
      {{10, 10}, 15, 15, {5}},  {{10, 10}, 20, 20, {}},   {{10, 10}, 25, 20, {}},
      {{10, 10}, 10, 10, {10}}, {{-1, 0, 10}, 4, 4, {6}}, {{10, 0, -1, 10}, 10, 10, {10}},
      {{}, 10, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " into " + std::to_string(c.space));
    MultiBuffer mb;
    std::uint32_t seed = 0;
    for (int n : c.in) mb.push_back(MakeBuffer(n, seed++));
    std::string payload = mb.String();
    std::string out(c.space, '\0');
    EXPECT_EQ(SplitBytes(mb, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}), c.want_n);
    EXPECT_EQ(Sizes(mb), c.want_rest);
    EXPECT_EQ(out.substr(0, static_cast<std::size_t>(c.want_n)) + mb.String(), payload);
  }
}

TEST(MultiBuffer, SplitFirstAndSplitFirstBytes) {
  MultiBuffer mb = MakeMB({4, 6});
  std::string expect_first = Pattern(4, 0);
  // The caller receives the buffer itself and the list loses the entry, which leaves the 6-byte
  // one for the short read below.
  BufferPtr first = SplitFirst(mb);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->String(), expect_first);
  EXPECT_EQ(Sizes(mb), V{6});

  std::uint8_t space[3];
  EXPECT_EQ(SplitFirstBytes(mb, space), 3);  // cut to the space; the entry is gone
  EXPECT_TRUE(mb.empty());
  EXPECT_EQ(SplitFirstBytes(mb, space), 0);
  EXPECT_EQ(SplitFirst(mb), nullptr);
}

TEST(MultiBuffer, MergeMultiMovesReferences) {
  MultiBuffer dest = MakeMB({1});
  MultiBuffer src = MakeMB({2, 3});
  // Taken before the merge, this address proves that the same buffer object ends up in the
  // destination and that no payload was copied.
  Buffer* moved = src[0].get();
  MergeMulti(dest, src);
  EXPECT_EQ(Sizes(dest), (V{1, 2, 3}));
  EXPECT_EQ(dest[1].get(), moved);
  EXPECT_TRUE(src.empty());

  // Merging into an empty list must behave the same and must also leave the source empty.
  MultiBuffer empty;
  MergeMulti(empty, dest);
  EXPECT_EQ(Sizes(empty), (V{1, 2, 3}));
  EXPECT_TRUE(dest.empty());
}

// New bytes first fill the free room of the last entry, then go into new buffers. With 8000 bytes
// present, 192 of the 500 fit and 308 start the next buffer. An absent last entry has no room to
// fill, so it stays and a new buffer follows it. Zero bytes add no entry.
TEST(MultiBuffer, MergeBytesFillsTheLastEntryFirst) {
  struct Case {
    V in;
    std::size_t bytes;
    V want;
  } cases[] = {
      {{}, 10000, {8192, 1808}},
      {{8000}, 500, {8192, 308}},
      {{8192}, 10, {8192, 10}},
      {{-1}, 10, {-1, 10}},
      {{5}, 0, {5}},
  };
  for (const auto& c : cases) {
    MultiBuffer mb;
    for (int n : c.in) mb.push_back(MakeBuffer(n));
    std::string payload = mb.String() + Pattern(c.bytes, 9);
    MergeBytes(mb, AsBytes(Pattern(c.bytes, 9)));
    EXPECT_EQ(Sizes(mb), c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(mb.String(), payload);
  }
}

TEST(MultiBuffer, ReleaseMultiKeepsTheStorage) {
  MultiBuffer mb = MakeMB({1, 2, 3});
  std::size_t cap = mb.capacity();
  ReleaseMulti(mb);
  EXPECT_TRUE(mb.empty());
  EXPECT_EQ(mb.capacity(), cap);
}

TEST(MultiBuffer, DrainingFromTheFrontThenAppendingReusesTheStorage) {
  MultiBuffer mb;
  // Four pushes fill the reserved room exactly, so the fifth one has to deal with a full store
  // whose front slots were taken.
  mb.reserve(4);
  for (int i = 0; i < 4; ++i) mb.push_back(MakeBuffer(i + 1));
  SplitFirst(mb);
  SplitFirst(mb);
  mb.push_back(MakeBuffer(9));  // full: the taken slots are reused
  EXPECT_EQ(Sizes(mb), (V{3, 4, 9}));
  // Asking for more than the three entries left clears the list and does not run past its end.
  mb.erase_front(5);
  EXPECT_TRUE(mb.empty());
}

// The list is consumed as it is written. An absent entry ends the write without an error, and what
// follows it is dropped, not kept for later. With a limit of 5 bytes the stream takes 3 and then 2
// of the next 4; the entry cut short is gone as well and only the untouched 5-byte one remains, so
// a failed write cannot be resumed at the exact byte.
TEST(MultiBuffer, WriteMultiBufferToAStream) {
  struct Case {
    const char* what;
    V in;
    std::size_t sink_limit;
    std::string want;  // bytes the stream got
    V want_rest;
    bool want_err;
  } cases[] = {
      {"all", {3, 4}, SIZE_MAX, Pattern(3, 0) + Pattern(4, 1), {}, false},
      {"absent entry ends it", {3, -1, 4}, SIZE_MAX, Pattern(3, 0), {}, false},
      {"failure keeps the rest", {3, 4, 5}, 5, Pattern(3, 0) + Pattern(2, 1), {5}, true},
  };
  for (const auto& c : cases) {
    MultiBuffer mb;
    std::uint32_t seed = 0;
    for (int n : c.in) mb.push_back(MakeBuffer(n, seed++));
    SinkWriter sink(c.sink_limit);
    error err = WriteMultiBuffer(sink, mb);
    EXPECT_EQ(err != nullptr, c.want_err) << c.what;
    EXPECT_EQ(sink.got, c.want) << c.what;
    EXPECT_EQ(Sizes(mb), c.want_rest) << c.what;
  }
}

// Buffers are filled to 8192 whatever the chunk size: 20000 bytes in chunks of 3000 give 8192,
// 8192 and 3616. End of stream counts as success and gives a null error. Another error is returned
// together with the data read before it, so callers must look at both.
TEST(MultiBuffer, ReadFromAStream) {
  error boom = MakeError("boom");
  struct Case {
    std::size_t len;
    std::size_t chunk;
    error end;
    V want;
    error want_err;
  } cases[] = {
      {20000, 3000, io::ErrEOF(), {8192, 8192, 3616}, nullptr},
      {8192, 8192, io::ErrEOF(), {8192}, nullptr},
      {0, 1, io::ErrEOF(), {}, nullptr},
      {10000, 4096, boom, {8192, 1808}, boom},
  };
  for (const auto& c : cases) {
    ChunkReader stream(Pattern(c.len), c.chunk, c.end);
    ReadResult r = ReadFrom(stream);
    EXPECT_EQ(Sizes(r.mb), c.want) << c.len;
    EXPECT_EQ(r.err, c.want_err) << c.len;
    EXPECT_EQ(r.mb.String(), Pattern(c.len));
  }
}

TEST(MultiBuffer, ReadAllToBytes) {
  ChunkReader empty("");
  auto none = ReadAllToBytes(empty);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  ChunkReader big(Pattern(30000), 1000);
  auto all = ReadAllToBytes(big);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(std::string(all->begin(), all->end()), Pattern(30000));

  error boom = MakeError("boom");
  ChunkReader failing(Pattern(100), 10, boom);
  EXPECT_EQ(ReadAllToBytes(failing).err(), boom);
}

// Writing 9000 bytes makes buffers of 8192 and 808, and the read of 8500 crosses from one into the
// other. Close drops the 500 bytes left over, after which a read reports end of stream.
TEST(MultiBuffer, ContainerIsAByteStream) {
  MultiBufferContainer c;
  EXPECT_EQ(c.Write(AsBytes(Pattern(9000))).n, 9000u);
  EXPECT_EQ(Sizes(c.mb), (V{8192, 808}));
  std::string out(8500, '\0');
  auto r = c.Read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  EXPECT_EQ(r.n, 8500u);
  EXPECT_EQ(out, Pattern(9000).substr(0, 8500));
  EXPECT_EQ(c.Close(), nullptr);
  EXPECT_TRUE(c.mb.empty());
  EXPECT_EQ(c.Read({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}).err, io::ErrEOF());
}

// The list operations against a plain string as the model of the payload.
TEST(MultiBuffer, RandomOperationsKeepThePayload) {
  // The fixed seed lets the same build repeat a failure, and the round and step in the message
  // tell where it happened.
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    MultiBuffer mb;
    std::string model;
    for (int step = 0; step < 30; ++step) {
      switch (rng() % 5) {
        case 0: {
          std::string add = Pattern(rng() % 12000, static_cast<std::uint32_t>(rng()));
          MergeBytes(mb, AsBytes(add));
          model += add;
          break;
        }
        case 1: {
          std::string out(rng() % 10000, '\0');
          // SplitBytes must hand out as much as both the space and the payload allow, so the count
          // is compared with the smaller of the two.
          std::int32_t n =
              SplitBytes(mb, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
          ASSERT_EQ(out.substr(0, static_cast<std::size_t>(n)),
                    model.substr(0, static_cast<std::size_t>(n)));
          ASSERT_EQ(static_cast<std::size_t>(n), std::min(out.size(), model.size()));
          model.erase(0, static_cast<std::size_t>(n));
          break;
        }
        case 2: {
          auto size = static_cast<std::int32_t>(rng() % 8193);
          MultiBuffer first = SplitSize(mb, size);
          ASSERT_LE(first.Len(), size);
          std::string got = first.String();
          ASSERT_EQ(got, model.substr(0, got.size()));
          // The model advances by what was really split off, which may be less than the size asked
          // for when the next entry did not fit.
          model.erase(0, got.size());
          break;
        }
        case 3:
          mb = Compact(std::move(mb));
          for (const auto& b : mb)
            ASSERT_FALSE(!b || b->IsEmpty()) << "compact left an empty entry";
          break;
        case 4: {
          MultiBuffer other;
          std::string add = Pattern(rng() % 3000, 77);
          MergeBytes(other, AsBytes(add));
          // The buffers move over and leave the other list empty, so the model only needs the
          // added text at its end.
          MergeMulti(mb, other);
          model += add;
          break;
        }
      }
      ASSERT_EQ(mb.String(), model) << "round " << round << " step " << step;
      ASSERT_EQ(mb.Len(), static_cast<std::int32_t>(model.size()));
    }
  }
}

}  // namespace
}  // namespace korrin::common::buf
