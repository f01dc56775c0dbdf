/*
 * Feeds scripted buffer lists to a BufferedReader and checks what its different reads return and
 * how many bytes stay held between them. The inner reader is loaded with Add, the reader under
 * test takes a list when it holds nothing, and BufferedBytes shows what is left for the next call.
 * That held state carries over, so the steps within a test depend on the ones before. The last
 * tests turn to Interrupt and Close, one of them with a second thread reading from a pipe.
 */
#include "common/buf/buffered_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil/buf_util.h"
#include "transport/pipe/pipe.h"

namespace korrin::common::buf {
namespace {

using testutil::MakeMB;
using testutil::ScriptReader;
using testutil::SinkWriter;

std::string Bytes(std::initializer_list<int> sizes) { return MakeMB(sizes).String(); }

// Reads of the given sizes, each with its count and error text.
struct ReadStep {
  std::size_t space;
  std::size_t want_n;
  const char* want_err;  // "" for none
  std::int32_t want_held;
};

TEST(BufferedReader, ReadsThroughTheSplitter) {
  struct Case {
    const char* what;
    // A null splitter lets one read cross buffers: from the list {10, 20}, a space of 15 takes 10
    // + 5 and leaves 15 held. The next read has room for 100 but gets just those 15, as held bytes
    // are not topped up from the list {5}.
    Splitter splitter;
    // In the datagram case a space of 4 takes 4 bytes of the 10-byte buffer and the other 6 are
    // dropped, so 20 are held and not 26. The second read cuts the 20-byte buffer in the same way
    // and leaves 0.
    std::vector<ReadStep> steps;
  } cases[] = {
      {"bytes across buffers",
       nullptr,
       {{15, 15, "", 15}, {100, 15, "", 0}, {100, 5, "", 0}, {100, 0, "EOF", 0}}},
      {"one buffer per read",
       SplitFirstBytes,
       {{1500, 10, "", 20}, {1500, 20, "", 0}, {1500, 5, "", 0}, {1500, 0, "EOF", 0}}},
      {"a datagram cut to the space drops its rest",
       SplitFirstBytes,
       {{4, 4, "", 20}, {4, 4, "", 0}, {4, 4, "", 0}, {4, 0, "EOF", 0}}},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<ScriptReader>();
    inner->Add(MakeMB({10, 20}));
    inner->Add(MakeMB({5}));
    BufferedReader r(inner, c.splitter);
    int i = 0;
    for (const auto& s : c.steps) {
      std::vector<std::uint8_t> p(s.space);
      io::IOResult res = r.Read(p);
      EXPECT_EQ(res.n, s.want_n) << c.what << " step " << i;
      // The conditional yields a std::string, so this compares text and not pointers, and a
      // missing error matches "".
      EXPECT_EQ(res.err ? res.err->Error() : "", s.want_err) << c.what << " step " << i;
      EXPECT_EQ(r.BufferedBytes(), s.want_held) << c.what << " step " << i;
      ++i;
    }
  }
}

TEST(BufferedReader, ReadKeepsTheBytesInOrder) {
  auto inner = std::make_shared<ScriptReader>();
  // 3000 does not divide 8192, so the third read, bytes 6000 to 8999, has to join the end of one
  // buffer to the start of the next.
  inner->Add(MakeMB({8192, 8192, 100}));
  inner->Add(MakeMB({7}));
  BufferedReader r(inner);
  std::string got;
  std::vector<std::uint8_t> p(3000);
  for (;;) {
    io::IOResult res = r.Read(p);
    // The bytes are taken before the error is looked at, so a read that returned both would still
    // count in full.
    got.append(reinterpret_cast<const char*>(p.data()), res.n);
    if (res.err) break;
  }
  // The expected text comes from the same two calls as the input, one for each list, so it matches
  // however MakeMB fills its buffers.
  EXPECT_EQ(got, Bytes({8192, 8192, 100}) + Bytes({7}));
}

// Bytes that come with an error are not thrown away: they are delivered, and
// a stream that really ended says so at the next read.
TEST(BufferedReader, BytesWithAnErrorAreDelivered) {
  auto inner = std::make_shared<ScriptReader>();
  inner->Add(MakeMB({10}), io::ErrEOF());
  BufferedReader r(inner);
  std::vector<std::uint8_t> p(4);
  EXPECT_EQ(r.Read(p).n, 4u);
  EXPECT_EQ(r.Read(p).n, 4u);
  EXPECT_EQ(r.Read(p).n, 2u);
  io::IOResult end = r.Read(p);
  EXPECT_EQ(end.n, 0u);
  EXPECT_EQ(end.err, io::ErrEOF());

  auto failing = std::make_shared<ScriptReader>();
  error boom = MakeError("boom");
  // This list carries no byte, so nothing has to be delivered first and the error comes out at the
  // first read.
  failing->Add(MakeMB({-1}), boom);
  BufferedReader f(failing);
  io::IOResult res = f.Read(p);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err, boom);
}

TEST(BufferedReader, ReadMultiBufferServesHeldBytesFirst) {
  auto inner = std::make_shared<ScriptReader>();
  inner->Add(MakeMB({10, 20}));
  inner->Add(MakeMB({5}));
  BufferedReader r(inner);
  std::vector<std::uint8_t> p(12);
  // 12 bytes use up the 10-byte buffer and 2 of the next, which leaves a single buffer of 18.
  ASSERT_EQ(r.Read(p).n, 12u);
  ReadResult held = r.ReadMultiBuffer();
  EXPECT_EQ(testutil::Sizes(held.mb), (std::vector<int>{18}));
  EXPECT_EQ(r.BufferedBytes(), 0);
  EXPECT_EQ(testutil::Sizes(r.ReadMultiBuffer().mb), (std::vector<int>{5}));
  // Two inner reads for three calls: the held 18 bytes were handed over without asking the inner
  // reader.
  EXPECT_EQ(inner->reads, 2);
}

TEST(BufferedReader, ReadAtMost) {
  auto inner = std::make_shared<ScriptReader>();
  inner->Add(MakeMB({100, 200}));
  error boom = MakeError("boom");
  inner->Add(MakeMB({30}), boom);  // bytes first, the error dropped
  BufferedReader r(inner);
  // Each step starts from what the last one left. Of {100, 200}, a limit of 150 takes the 100,
  // while the 200 would pass the limit and stays whole. The next 150 is cut from it, and the 50
  // left over are returned alone although 1000 were allowed.
  struct Step {
    std::int32_t size;
    std::vector<int> want;
    std::int32_t want_held;
    const char* want_err;
  } steps[] = {
      {150, {100}, 200, ""},  // whole buffers while they fit
      {150, {150}, 50, ""},   // a buffer cut
      {1000, {50}, 0, ""},
      {1000, {30}, 0, ""},
      {1000, {}, 0, "EOF"},
  };
  for (const auto& s : steps) {
    ReadResult res = r.ReadAtMost(s.size);
    EXPECT_EQ(testutil::Sizes(res.mb), s.want);
    EXPECT_EQ(r.BufferedBytes(), s.want_held);
    EXPECT_EQ(res.err ? res.err->Error() : "", s.want_err);
  }
}

TEST(BufferedReader, ReadByte) {
  auto inner = std::make_shared<ScriptReader>();
  inner->Add(MakeMB({2}));
  inner->Add(MakeMB({1}));
  BufferedReader r(inner);
  std::string want = Bytes({2}) + MakeMB({1}).String();
  // The third byte lies in the second list, so the loop also covers a refill between two single
  // bytes.
  for (char c : want) {
    Result<std::uint8_t> b = r.ReadByte();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, static_cast<std::uint8_t>(c));
  }
  EXPECT_EQ(r.ReadByte().err(), io::ErrEOF());
}

TEST(BufferedReader, WriteToCountsHeldAndCopiedBytes) {
  struct Case {
    const char* what;
    // A limit of 2 is less than what is held after the first read, so writing the held bytes fails
    // and the count stays 0.
    std::size_t sink_limit;
    std::size_t want_n;
    bool want_err;
  } cases[] = {
      {"to the end", SIZE_MAX, 8192 + 8192 + 5 - 4, false},
      {"the held bytes cannot be written", 2, 0, true},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<ScriptReader>();
    inner->Add(MakeMB({8192, 8192}));
    inner->Add(MakeMB({5}));
    BufferedReader r(inner);
    std::vector<std::uint8_t> p(4);
    ASSERT_EQ(r.Read(p).n, 4u);
    SinkWriter sink(c.sink_limit);
    io::IOResult res = r.WriteTo(sink);
    EXPECT_EQ(res.n, c.want_n) << c.what;
    EXPECT_EQ(res.err != nullptr, c.want_err) << c.what;
    if (!c.want_err) {
      // The first 4 bytes left through Read, so they are put in front of the sink's bytes to
      // rebuild the whole input. For the same reason the wanted count is 16389 - 4 = 16385.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()), 4) + sink.got,
                Bytes({8192, 8192}) + MakeMB({5}).String());
    }
  }
}

TEST(BufferedReaderConcurrency, InterruptEndsAReadOnAnotherThread) {
  auto [pr, pw] = transport::pipe::New();
  BufferedReader r(pr);
  io::IOResult res;
  std::thread reader([&] {
    std::vector<std::uint8_t> p(10);
    res = r.Read(p);
  });
  // Nothing makes this wait for the reader thread, so the interrupt may land before or during its
  // Read. Both orders must give the same result.
  r.Interrupt();
  // res is written by the other thread without a lock, so it may be looked at only after the join.
  reader.join();
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err, transport::pipe::ErrPipeClosed());
  // The pipe is ended for its writer too.
  EXPECT_EQ(pw->WriteMultiBuffer(MakeMB({1})), transport::pipe::ErrPipeClosed());
}

TEST(BufferedReader, InterruptClosesWhatCannotBeInterrupted) {
  class ClosableReader final : public buf::Reader, public Closable {
   public:
    ReadResult ReadMultiBuffer() override { return {{}, io::ErrEOF()}; }
    error Close() override {
      ++closes;
      return nullptr;
    }
    int closes = 0;
  };
  auto inner = std::make_shared<ClosableReader>();
  BufferedReader r(inner);
  r.Interrupt();
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(r.Close(), nullptr);
  // An interrupt that fell back to closing does not use up the later Close, which is passed on
  // again.
  EXPECT_EQ(inner->closes, 2);
  BufferedReader plain(std::make_shared<ScriptReader>());
  plain.Interrupt();  // neither: nothing happens
  EXPECT_EQ(plain.Close(), nullptr);
}

}  // namespace
}  // namespace korrin::common::buf
