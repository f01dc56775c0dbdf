/*
 * Checks how a pipe behaves through its two ends, a reader and a writer that New returns together.
 * Written bytes are held until a read takes them all, and a size limit decides whether a further
 * write waits or, with DiscardOverflow, is dropped. Closing lets held data drain before end of
 * stream, while interrupting throws it away. Blocking is tested by running one call in std::async,
 * probing its future, then acting from the test thread to release it. Timed reads use a fake clock
 * that a test moves by hand.
 */
#include "transport/pipe/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/clock/fake_clock.h"
#include "features/policy/policy.h"
#include "testutil/buf_util.h"
#include "transport/link.h"
#include "transport/pipe/policy_options.h"

namespace korrin::transport::pipe {
namespace {

using common::buf::MultiBuffer;
using common::buf::ReadResult;
using testutil::MakeBytes;
using testutil::MakeMB;
using testutil::Sizes;
using V = std::vector<int>;
using namespace std::chrono_literals;

// How long a probe gives a thread that should stay blocked. A pipe that does
// not wait lets it finish well within this; a pipe that does keeps it forever.
constexpr auto kStaysBlocked = 50ms;

// True comes back as soon as the result is there, while false costs the whole wait. After false
// the caller must still release the thread, because the destructor of a std::async future blocks
// until its task ends.
template <class T>
bool Finished(std::future<T>& f, std::chrono::milliseconds within = kStaysBlocked) {
  return f.wait_for(within) == std::future_status::ready;
}

TEST(Pipe, LimitAppliesToWhatIsAlreadyHeld) {
  struct Case {
    const char* what;
    // Compared with the bytes held before a write, not with the sum after it: with limit 4096 and
    // 4096 held, a write of 10000 goes in; with 4097 held it waits. -1 turns the check off.
    std::int32_t limit;
    std::vector<std::size_t> held;  // bytes written first, without waiting
    bool next_waits;                // a further write waits for a read
  } cases[] = {
      {"at the limit a large write still goes in", 4096, {4096}, false},
      {"past the limit the writer waits", 4096, {4097}, true},
      {"limit 0 takes one write while empty", 0, {}, false},
      {"limit 0 with anything held waits", 0, {1}, true},
      {"no limit", -1, {100000, 100000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [r, w] = New({WithSizeLimit(c.limit)});
    std::size_t total = 0;
    for (std::size_t n : c.held) {
      ASSERT_EQ(w->WriteMultiBuffer(MakeBytes(n)), nullptr);
      total += n;
    }
    auto next =
        std::async(std::launch::async, [&w = w] { return w->WriteMultiBuffer(MakeBytes(10000)); });
    // The read empties the pipe, which lets the waiting write in even under limit 0. Without it
    // next.get() would hang.
    if (c.next_waits) {
      EXPECT_FALSE(Finished(next));
      ReadResult got = r->ReadMultiBuffer();  // makes room
      EXPECT_EQ(got.mb.Len(), static_cast<std::int32_t>(total));
    }
    EXPECT_EQ(next.get(), nullptr);
    // A row that waited has already had its first bytes read, leaving 10000. The first row still
    // holds both writes, 4096 + 10000 = 14096.
    auto unread = static_cast<std::int32_t>(c.next_waits ? 10000 : total + 10000);
    EXPECT_EQ(r->ReadMultiBuffer().mb.Len(), unread);
  }
}

TEST(Pipe, DiscardOverflowDropsAtOnce) {
  auto [r, w] = New({WithSizeLimit(10), DiscardOverflow()});
  // Goes in although 11 is above the limit of 10, because the pipe is empty at that moment. From
  // then on 11 held exceeds 10, so the next write is dropped while still reporting success.
  EXPECT_EQ(w->WriteMultiBuffer(MakeMB({11})), nullptr);
  EXPECT_EQ(w->WriteMultiBuffer(MakeMB({5})), nullptr);  // full: gone
  EXPECT_EQ(w->Len(), 11);
  ReadResult got = r->ReadMultiBuffer();
  EXPECT_EQ(Sizes(got.mb), V{11});
  EXPECT_EQ(w->WriteMultiBuffer(MakeMB({6})), nullptr);
  EXPECT_EQ(Sizes(r->ReadMultiBuffer().mb), V{6});
}

TEST(Pipe, EmptyWritesAreDroppedAndHandNothingOver) {
  auto [r, w] = New();
  auto reader = std::async(std::launch::async, [&r = r] { return r->ReadMultiBuffer(); });
  EXPECT_EQ(w->WriteMultiBuffer(MultiBuffer()), nullptr);
  EXPECT_EQ(w->WriteMultiBuffer(MakeMB({0, -1})), nullptr);
  EXPECT_EQ(w->Len(), 0);
  // Neither write may complete the pending read; the close below does, with end of stream.
  EXPECT_FALSE(Finished(reader));
  w->Close();
  ReadResult got = reader.get();
  EXPECT_TRUE(got.mb.empty());
  EXPECT_EQ(got.err, io::ErrEOF());
}

TEST(Pipe, ReadTakesEverythingHeldInOrder) {
  auto [r, w] = New();
  std::string want;
  for (int i = 0; i < 3; ++i) {
    MultiBuffer mb = MakeMB({100 * (i + 1)});
    want += mb.String();
    ASSERT_EQ(w->WriteMultiBuffer(std::move(mb)), nullptr);
  }
  EXPECT_EQ(w->Len(), 600);
  w->Close();
  ReadResult got = r->ReadMultiBuffer();
  EXPECT_EQ(got.err, nullptr);
  // The three buffers come out as separate entries in write order, not merged into one of 600.
  EXPECT_EQ(Sizes(got.mb), (V{100, 200, 300}));
  EXPECT_EQ(got.mb.String(), want);
  EXPECT_EQ(w->Len(), 0);
  EXPECT_EQ(r->ReadMultiBuffer().err, io::ErrEOF());
  EXPECT_EQ(w->WriteMultiBuffer(MakeMB({1})), ErrPipeClosed());
  EXPECT_EQ(ErrPipeClosed()->Error(), "io: read/write on closed pipe");
}

TEST(Pipe, LenCountsHeldBytes) {
  auto [r, w] = New();
  w->WriteMultiBuffer(MakeMB({100}));
  w->WriteMultiBuffer(MakeMB({200}));
  EXPECT_EQ(w->Len(), 300);
  r->ReadMultiBuffer();
  EXPECT_EQ(w->Len(), 0);
}

// Every state change, seen from both ends afterwards.
TEST(Pipe, CloseAndInterrupt) {
  enum Op { kWrite, kClose, kInterruptReader, kInterruptWriter };
  struct Case {
    const char* what;
    std::vector<Op> ops;
    // What an interrupt does to a closed pipe depends on what is held: with 10 bytes left the data
    // is lost and the read gives ErrPipeClosed, with none left the read still gives end of stream.
    error want_read;  // the read after the ops
    std::int32_t want_read_len;
    error want_write;  // a write after that
  } cases[] = {
      {"open", {kWrite}, nullptr, 10, nullptr},
      {"closed with data drains first", {kWrite, kClose}, nullptr, 10, ErrPipeClosed()},
      {"closed and empty ends", {kClose}, io::ErrEOF(), 0, ErrPipeClosed()},
      {"interrupted by the reader",
       {kWrite, kInterruptReader},
       ErrPipeClosed(),
       0,
       ErrPipeClosed()},
      {"interrupted by the writer", {kInterruptWriter}, ErrPipeClosed(), 0, ErrPipeClosed()},
      {"closed, then interrupted with data",
       {kWrite, kClose, kInterruptReader},
       ErrPipeClosed(),
       0,
       ErrPipeClosed()},
      {"closed, then interrupted empty stays closed",
       {kClose, kInterruptWriter},
       io::ErrEOF(),
       0,
       ErrPipeClosed()},
      {"close after interrupt changes nothing",
       {kWrite, kInterruptWriter, kClose},
       ErrPipeClosed(),
       0,
       ErrPipeClosed()},
      {"second close changes nothing", {kWrite, kClose, kClose}, nullptr, 10, ErrPipeClosed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [r, w] = New();
    for (Op op : c.ops) {
      switch (op) {
        case kWrite:
          ASSERT_EQ(w->WriteMultiBuffer(MakeMB({10})), nullptr);
          break;
        case kClose:
          EXPECT_EQ(w->Close(), nullptr);
          break;
        case kInterruptReader:
          r->Interrupt();
          break;
        case kInterruptWriter:
          w->Interrupt();
          break;
      }
    }
    // A read on an open, empty pipe would block here, so a row has to leave either data or an
    // ended pipe behind.
    ReadResult got = r->ReadMultiBuffer();
    EXPECT_EQ(got.err, c.want_read);
    EXPECT_EQ(got.mb.Len(), c.want_read_len);
    EXPECT_EQ(w->WriteMultiBuffer(MakeMB({1})), c.want_write);
  }
}

TEST(Pipe, InterruptReleasesHeldBuffersToTheirPool) {
  auto [r, w] = New();
  MultiBuffer mb = MakeMB({10});
  // Noted before the write moves the list away. Finding the same address in the next new buffer
  // shows that Interrupt gave the block back.
  std::uint8_t* storage = mb[0]->Bytes().data();
  w->WriteMultiBuffer(std::move(mb));
  w->Interrupt();
  EXPECT_EQ(w->Len(), 0);
  EXPECT_EQ(r->ReadMultiBuffer().err, ErrPipeClosed());
  // Released on this thread: the block is the next one New hands out.
  EXPECT_EQ(common::buf::New()->Extend(1).data(), storage);
}

TEST(Pipe, EndsWakeWaitersOnTheOtherSide) {
  struct Case {
    const char* what;
    bool reader_waits;  // else a writer waits for room
    bool by_close;      // else by interrupt
    error want;
  } cases[] = {
      {"close wakes a reader with end of stream", true, true, io::ErrEOF()},
      {"interrupt wakes a reader", true, false, ErrPipeClosed()},
      {"close wakes a writer waiting for room", false, true, ErrPipeClosed()},
      {"interrupt wakes a writer waiting for room", false, false, ErrPipeClosed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Limit 0 serves both kinds of row: an empty pipe makes the reader wait, and the single byte
    // put in below makes a further write wait.
    auto [r, w] = New({WithSizeLimit(0)});
    if (!c.reader_waits) w->WriteMultiBuffer(MakeMB({1}));
    auto waiter = std::async(std::launch::async, [&, &r = r, &w = w] {
      return c.reader_waits ? r->ReadMultiBuffer().err : w->WriteMultiBuffer(MakeMB({1}));
    });
    // The waiter must still be pending before the pipe is ended. If it started later, it would get
    // the same error without any wake-up being tested.
    EXPECT_FALSE(Finished(waiter));
    if (c.by_close) {
      w->Close();
    } else {
      r->Interrupt();
    }
    EXPECT_EQ(waiter.get(), c.want);
  }
}

TEST(Pipe, ReturnAnErrorWakesABlockedReader) {
  auto [r, w] = New();
  error handed = MakeError("from the other side");
  auto reader = std::async(std::launch::async, [&r = r] { return r->ReadMultiBuffer(); });
  EXPECT_FALSE(Finished(reader));
  r->ReturnAnError(handed);
  ReadResult got = reader.get();
  EXPECT_EQ(got.err, handed);
  EXPECT_TRUE(got.mb.empty());
  EXPECT_EQ(r->Recover(), nullptr);

  // Not read yet: Recover takes it, and a second one waits for that.
  r->ReturnAnError(handed);
  auto second = std::async(std::launch::async, [&r = r] { r->ReturnAnError(MakeError("2")); });
  EXPECT_FALSE(Finished(second));
  EXPECT_EQ(r->Recover(), handed);
  // Makes sure the second error has been handed over. Recover does not wait, so without this it
  // could run too early and find nothing.
  second.get();
  EXPECT_EQ(r->Recover()->Error(), "2");
  EXPECT_EQ(r->Recover(), nullptr);
}

TEST(Pipe, DataGoesBeforeAnError) {
  auto [r, w] = New();
  w->WriteMultiBuffer(MakeMB({5}));
  r->ReturnAnError(MakeError("later"));
  EXPECT_EQ(r->ReadMultiBuffer().mb.Len(), 5);
  EXPECT_EQ(r->ReadMultiBuffer().err->Error(), "later");
}

// Runs timed reads against a clock that moves on Advance. Pending counts the timers set on it,
// which tells a test when the reader has begun to wait and whether its timer is gone afterwards.
class PipeTimeoutTest : public ::testing::Test {
 protected:
  // Waits until the timed read is waiting on its timer.
  void UntilTimerSet() {
    while (clk_.Pending() == 0) std::this_thread::yield();
  }
  common::clock::FakeClock clk_;
};

TEST_F(PipeTimeoutTest, EmptyPipeTimesOutAfterTheDuration) {
  auto [r, w] = New({WithClock(clk_)});
  auto reader = std::async(std::launch::async, [&r = r] { return r->ReadMultiBufferTimeout(10s); });
  // Needed before Advance: a timer set after the clock had moved 9s would be due at 19s, and the
  // 10s advanced in total would leave reader.get() hanging.
  UntilTimerSet();
  clk_.Advance(9s);
  EXPECT_FALSE(Finished(reader));
  clk_.Advance(1s);
  ReadResult got = reader.get();
  EXPECT_EQ(got.err, common::buf::ErrIOTimeout());
  EXPECT_TRUE(got.mb.empty());
  EXPECT_EQ(clk_.Pending(), 0u);
}

TEST_F(PipeTimeoutTest, DataBeforeTheTimeoutComesAtOnce) {
  auto [r, w] = New({WithClock(clk_)});
  auto reader = std::async(std::launch::async, [&r = r] { return r->ReadMultiBufferTimeout(10s); });
  UntilTimerSet();
  w->WriteMultiBuffer(MakeMB({42}));
  ReadResult got = reader.get();
  EXPECT_EQ(got.err, nullptr);
  EXPECT_EQ(got.mb.Len(), 42);
  EXPECT_EQ(clk_.Pending(), 0u);  // the timer was stopped

  w->WriteMultiBuffer(MakeMB({7}));
  EXPECT_EQ(r->ReadMultiBufferTimeout(10s).mb.Len(), 7);  // no wait, no timer
  EXPECT_EQ(clk_.Pending(), 0u);
}

TEST_F(PipeTimeoutTest, TimedReadSeesTheEnds) {
  struct Case {
    bool by_close;
    error want;
  } cases[] = {{true, io::ErrEOF()}, {false, ErrPipeClosed()}};
  // Both rows share the fixture's clock. A timer left over from the first would make UntilTimerSet
  // return too early in the second, hence the check for 0 at the end of the row.
  for (const auto& c : cases) {
    auto [r, w] = New({WithClock(clk_)});
    auto reader =
        std::async(std::launch::async, [&r = r] { return r->ReadMultiBufferTimeout(10s); });
    UntilTimerSet();
    if (c.by_close) {
      w->Close();
    } else {
      w->Interrupt();
    }
    EXPECT_EQ(reader.get().err, c.want);
    EXPECT_EQ(clk_.Pending(), 0u);
  }
}

TEST(Pipe, OptionsFromContextFollowTheBufferPolicy) {
  std::vector<Option> opts = OptionsFromContext(Context());
  ASSERT_EQ(opts.size(), 1u);
  PipeOption o;
  opts[0](o);
  EXPECT_EQ(o.limit, features::policy::DefaultBufferSize());
}

TEST(Pipe, OptionsApplyInOrder) {
  PipeOption o;
  // The options edit the same struct in turn: the limit goes to 5, then to -1, and setting the
  // drop flag leaves it at -1.
  for (auto& opt : {WithSizeLimit(5), WithoutSizeLimit(), DiscardOverflow()}) opt(o);
  EXPECT_EQ(o.limit, -1);
  EXPECT_TRUE(o.discardOverflow);
}

TEST(Link, HoldsTheEndsOfTwoPipes) {
  auto [up_r, up_w] = New();
  auto [down_r, down_w] = New();
  // The pipes are crossed: what inbound writes goes up for outbound to read, and what outbound
  // writes comes down for inbound.
  Link inbound{down_r, up_w};
  Link outbound{up_r, down_w};
  std::weak_ptr<Reader> alive = up_r;
  up_r.reset();
  up_w.reset();
  EXPECT_FALSE(alive.expired());  // the links still hold the uplink pipe
  inbound.Writer->WriteMultiBuffer(MakeMB({3}));
  EXPECT_EQ(outbound.Reader->ReadMultiBuffer().mb.Len(), 3);
  inbound.Writer.reset();
  outbound.Reader.reset();
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace korrin::transport::pipe
