// A server's downlink handing over to the kernel: the copy from the target
// feeds the flow's pipe until the VLESS side has gone to the bare socket and
// written everything the pipe held, then splices the target's socket into
// the client's. The client must see the target's bytes whole and in order.
#include "proxy/splice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include "common/buf/multi_buffer.h"
#include "common/context/context.h"
#include "proxy/vision_io.h"
#include "testutil/buf_util.h"
#include "testutil/socket_conn.h"

namespace korrin::proxy {
namespace {

namespace buf = common::buf;
using common::context::Background;

// The VLESS side of the downlink on a thread of its own, as the gateway runs
// it: what the copy pushes waits in a queue, is written to the client late,
// and is reported to the handoff, with the client's socket once the writes
// count as raw.
class SlowVlessSide final : public buf::Writer {
 public:
  SlowVlessSide(std::shared_ptr<SpliceHandoff> h, std::shared_ptr<common::net::Conn> client,
                bool goesRaw)
      : h_(std::move(h)), client_(std::move(client)), goesRaw_(goesRaw), t_([this] { Run(); }) {}
  ~SlowVlessSide() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  error WriteMultiBuffer(buf::MultiBuffer mb) override {
    {
      std::lock_guard lock(mu_);
      q_.push_back(mb.String());
    }
    cv_.notify_all();
    return nullptr;
  }

 private:
  void Run() {
    std::int64_t taken = 0;
    for (;;) {
      std::string s;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || !q_.empty(); });
        if (q_.empty()) return;
        s = std::move(q_.front());
        q_.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)client_->Write(testutil::AsBytes(s));
      taken += static_cast<std::int64_t>(s.size());
      h_->Drained(taken, goesRaw_ ? client_ : nullptr);
    }
  }

  std::shared_ptr<SpliceHandoff> h_;
  std::shared_ptr<common::net::Conn> client_;
  bool goesRaw_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool done_ = false;
  std::thread t_;
};

std::string ReadToEnd(common::net::Conn& c) {
  std::string got;
  std::uint8_t b[65536];
  for (;;) {
    auto r = c.Read(b);
    got.append(reinterpret_cast<const char*>(b), r.n);
    if (r.err || r.n == 0) return got;
  }
}

TEST(VlessSplice, DownlinkMovesToTheKernelAfterThePipeIsWritten) {
  struct Case {
    const char* name;
    bool goesRaw;  // the VLESS writer reaches the bare socket
    bool spliced;  // so the kernel carries the rest
  } cases[] = {{"writer on the bare socket: spliced", true, true},
               {"writer still in the outer layer: copied", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [targetFar, target] = testutil::TcpPair();
    auto [client, clientFar] = testutil::TcpPair();
    auto h = std::make_shared<SpliceHandoff>(nullptr);
    const Context ctx = WithSpliceHandoff(Background(), h);
    std::string sent;
    {
      SlowVlessSide vless(h, client, c.goesRaw);
      auto copy = std::async(std::launch::async, [&, target = target] {
        return CopyRawConnIfExist(ctx, target, vless, nullptr);
      });
      // Bursts with pauses, so that the copy reads several times before and
      // after the hand-over.
      for (int i = 0; i < 40; ++i) {
        const std::string burst = testutil::Pattern(20000 + 997 * i, static_cast<std::uint8_t>(i));
        ASSERT_EQ(targetFar->Write(testutil::AsBytes(burst)).err, nullptr);
        sent += burst;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::shutdown(targetFar->fd(), SHUT_WR);
      EXPECT_EQ(copy.get(), nullptr);
    }
    ::shutdown(client->fd(), SHUT_WR);
    const std::string got = ReadToEnd(*clientFar);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes reordered or changed";
    if (c.spliced) {
      EXPECT_GT(h->Spliced(), 0);
      EXPECT_LT(h->Spliced(), static_cast<std::int64_t>(sent.size()));
    } else {
      EXPECT_EQ(h->Spliced(), 0);
    }
  }
}

// The VLESS side may end first (the client went away): the copy does not
// wait for a drain that never comes.
TEST(VlessSplice, AbandonedHandoffDoesNotHoldTheCopy) {
  auto h = std::make_shared<SpliceHandoff>(nullptr);
  auto [client, clientFar] = testutil::TcpPair();
  h->Drained(0, client);
  h->Abandon();
  EXPECT_FALSE(h->WaitDrained(100, Background()));
}

}  // namespace
}  // namespace korrin::proxy
