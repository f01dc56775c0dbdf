/*
 * Runs a Handler on one end of a socket pair that stands in for the TUN device. The fixture puts
 * that end's descriptor number into the environment, and tests write raw IP packets to the other
 * end. Each flow the handler opens lands in a recording dispatcher, which keeps the context's
 * values under a mutex and wakes the waiting test. The tests then walk through the orders in which
 * Init, Start, Activate and Close may be called and check the result of each.
 */
#include "proxy/tun/handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ctx/session_id.h"
#include "core/core.h"
#include "features/policy/manager.h"
#include "tun_fakes.h"

namespace korrin::proxy::tun {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;
namespace session = common::session;

// Records what each flow's context carried and ends the flow at once.
class RecordingDispatcher final : public features::routing::Dispatcher {
 public:
  struct Seen {
    net::Destination dest;
    std::string inboundName, inboundTag;
    std::uint32_t id = 0;
    bool hasAccess = false;
    bool splice = false;
  };
  Result<transport::Link> Dispatch(const Context&, const net::Destination&) override {
    return error(common::errors::New("not used"));
  }
  // Fills the record before taking the lock, so the mutex covers only the append. Without an
  // inbound in the context, the name and tag stay empty and splice stays false; a false splice
  // therefore means something only together with the name and tag checks.
  error DispatchLink(const Context& ctx, const net::Destination& dest, transport::Link) override {
    Seen s;
    s.dest = dest;
    if (auto in = session::InboundFromContext(ctx)) {
      s.inboundName = in->Name;
      s.inboundTag = in->Tag;
      s.splice = in->CanSpliceCopy.Load() != session::kSpliceNo;
    }
    s.id = common::ctx::IDFromContext(ctx);
    s.hasAccess = common::log::AccessMessageFromContext(ctx) != nullptr;
    {
      std::lock_guard lk(mu);
      seen.push_back(s);
    }
    cv.notify_all();
    return nullptr;
  }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }

  // Counts flows since the fixture was built, not since the call: a flow recorded earlier
  // satisfies the predicate at once. False means the time ran out with fewer than n.
  bool waitFor(std::size_t n, std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return seen.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

class TunHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // SOCK_SEQPACKET keeps message boundaries, so one write on sp_[1] is read as one packet, as on
    // a TUN descriptor.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp_), 0);
    setenv("korrin.tun.fd", std::to_string(sp_[0]).c_str(), 1);
    auto inst = core::Instance::NewWithContext(Context(), core::Config());
    ASSERT_TRUE(inst.ok());
    inst_ = *inst;
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the variable must not outlive the test that
    // set it.
    unsetenv("korrin.tun.fd");
    close(sp_[0]);
    close(sp_[1]);
  }
  // Returns an initialised handler that has not been started. The Init check is an EXPECT because
  // ASSERT macros cannot be used in a function that returns a value.
  std::shared_ptr<Handler> make(bool deferred, bool refuse = true) {
    Config c;
    c.set_name("utun9");
    c.set_mtu(1500);
    auto h = std::make_shared<Handler>(c);
    auto in = std::make_shared<session::Inbound>();
    in->Tag = "tun";
    Context ctx = core::ToContext(Context(), inst_);
    ctx = session::ContextWithInbound(ctx, in);
    ctx = ctx.WithValue(ipv6RefusalKey, refuse).WithValue(deferredStartupKey, deferred);
    EXPECT_EQ(h->Init(ctx, std::make_shared<features::policy::DefaultManager>(), dispatcher_), nullptr);
    return h;
  }
  void sendUDP(std::uint16_t dport) {
    auto pkt = testing::UDPPacket(testing::V4(172, 19, 0, 2), 40000, testing::V4(198, 51, 100, 9), dport,
                                  testing::Bytes{1, 2, 3});
    ASSERT_EQ(write(sp_[1], pkt.data(), pkt.size()), static_cast<ssize_t>(pkt.size()));
  }

  int sp_[2];
  std::shared_ptr<core::Instance> inst_;
  std::shared_ptr<RecordingDispatcher> dispatcher_ = std::make_shared<RecordingDispatcher>();
};

TEST_F(TunHandler, DeferredStartReadsNothingUntilActivated) {
  auto h = make(true);
  EXPECT_TRUE(h->refusesIPv6());
  ASSERT_EQ(h->Start(), nullptr);
  sendUDP(5353);
  // The packet already waits in the socket during these 300 ms. It is not lost: the same packet
  // must produce the flow once Activate has run.
  EXPECT_FALSE(dispatcher_->waitFor(1, 300ms));
  ASSERT_EQ(h->Activate(), nullptr);
  ASSERT_TRUE(dispatcher_->waitFor(1, 5s));
  {
    std::lock_guard lk(dispatcher_->mu);
    const auto& s = dispatcher_->seen[0];
    EXPECT_EQ(s.dest.Network, net::UDP);
    EXPECT_EQ(s.dest.Port.Value(), 5353);
    // make() sets only the tag, so the name has to be filled in on the way to the dispatcher.
    EXPECT_EQ(s.inboundName, "tun");
    EXPECT_EQ(s.inboundTag, "tun");
    EXPECT_NE(s.id, 0u);
    EXPECT_TRUE(s.hasAccess);
    EXPECT_FALSE(s.splice);
  }
  // A second activation starts nothing and reports nothing.
  EXPECT_EQ(h->Activate(), nullptr);
  EXPECT_EQ(h->Close(), nullptr);
  EXPECT_EQ(h->Close(), nullptr);
}

TEST_F(TunHandler, ImmediateStartReadsAtOnceAndActivateDoesNothing) {
  auto h = make(false);
  ASSERT_EQ(h->Start(), nullptr);
  EXPECT_EQ(h->Activate(), nullptr);
  sendUDP(7);
  EXPECT_TRUE(dispatcher_->waitFor(1, 5s));
  EXPECT_EQ(h->Close(), nullptr);
}

TEST_F(TunHandler, ActivateBeforeStartOrAfterClose) {
  auto h = make(true);
  // An early Activate fails without spoiling the handler, since the Start after it still succeeds.
  auto e = h->Activate();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "proxy/tun: TUN closed or not started before activation");
  ASSERT_EQ(h->Start(), nullptr);
  EXPECT_EQ(h->Close(), nullptr);
  auto after = h->Activate();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->Error(), "proxy/tun: TUN closed or not started before activation");
}

TEST_F(TunHandler, CloseBeforeStartMakesStartFail) {
  auto h = make(true);
  EXPECT_EQ(h->Close(), nullptr);
  // The earlier Close is remembered, so Start has to fail even though the descriptor is usable.
  // The message carries the interface name from make().
  auto e = h->Start();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("utun9 closed while starting"), std::string::npos) << e->Error();
}

TEST_F(TunHandler, FailedDeviceOpenLeavesHandlerUnstarted) {
  // Replaces the value from SetUp. Init inside make() must still succeed, so the bad descriptor
  // shows up only in Start.
  setenv("korrin.tun.fd", "not-a-number", 1);
  auto h = make(true);
  EXPECT_NE(h->Start(), nullptr);
  auto e = h->Activate();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "proxy/tun: TUN closed or not started before activation");
}

}  // namespace
}  // namespace korrin::proxy::tun
