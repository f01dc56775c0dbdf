#include "common/buf/timeout_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock/fake_clock.h"
#include "testutil/buf_util.h"
#include "testutil/counter.h"
#include "transport/pipe/pipe.h"

namespace korrin::common::buf {
namespace {

using testutil::MakeMB;

using TestCounter = testutil::AtomicCounter;

// A pipe under a wrapper, on a fake clock.
class TimeoutWrapperReaderTest : public ::testing::Test {
 protected:
  TimeoutWrapperReaderTest() {
    auto [r, w] = transport::pipe::New();
    pipe_reader_ = r;
    writer_ = w;
    wrapper_ = std::make_unique<TimeoutWrapperReader>(r, counter_, clk_);
  }
  ~TimeoutWrapperReaderTest() override {
    pipe_reader_->Interrupt();  // ends a read still pending
  }

  // A timed read of 5 s that runs out of time.
  ReadResult TimedOut() {
    ReadResult got;
    std::thread t([&] { got = wrapper_->ReadMultiBufferTimeout(std::chrono::seconds(5)); });
    while (clk_.Pending() == 0) std::this_thread::yield();
    clk_.Advance(std::chrono::seconds(5));
    t.join();
    return got;
  }

  clock::FakeClock clk_;
  std::shared_ptr<TestCounter> counter_ = std::make_shared<TestCounter>();
  std::shared_ptr<transport::pipe::Reader> pipe_reader_;
  std::shared_ptr<transport::pipe::Writer> writer_;
  std::unique_ptr<TimeoutWrapperReader> wrapper_;
};

TEST_F(TimeoutWrapperReaderTest, TimeoutGivesNothingAndTheNextReadCollects) {
  ReadResult first = TimedOut();
  EXPECT_TRUE(first.mb.empty());
  EXPECT_EQ(first.err, nullptr);

  writer_->WriteMultiBuffer(MakeMB({10, 20}));  // lands in the pending read
  ReadResult second = wrapper_->ReadMultiBuffer();
  EXPECT_EQ(second.mb.String(), MakeMB({10, 20}).String());
  EXPECT_EQ(second.err, nullptr);
  EXPECT_EQ(counter_->Value(), 30);
  EXPECT_EQ(wrapper_->Value(), 30);
}

TEST_F(TimeoutWrapperReaderTest, ATimedReadCollectsThePendingOne) {
  TimedOut();
  TimedOut();  // the same read is still pending: no second one starts
  writer_->WriteMultiBuffer(MakeMB({4}));
  ReadResult r = wrapper_->ReadMultiBufferTimeout(std::chrono::hours(1));
  EXPECT_EQ(r.mb.Len(), 4);
  writer_->WriteMultiBuffer(MakeMB({6}));
  writer_->Close();
  EXPECT_EQ(wrapper_->ReadMultiBuffer().mb.Len(), 6);  // direct read
  EXPECT_EQ(wrapper_->ReadMultiBuffer().err, io::ErrEOF());
  EXPECT_EQ(counter_->Value(), 10);
}

TEST_F(TimeoutWrapperReaderTest, PendingErrorsComeBackToo) {
  TimedOut();
  writer_->Interrupt();
  ReadResult r = wrapper_->ReadMultiBuffer();
  EXPECT_EQ(r.err, transport::pipe::ErrPipeClosed());
}

TEST_F(TimeoutWrapperReaderTest, DroppedWithAResultNobodyCollected) {
  TimedOut();
  writer_->WriteMultiBuffer(MakeMB({100}));
  // The pending read finishes on its own thread; LeakSanitizer checks that
  // the wrapper releases what it got.
  wrapper_.reset();
}

TEST(TimeoutWrapperReader, CounterIsOptional) {
  auto [r, w] = transport::pipe::New();
  TimeoutWrapperReader wrapper(r);
  w->WriteMultiBuffer(MakeMB({3}));
  EXPECT_EQ(wrapper.ReadMultiBuffer().mb.Len(), 3);
  EXPECT_EQ(wrapper.Add(5), 0);
  EXPECT_EQ(wrapper.Value(), 0);
}

}  // namespace
}  // namespace korrin::common::buf
