// The reverse bridge's monitor on a fake clock, with bridge flows the test
// holds in place of VLESS connections.
#include "proxy/vless/outbound/reverse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "app/proxyman/config.pb.h"
#include "common/clock/fake_clock.h"
#include "common/mux/frame.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "core/core.h"
#include "testutil/flow_core.h"
#include "transport/pipe/pipe.h"

namespace korrin::proxy::vless::outbound {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;
namespace session = common::session;

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 5000 && !f(); ++i) std::this_thread::sleep_for(1ms);
  return f();
}

// Each bridge flow: its link, held until the test ends it.
struct Flows {
  std::mutex mu;
  std::vector<transport::Link> links;
  std::vector<std::shared_ptr<common::signal::done::Instance>> ends;
  std::vector<net::Destination> targets;
  std::atomic<std::size_t> returned{0};

  Reverse::ProcessFunc Func() {
    return [this](const Context& ctx, transport::Link link) -> error {
      auto end = common::signal::done::New();
      {
        std::lock_guard lock(mu);
        links.push_back(link);
        ends.push_back(end);
        targets.push_back(session::OutboundsFromContext(ctx).back()->Target);
      }
      common::signal::Select({end.get()});
      ++returned;
      return nullptr;
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return links.size();
  }
  void End(std::size_t i) {
    std::lock_guard lock(mu);
    ends.at(i)->Close();
  }
  // n New frames from the server side of flow i, each a sub-session.
  void Open(std::size_t i, int n) {
    transport::Link l;
    {
      std::lock_guard lock(mu);
      l = links.at(i);
    }
    for (int id = 1; id <= n; ++id) {
      common::mux::FrameMetadata m;
      m.SessionID = static_cast<std::uint16_t>(id);
      m.Status = common::mux::SessionStatus::New;
      // A private address, which the direct outbound holds open as a
      // blackhole for the server's user: the sub-session stays.
      const std::uint8_t ip[4] = {10, 0, 0, 7};
      m.Target = {net::IPAddress(ip), net::Port(80), net::TCP};
      auto b = common::buf::New();
      ASSERT_EQ(m.WriteTo(*b), nullptr);
      ASSERT_EQ(l.Writer->WriteMultiBuffer(common::buf::MultiBuffer(std::move(b))), nullptr);
    }
  }
  // A control sub-session from the server on flow i, carrying one message.
  void Control(std::size_t i, const std::string& message) {
    transport::Link l;
    {
      std::lock_guard lock(mu);
      l = links.at(i);
    }
    common::mux::FrameMetadata m;
    m.SessionID = 1;
    m.Status = common::mux::SessionStatus::New;
    m.Option = common::mux::OptionData;
    m.Target = {net::DomainAddress(std::string(kControlDomain)), net::Port(0), net::UDP};
    auto b = common::buf::New();
    ASSERT_EQ(m.WriteTo(*b), nullptr);
    b->WriteByte(static_cast<std::uint8_t>(message.size() >> 8));
    b->WriteByte(static_cast<std::uint8_t>(message.size()));
    b->Write(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    ASSERT_EQ(l.Writer->WriteMultiBuffer(common::buf::MultiBuffer(std::move(b))), nullptr);
  }
  void EndAll() {
    std::lock_guard lock(mu);
    for (auto& e : ends) e->Close();
  }
};

struct Bridge {
  common::clock::FakeClock clk;
  std::shared_ptr<core::Instance> inst = testutil::FlowCore();
  Flows flows;
  std::shared_ptr<Reverse> r;
  Bridge() {
    auto in = std::make_shared<session::Inbound>();
    in->Tag = "bridge";
    in->Name = "vless-reverse";
    auto user = std::make_shared<common::protocol::MemoryUser>();
    user->Email = "bridge@test";
    in->User = user;
    r = std::make_shared<Reverse>("bridge", inst, session::ContextWithInbound(Context(), in), flows.Func(), clk);
    EXPECT_EQ(r->Start(), nullptr);
  }
  ~Bridge() {
    (void)r->Close();
    flows.EndAll();
    Eventually([&] { return flows.returned == flows.Count(); });
    (void)inst->Close();
  }
  // One monitor period; waits until the monitor's pass has run.
  void Period() {
    ASSERT_TRUE(Eventually([&] { return clk.Pending() >= 1; }));
    clk.Advance(kReverseMonitor);
  }
};

TEST(VlessReverse, OneWorkerWhileIdleAndANewOneWhenItsConnectionEnds) {
  Bridge b;
  // Nothing before the first 2 s.
  EXPECT_EQ(b.flows.Count(), 0u);
  b.Period();
  ASSERT_TRUE(Eventually([&] { return b.flows.Count() == 1; }));
  {
    std::lock_guard lock(b.flows.mu);
    EXPECT_EQ(b.flows.targets[0].Network, net::Unknown);
    EXPECT_EQ(b.flows.targets[0].Address.Domain(), kReverseDomain);
  }
  for (int i = 0; i < 3; ++i) b.Period();
  EXPECT_EQ(b.flows.Count(), 1u) << "an idle bridge keeps one worker";
  b.flows.End(0);
  ASSERT_TRUE(Eventually([&] { return b.r->Sessions() == 0 && b.r->Workers() == 1; }));
  // The next pass finds the worker ended and opens another.
  for (int i = 0; i < 3 && b.flows.Count() < 2; ++i) {
    b.Period();
    Eventually([&] { return b.flows.Count() == 2; });
  }
  EXPECT_EQ(b.flows.Count(), 2u);
}

TEST(VlessReverse, MoreThanSixteenSessionsPerWorkerOpenAnother) {
  for (int sessions : {16, 17}) {
    SCOPED_TRACE(sessions);
    Bridge b;
    b.Period();
    ASSERT_TRUE(Eventually([&] { return b.flows.Count() == 1; }));
    b.flows.Open(0, sessions);
    ASSERT_TRUE(Eventually([&] { return b.r->Sessions() == static_cast<std::size_t>(sessions); }))
        << b.r->Sessions();
    b.Period();
    const std::size_t want = sessions > 16 ? 2 : 1;
    Eventually([&] { return b.flows.Count() == want; });
    EXPECT_EQ(b.flows.Count(), want);
  }
}

// The server's control messages: a draining worker, or one whose control
// data does not decode, is replaced at the next pass; an active one stays.
TEST(VlessReverse, ControlMessagesSetTheWorkersState) {
  struct Case {
    const char* name;
    std::string message;
    int state;  // -1: the worker closes
  };
  const std::string random("\x9a\x06\x02\xab\xcd", 5);  // field 99, two bytes
  for (const auto& c :
       {Case{"active", random, 0}, Case{"drain", std::string("\x08\x01", 2) + random, 1},
        Case{"garbage", std::string("\xff\xff\xff", 3), -1}}) {
    SCOPED_TRACE(c.name);
    Bridge b;
    b.Period();
    ASSERT_TRUE(Eventually([&] { return b.flows.Count() == 1; }));
    auto w = b.r->Snapshot().at(0);
    b.flows.Control(0, c.message);
    if (c.state < 0) {
      ASSERT_TRUE(Eventually([&] { return w->Worker->Closed(); }));
    } else {
      ASSERT_TRUE(Eventually([&] { return b.r->Sessions() == 1; }));
      ASSERT_TRUE(Eventually([&] { return w->State.load() == c.state; })) << w->State.load();
    }
    b.Period();
    const std::size_t want = c.state == 0 ? 1 : 2;
    Eventually([&] { return b.flows.Count() == want; });
    EXPECT_EQ(b.flows.Count(), want);
    EXPECT_EQ(b.r->Workers(), 1u);
  }
}

// The reverse path's flows carry the sniffing request of its settings, when
// they are given and enabled.
TEST(VlessReverse, SniffingSettingsGiveTheFlowsAContentRecord) {
  app::proxyman::SniffingConfig on;
  on.set_enabled(true);
  on.add_destination_override("http");
  on.set_route_only(true);
  app::proxyman::SniffingConfig off = on;
  off.set_enabled(false);
  for (const auto& [name, encoded, content] : {std::tuple{"none", std::string(), false},
                                               {"disabled", off.SerializeAsString(), false},
                                               {"enabled", on.SerializeAsString(), true}}) {
    SCOPED_TRACE(name);
    auto ctx = WithReverseSniffing(Context(), encoded);
    ASSERT_TRUE(ctx.ok()) << ctx.err()->Error();
    auto c = session::ContentFromContext(*ctx);
    ASSERT_EQ(c != nullptr, content);
    if (!c) continue;
    EXPECT_TRUE(c->SniffingRequest.Enabled);
    EXPECT_TRUE(c->SniffingRequest.RouteOnly);
    EXPECT_EQ(c->SniffingRequest.OverrideDestinationForProtocol, std::vector<std::string>{"http"});
  }
}

}  // namespace
}  // namespace korrin::proxy::vless::outbound
