#include "proxy/tun/tcp_downlink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error_value.h"
#include "common/errors/errors.h"
#include "common/fiber/runtime.h"
#include "common/fiber/wait.h"
#include "testutil/counter.h"
#include "testutil/span_conn.h"

namespace korrin::proxy::tun {
namespace {

namespace buf = common::buf;
namespace fiber = common::fiber;

// The application's end of a flow: keeps what reached it, where the FIN
// came, and on which thread each write ran. A closed gate holds writes until
// Reset, as a window the application never opens would.
class RecordingFlow final : public testutil::WithoutDeadlines<FlowConn> {
 public:
  io::IOResult Read(std::span<std::uint8_t>) override { return {0, io::ErrEOF()}; }
  io::IOResult Write(std::span<const std::uint8_t> p) override {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, p);
    if (error e = WriteMultiBuffer(std::move(mb))) return {0, e};
    return {p.size(), nullptr};
  }
  buf::ReadResult ReadMultiBuffer() override { return {{}, io::ErrEOF()}; }
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    if (gated) (void)gate.Wait();
    std::lock_guard lk(mu);
    if (reset) {
      buf::ReleaseMulti(mb);
      return io::ErrClosedPipe();
    }
    if (fail_after >= 0 && static_cast<std::int64_t>(got.size()) >= fail_after) {
      buf::ReleaseMulti(mb);
      return failure;
    }
    got += mb.String();
    buf::ReleaseMulti(mb);
    threads.push_back(std::this_thread::get_id());
    return nullptr;
  }
  error CloseWrite() override {
    std::lock_guard lk(mu);
    fin_at = static_cast<std::int64_t>(got.size());
    return nullptr;
  }
  error Reset() override {
    {
      std::lock_guard lk(mu);
      reset = true;
    }
    gate.Set();
    return nullptr;
  }
  error Close() override { return nullptr; }

  std::mutex mu;
  std::string got;
  std::vector<std::thread::id> threads;
  std::int64_t fin_at = -1;
  bool reset = false;
  std::int64_t fail_after = -1;
  const error failure = common::errors::New("tun: write failed");
  std::atomic<bool> gated{false};
  fiber::Event gate;
};

buf::MultiBuffer Bytes(std::size_t n, char c) {
  buf::MultiBuffer mb;
  const std::string s(n, c);
  buf::MergeBytes(mb, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return mb;
}

void OnFiber(fiber::Runtime& rt, std::function<void()> fn) {
  auto f = rt.Spawn(std::move(fn));
  ASSERT_TRUE(f.ok());
  f->Join();
}

// Small and bulk writes in turn, then the close: the application sees every
// byte in the order written and the FIN after the last; the bulk writes ran
// on another worker than the one that made them.
TEST(TCPDownlink, KeepsTheOrderOfInlineAndPumpedWritesAndFinsAfterTheLast) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool pumps;
  };
  const Case cases[] = {
      {"small writes only", {100, 1000, 16 * 1024 - 1}, false},
      {"bulk then small", {64 * 1024, 10, 20, 300 * 1024, 5}, true},
      {"small then bulk", {7, 16 * 1024, 1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fiber::Runtime rt({.workers = 2});
    auto flow = std::make_shared<RecordingFlow>();
    auto tally = std::make_shared<testutil::AtomicCounter>();
    std::string want;
    std::thread::id caller;
    bool pumped = false;
    OnFiber(rt, [&] {
      caller = std::this_thread::get_id();
      TCPDownlink w(flow, tally);
      char next = 'a';
      for (std::size_t n : c.sizes) {
        want += std::string(n, next);
        EXPECT_EQ(w.WriteMultiBuffer(Bytes(n, next)), nullptr);
        ++next;
      }
      pumped = w.Pumping();
      EXPECT_EQ(w.Close(), nullptr);
      // A write after the close is refused, not queued for nobody.
      EXPECT_EQ(w.WriteMultiBuffer(Bytes(1, 'z')), io::ErrClosedPipe());
    });
    EXPECT_EQ(pumped, c.pumps);
    ASSERT_EQ(flow->got.size(), want.size());
    EXPECT_TRUE(flow->got == want);
    EXPECT_EQ(flow->fin_at, static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(tally->Value(), static_cast<std::int64_t>(want.size()));
    bool elsewhere = false;
    for (auto t : flow->threads) elsewhere = elsewhere || t != caller;
    EXPECT_EQ(elsewhere, c.pumps);
  }
}

// Without a runtime of fibers (or with one worker) there is nothing to run
// beside: every write is made inline, bulk or not.
TEST(TCPDownlink, WritesInlineWithoutASecondWorker) {
  auto flow = std::make_shared<RecordingFlow>();
  {
    TCPDownlink w(flow, nullptr);
    EXPECT_EQ(w.WriteMultiBuffer(Bytes(100 * 1024, 'x')), nullptr);
    EXPECT_FALSE(w.Pumping());
    EXPECT_EQ(w.Close(), nullptr);
  }
  EXPECT_EQ(flow->got.size(), 100u * 1024);
  fiber::Runtime one({.workers = 1});
  OnFiber(one, [&] {
    TCPDownlink w(flow, nullptr);
    EXPECT_EQ(w.WriteMultiBuffer(Bytes(100 * 1024, 'y')), nullptr);
    EXPECT_FALSE(w.Pumping());
  });
  EXPECT_EQ(flow->got.size(), 200u * 1024);
}

// The application stops reading: the pump waits in its write, the queue
// fills and the next write waits for room. Interrupting the flow resets it,
// ends both waits, and every later write fails.
TEST(TCPDownlink, InterruptEndsAPumpAndAWriterWaitingOnAStalledApplication) {
  fiber::Runtime rt({.workers = 2});
  auto flow = std::make_shared<RecordingFlow>();
  flow->gated = true;
  auto d = std::make_shared<TCPDownlink>(flow, nullptr);
  std::vector<error> results;
  auto writer = rt.Spawn([&] {
    for (int i = 0; i < 64; ++i) {
      error e = d->WriteMultiBuffer(Bytes(64 * 1024, 'q'));
      results.push_back(e);
      if (e) break;
    }
  });
  ASSERT_TRUE(writer.ok());
  // Well past the pump's batch and the queue's room, had nothing waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto stopper = rt.Spawn([&] { d->Interrupt(); });
  ASSERT_TRUE(stopper.ok());
  stopper->Join();
  writer->Join();
  d.reset();
  ASSERT_FALSE(results.empty());
  EXPECT_LT(results.size(), 64u);
  EXPECT_EQ(results.back(), io::ErrClosedPipe());
  EXPECT_TRUE(flow->reset);
  EXPECT_TRUE(flow->got.empty());
}

// A write the pump made failed: the writer learns it at its next write, with
// the flow's own error, and the close still ends the stream.
TEST(TCPDownlink, APumpedWriteThatFailedIsReturnedByALaterWrite) {
  fiber::Runtime rt({.workers = 2});
  auto flow = std::make_shared<RecordingFlow>();
  flow->fail_after = 0;
  error seen;
  OnFiber(rt, [&] {
    TCPDownlink w(flow, nullptr);
    EXPECT_EQ(w.WriteMultiBuffer(Bytes(32 * 1024, 'f')), nullptr);
    for (int i = 0; i < 1000 && !seen; ++i) {
      seen = w.WriteMultiBuffer(Bytes(10, 'g'));
      if (!seen) (void)fiber::SleepUntil(fiber::Now() + std::chrono::milliseconds(1));
    }
    EXPECT_EQ(w.Close(), nullptr);
  });
  ASSERT_NE(seen, nullptr);
  // The flow's own error, not one made up on the way.
  EXPECT_EQ(seen, flow->failure);
  EXPECT_EQ(flow->fin_at, 0);
}

}  // namespace
}  // namespace korrin::proxy::tun
