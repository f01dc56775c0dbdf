/*
 * Checks when a buffered writer holds bytes and when it passes them to the writer below. The inner
 * writer in most tests takes both byte spans and buffer lists and records the size of each call,
 * so a test can see which route was used and where the writes were cut. Bytes gather until 8192
 * fill a buffer or something flushes them. After SetBuffered(false), a list written after
 * SetFlushNext, or ReadFrom, buffering is off and data goes straight through.
 */
#include "common/buf/buffered_writer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/writer.h"
#include "testutil/buf_util.h"

namespace korrin::common::buf {
namespace {

using testutil::AsBytes;
using testutil::CollectWriter;
using testutil::MakeMB;
using testutil::Pattern;

// A Writer that is also a byte stream, recording each call's size.
class BytesAndListWriter final : public buf::Writer, public io::Writer, public Closable {
 public:
  error WriteMultiBuffer(MultiBuffer mb) override {
    std::lock_guard lock(mu);
    lists.push_back(mb.Len());
    got += mb.String();
    // A list is recorded even when fail is set, while a failed Write leaves got as it was.
    return fail;
  }
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    std::lock_guard lock(mu);
    writes.push_back(static_cast<int>(p.size()));
    if (fail) return {0, fail};
    got.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), nullptr};
  }
  error Close() override {
    ++closes;
    return nullptr;
  }
  // Guards the recorded sizes and bytes during the write calls. The tests read them without it,
  // once no other thread is writing.
  std::mutex mu;
  std::vector<int> lists, writes;
  std::string got;
  error fail;
  int closes = 0;
};

TEST(BufferedWriter, HoldsWhatDoesNotFillABuffer) {
  auto inner = std::make_shared<BytesAndListWriter>();
  auto w = NewBufferedWriter(inner);
  std::string data = Pattern(10000);
  EXPECT_EQ(w->Write({}).n, 0u);
  EXPECT_TRUE(inner->writes.empty());
  io::IOResult r = w->Write(AsBytes(data));
  EXPECT_EQ(r.n, 10000u);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(inner->writes, (std::vector<int>{8192}));  // one full buffer flushed, 1808 held
  EXPECT_EQ(w->SetBuffered(false), nullptr);
  EXPECT_EQ(inner->writes, (std::vector<int>{8192, 1808}));
  EXPECT_EQ(inner->got, data);
  // Unbuffered: straight through.
  EXPECT_EQ(w->Write(AsBytes("xyz")).n, 3u);
  EXPECT_EQ(inner->writes.back(), 3);
  // The inner writer also accepts lists, yet the held bytes and the plain Write calls all reached
  // it as byte spans.
  EXPECT_TRUE(inner->lists.empty());
}

TEST(BufferedWriter, HandsBuffersOnToAListWriter) {
  auto inner = std::make_shared<CollectWriter>();
  auto w = NewBufferedWriter(inner);
  ASSERT_EQ(w->Write(AsBytes(Pattern(9000))).n, 9000u);
  // 9000 bytes fill one buffer of 8192, which is handed on at once, and 808 wait for the flush.
  EXPECT_EQ(inner->writes(), 1);
  EXPECT_EQ(w->Flush(), nullptr);
  EXPECT_EQ(w->Flush(), nullptr);  // nothing held: nothing written
  EXPECT_EQ(inner->writes(), 2);
  EXPECT_EQ(inner->got(), Pattern(9000));
}

// The request-header pattern: header and first payload leave in one write.
TEST(BufferedWriter, FlushNextEndsBufferingAfterTheNextList) {
  auto inner = std::make_shared<BytesAndListWriter>();
  auto w = NewBufferedWriter(inner);
  ASSERT_EQ(w->Write(AsBytes("HEADER")).n, 6u);
  ASSERT_EQ(w->WriteByte('!'), nullptr);
  w->SetFlushNext();
  ASSERT_EQ(w->WriteMultiBuffer(MakeMB({100, 200})), nullptr);
  // 6 header bytes, 1 for the '!' and 100 + 200 of payload make a single write of 307.
  EXPECT_EQ(inner->writes, (std::vector<int>{307}));
  ASSERT_EQ(w->WriteMultiBuffer(MakeMB({50})), nullptr);  // unbuffered now: passed on
  EXPECT_EQ(inner->lists, (std::vector<int>{50}));
  EXPECT_EQ(inner->got, "HEADER!" + MakeMB({100, 200}).String() + MakeMB({50}).String());
}

TEST(BufferedWriter, BufferedListsAreCopiedAndFlushedAsBuffersFill) {
  auto inner = std::make_shared<BytesAndListWriter>();
  auto w = NewBufferedWriter(inner);
  // The 0 and -1 entries add no byte, so 17000 bytes come in: two full buffers of 8192 and a rest
  // of 616.
  ASSERT_EQ(w->WriteMultiBuffer(MakeMB({5000, 5000, 0, -1, 7000})), nullptr);
  EXPECT_EQ(inner->writes, (std::vector<int>{8192, 8192}));  // 616 held
  EXPECT_EQ(w->WriteMultiBuffer(MakeMB({-1})), nullptr);       // no byte: dropped
  EXPECT_EQ(w->Close(), nullptr);
  EXPECT_EQ(inner->writes, (std::vector<int>{8192, 8192, 616}));
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(inner->got, MakeMB({5000, 5000, 0, -1, 7000}).String());
}

TEST(BufferedWriter, FailedFlushes) {
  error boom = MakeError("boom");
  auto inner = std::make_shared<BytesAndListWriter>();
  inner->fail = boom;
  auto w = NewBufferedWriter(inner);
  io::IOResult r = w->Write(AsBytes(Pattern(9000)));
  EXPECT_EQ(r.n, 8192u);  // the bytes taken before the failed flush
  EXPECT_EQ(r.err, boom);
  // A list of exactly 8192 bytes fills the buffer, so the failed flush shows in this very call.
  // The single byte below only gets held, and its error waits until Close.
  EXPECT_EQ(w->WriteMultiBuffer(MakeMB({8192})), boom);
  ASSERT_EQ(w->Write(AsBytes("x")).err, nullptr);
  EXPECT_EQ(w->Close(), boom);  // the flush failed: not closed
  EXPECT_EQ(inner->closes, 0);
  EXPECT_EQ(w->SetBuffered(false), nullptr);  // the failed flush gave the buffer away
}

TEST(BufferedWriter, ReadFromTurnsBufferingOff) {
  auto inner = std::make_shared<BytesAndListWriter>();
  auto w = NewBufferedWriter(inner);
  ASSERT_EQ(w->Write(AsBytes("head")).n, 4u);
  testutil::ChunkReader src(Pattern(20000), 6000);
  io::IOResult r = w->ReadFrom(src);
  EXPECT_EQ(r.err, nullptr);
  // The count covers the source alone, without the 4 bytes of "head" that were held before.
  EXPECT_EQ(r.n, 20000u);
  EXPECT_EQ(inner->got, "head" + Pattern(20000));
  // The held bytes leave first and in a write of their own, which keeps them ahead of the source's
  // data.
  EXPECT_EQ(inner->writes.front(), 4);
}

// Writes from several threads each stay in one piece.
TEST(BufferedWriterConcurrency, ConcurrentWritesStayWhole) {
  auto inner = std::make_shared<BytesAndListWriter>();
  auto w = NewBufferedWriter(inner);
  // 300 does not divide 8192, so records run across the end of a buffer, where a write from
  // another thread could otherwise slip in between the two parts.
  constexpr int kThreads = 4, kWrites = 500, kRecord = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string rec(kRecord, static_cast<char>('a' + t));
      for (int i = 0; i < kWrites; ++i) {
        // One thread turns buffering off halfway through its writes, so the switch itself happens
        // while the others may be writing.
        if (i == kWrites / 2 && t == 0) w->SetBuffered(false);
        ASSERT_EQ(w->Write(AsBytes(rec)).err, nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(w->Flush(), nullptr);
  ASSERT_EQ(inner->got.size(), std::size_t{kThreads * kWrites * kRecord});
  for (std::size_t i = 0; i < inner->got.size(); i += kRecord) {
    std::string_view rec(inner->got.data() + i, kRecord);
    // Each record repeats one thread's letter, so a 300-byte slice with two different letters
    // means that two writes were mixed.
    ASSERT_EQ(rec.find_first_not_of(rec[0]), std::string_view::npos) << "record at " << i;
  }
}

}  // namespace
}  // namespace korrin::common::buf
