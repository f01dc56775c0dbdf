/*
 * Runs Copy, CopyOnceTimeout and WriteAllBytes between scripted readers and recording writers, and
 * checks how each one ends and what it counts. Copy moves lists until the reader or the writer
 * fails: an end of stream counts as success, and a write failure can be told from a read failure
 * with IsWriteError. Options add handlers that see the data on its way. The timeout test runs on a
 * fake clock, so its three seconds pass only when the test advances them.
 */
#include "common/buf/copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"
#include "testutil/buf_util.h"
#include "transport/pipe/pipe.h"
#include "testutil/counter.h"

namespace korrin::common::buf {
namespace {

using testutil::CollectWriter;
using testutil::MakeMB;
using testutil::Pattern;
using testutil::ScriptReader;
using testutil::SinkWriter;

using TestCounter = testutil::AtomicCounter;

class CountingUpdater final : public signal::ActivityUpdater {
 public:
  void Update() override { ++updates; }
  int updates = 0;
};

TEST(Copy, EndsWithTheReader) {
  error boom = MakeError("reader broke");
  struct Case {
    const char* what;
    // The second case wraps the end of stream in another error, so comparing only the outermost
    // error would take a normal end for a failure.
    error end;       // error that comes with the last data
    bool want_none;  // Copy returns no error
  } cases[] = {
      {"end of stream", io::ErrEOF(), true},
      {"end of stream inside a record", errors::New("closed")->Base(io::ErrEOF()), true},
      {"read failure", boom, false},
  };
  for (const auto& c : cases) {
    ScriptReader reader;
    reader.Add(MakeMB({10, 20}));
    reader.Add(MakeMB({-1, 0}));  // empty lists are not written
    reader.Add(MakeMB({5}), c.end);
    CollectWriter writer;
    error err = Copy(reader, writer);
    EXPECT_EQ(writer.got(), MakeMB({10, 20}).String() + MakeMB({5}).String()) << c.what;
    // Three lists are read but two written, as the middle one has no bytes. The list that comes
    // with the final error is still written.
    EXPECT_EQ(writer.writes(), 2) << c.what;
    EXPECT_EQ(err == nullptr, c.want_none) << c.what;
    if (err) {
      EXPECT_FALSE(IsWriteError(err));
      EXPECT_EQ(err->Error(), boom->Error());
      // Whatever Copy may put around a read error, the message stays the same and the cause can
      // still be reached.
      EXPECT_EQ(errors::Cause(err), boom);
    }
  }
}

TEST(Copy, WriteFailureIsToldApart) {
  error refused = errors::New("peer gone");
  ScriptReader reader;
  for (int i = 0; i < 5; ++i) reader.Add(MakeMB({100}));
  // The first two lists go through and the third is refused, so 3 of the 5 lists have been read
  // when Copy stops.
  CollectWriter writer(/*fail_at=*/2, refused);
  error err = Copy(reader, writer);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsWriteError(err));
  EXPECT_EQ(err->Error(), refused->Error());
  EXPECT_TRUE(Is(err, refused));
  EXPECT_EQ(reader.reads, 3);  // stopped at the failed write
  // The same error is no write error on its own: the mark comes from Copy, not from the cause.
  EXPECT_FALSE(IsWriteError(refused));
  EXPECT_FALSE(IsWriteError(nullptr));
}

TEST(Copy, HandlersSeeEveryNonEmptyListInOrder) {
  ScriptReader reader;
  reader.Add(MakeMB({10}));
  reader.Add(MakeMB({}));
  reader.Add(MakeMB({20, 30}));
  CollectWriter writer;
  SizeCounter size;
  auto stat = std::make_shared<TestCounter>();
  CountingUpdater updater;
  std::vector<std::string> order;
  // Each option appends to onData, so the handlers run in the order in which the options are
  // passed: a before b for each list.
  CopyOption trace_a = [&](CopyHandler& h) {
    h.onData.push_back(
        [&](const MultiBuffer& mb) { order.push_back("a" + std::to_string(mb.Len())); });
  };
  CopyOption trace_b = [&](CopyHandler& h) {
    h.onData.push_back([&](const MultiBuffer&) { order.push_back("b"); });
  };
  // A null counter among the options must do no harm and must not stop the handlers after it.
  EXPECT_EQ(Copy(reader, writer,
                 {trace_a, CountSize(&size), AddToStatCounter(stat), AddToStatCounter(nullptr),
                  UpdateActivity(updater), trace_b}),
            nullptr);
  EXPECT_EQ(size.Size, 60);
  EXPECT_EQ(stat->Value(), 60);
  // Two updates for three lists, since the empty one reaches no handler. The sizes add up as 10 +
  // 50 = 60.
  EXPECT_EQ(updater.updates, 2);
  EXPECT_EQ(order, (std::vector<std::string>{"a10", "b", "a50", "b"}));
}

TEST(CopyOnceTimeout, NeedsATimeoutReader) {
  ScriptReader reader;
  reader.Add(MakeMB({10}));
  CollectWriter writer;
  EXPECT_EQ(CopyOnceTimeout(reader, writer, std::chrono::seconds(1)), ErrNotATimeoutReader());
  // The call is refused before anything is read, so the reader's data is still there for another
  // way of copying.
  EXPECT_EQ(reader.reads, 0);
  EXPECT_EQ(writer.writes(), 0);
}

TEST(CopyOnceTimeout, EmptyPipeTimesOut) {
  clock::FakeClock clk;
  auto [r, w] = transport::pipe::New({transport::pipe::WithClock(clk)});
  CollectWriter writer;
  error got;
  // The init capture gives the lambda a plain reference to r, as a structured binding cannot be
  // captured directly by every compiler.
  std::thread t([&, &r = r] { got = CopyOnceTimeout(*r, writer, std::chrono::seconds(3)); });
  while (clk.Pending() == 0) std::this_thread::yield();  // the read waits on its timer
  clk.Advance(std::chrono::seconds(2));
  // After 2 of the 3 seconds the timer must still be waiting. The next second fires it and lets
  // the thread finish.
  EXPECT_EQ(clk.Pending(), 1u);
  clk.Advance(std::chrono::seconds(1));
  // got is set on the other thread, so it is read only after the join.
  t.join();
  EXPECT_EQ(got, ErrIOTimeout());
  EXPECT_EQ(writer.writes(), 0);
  EXPECT_EQ(clk.Pending(), 0u);

  // With data waiting it copies at once, with no timer at all.
  w->WriteMultiBuffer(MakeMB({7}));
  // Nobody advances the clock here, so a call that waited on a timer would hang.
  EXPECT_EQ(CopyOnceTimeout(*r, writer, std::chrono::seconds(3)), nullptr);
  EXPECT_EQ(writer.got(), MakeMB({7}).String());
}

TEST(WriteAllBytes, CountsWhatWasTakenEvenOnFailure) {
  struct Case {
    std::size_t limit;
    std::int64_t want_count;
    bool want_err;
  } cases[] = {{SIZE_MAX, 1000, false}, {600, 600, true}, {0, 0, true}};
  // With a limit of 600 the sink takes 600 of the 1000 bytes and then fails. The counter must show
  // those 600, and the sink must hold exactly that first part.
  for (const auto& c : cases) {
    SinkWriter sink(c.limit);
    TestCounter counter;
    error err = WriteAllBytes(sink, testutil::AsBytes(Pattern(1000)), &counter);
    EXPECT_EQ(err != nullptr, c.want_err) << c.limit;
    EXPECT_EQ(counter.Value(), c.want_count) << c.limit;
    EXPECT_EQ(sink.got, Pattern(1000).substr(0, static_cast<std::size_t>(c.want_count)));
  }
  SinkWriter sink;
  // The counter may be left out.
  EXPECT_EQ(WriteAllBytes(sink, testutil::AsBytes(Pattern(10))), nullptr);
}

// Takes a little at a time and never fails: the loop has to come back.
class TrickleWriter final : public io::Writer {
 public:
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    // At most 3 bytes are taken per call, so 10 bytes need four calls of 3, 3, 3 and 1. A caller
    // that ignored the returned count would lose the rest.
    std::size_t n = std::min<std::size_t>(p.size(), 3);
    got.append(reinterpret_cast<const char*>(p.data()), n);
    return {n, nullptr};
  }
  std::string got;
};

TEST(WriteAllBytes, RepeatsShortWrites) {
  TrickleWriter w;
  EXPECT_EQ(WriteAllBytes(w, testutil::AsBytes(Pattern(10))), nullptr);
  EXPECT_EQ(w.got, Pattern(10));
}

}  // namespace
}  // namespace korrin::common::buf
