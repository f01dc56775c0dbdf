// The mux client's workers and picker over pipes whose far ends the test
// holds, or that our mux server serves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/buf/buffered_reader.h"
#include "common/clock/fake_clock.h"
#include "common/ctx/cone.h"
#include "common/mux/client.h"
#include "common/mux/fake_dispatcher.h"
#include "common/mux/frame.h"
#include "common/mux/xudp_table.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "testutil/buf_util.h"
#include "transport/pipe/pipe.h"

namespace korrin::common::mux {
namespace {

using namespace std::chrono_literals;
using protocol::TransferType;

net::Destination Target(net::Network n, std::uint16_t port) {
  const std::uint8_t ip[4] = {10, 4, 5, 6};
  return {net::IPAddress(ip), net::Port(port), n};
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One flow as an inbound hands it over: the test writes the uplink and
// reads the downlink.
struct Flow {
  std::shared_ptr<transport::pipe::Reader> upR, downR;
  std::shared_ptr<transport::pipe::Writer> upW, downW;
  Context ctx;

  explicit Flow(net::Destination target, Context base = Context()) {
    std::tie(upR, upW) = transport::pipe::New();
    std::tie(downR, downW) = transport::pipe::New();
    auto ob = std::make_shared<session::Outbound>();
    ob->Target = std::move(target);
    ctx = session::ContextWithOutbounds(base, {ob});
  }
  buf::Link Link() const { return {upR, downW}; }
  void Send(const std::string& s) {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, testutil::AsBytes(s));
    ASSERT_EQ(upW->WriteMultiBuffer(std::move(mb)), nullptr);
  }
  // One datagram toward the flow's target, tagged as the UDP inbound tags it.
  void SendPacket(const std::string& s, const net::Destination& to) {
    auto b = buf::New();
    (void)b->Write(testutil::AsBytes(s));
    b->UDP = std::make_shared<const net::Destination>(to);
    ASSERT_EQ(upW->WriteMultiBuffer(buf::MultiBuffer(std::move(b))), nullptr);
  }
  // Everything until the end of the downlink, and whether it ended orderly.
  std::pair<std::string, bool> ReadToEnd() {
    std::string got;
    for (;;) {
      auto r = downR->ReadMultiBuffer();
      got += r.mb.String();
      buf::ReleaseMulti(r.mb);
      if (r.err) return {got, r.err == io::ErrEOF()};
    }
  }
  std::string ReadSome() {
    auto r = downR->ReadMultiBuffer();
    std::string got = r.mb.String();
    buf::ReleaseMulti(r.mb);
    return got;
  }
};

// The server's ends of one worker's link.
struct FarEnd {
  std::shared_ptr<transport::pipe::Reader> upR;   // frames from the client
  std::shared_ptr<transport::pipe::Writer> downW; // frames to the client
  std::shared_ptr<buf::BufferedReader> frames;

  std::pair<FrameMetadata, std::string> Next() {
    auto m = Unmarshal(*frames, false);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.err()->Error());
    if (!m.ok()) return {};
    std::string data;
    if (m->Option & OptionData) {
      auto r = NewStreamReader(frames);
      for (;;) {
        auto res = r->ReadMultiBuffer();
        data += res.mb.String();
        buf::ReleaseMulti(res.mb);
        if (res.err) break;
      }
    }
    return {*m, data};
  }
  void Send(const std::string& raw) {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, testutil::AsBytes(raw));
    ASSERT_EQ(downW->WriteMultiBuffer(std::move(mb)), nullptr);
  }
};

// Workers over pipes; the far ends are kept, or served by our mux server.
class PipeFactory final : public ClientWorkerFactory {
 public:
  PipeFactory(ClientStrategy s, clock::Clock& clk = clock::System(), FakeDispatcher* serve = nullptr)
      : strategy_(s), clock_(clk), serve_(serve) {}
  ~PipeFactory() override {
    for (auto& w : workers) w->Close();
    for (auto& w : workers) w->WaitTornDown();
    for (auto& s : servers) {
      s->Close();
      s->WaitClosed();
    }
  }
  Result<std::shared_ptr<ClientWorker>> Create() override {
    auto [upR, upW] = transport::pipe::New();
    auto [downR, downW] = transport::pipe::New();
    auto w = NewClientWorker({downR, upW}, strategy_, clock_);
    if (!w.ok()) return w;
    if (refuse) (*w)->Close();
    if (serve_) servers.push_back(NewServerWorker(Context(), serve_->Func(), buf::Link{upR, downW}));
    ends.push_back({upR, downW, std::make_shared<buf::BufferedReader>(upR)});
    workers.push_back(*w);
    return w;
  }

  bool refuse = false;  // every worker is born done, as one whose dial failed at once
  std::vector<FarEnd> ends;
  std::vector<std::shared_ptr<ClientWorker>> workers;
  std::vector<std::shared_ptr<ServerWorker>> servers;

 private:
  ClientStrategy strategy_;
  clock::Clock& clock_;
  FakeDispatcher* serve_;
};

struct Manager {
  std::shared_ptr<PipeFactory> factory;
  ClientManager m;
  explicit Manager(ClientStrategy s, FakeDispatcher* serve = nullptr)
      : factory(std::make_shared<PipeFactory>(s, clock::System(), serve)) {
    m.Enabled = true;
    m.Picker = std::make_shared<IncrementalWorkerPicker>(factory);
  }
};

TEST(MuxClient, ConcurrencyOpensASecondConnectionAndRefillsTheFirst) {
  Manager mgr({8, 128});
  std::vector<std::unique_ptr<Flow>> flows;
  for (int i = 0; i < 9; ++i) {
    flows.push_back(std::make_unique<Flow>(Target(net::TCP, 80)));
    ASSERT_EQ(mgr.m.Dispatch(flows.back()->ctx, flows.back()->Link()), nullptr);
  }
  ASSERT_EQ(mgr.factory->workers.size(), 2u);
  auto first = mgr.factory->workers[0];
  EXPECT_EQ(first->ActiveConnections(), 8u);
  EXPECT_EQ(mgr.factory->workers[1]->ActiveConnections(), 1u);
  // One of the first eight ends: its End frame goes and its slot frees.
  (void)flows[0]->upW->Close();
  ASSERT_TRUE(Eventually([&] { return first->ActiveConnections() == 7; }));
  flows.push_back(std::make_unique<Flow>(Target(net::TCP, 80)));
  ASSERT_EQ(mgr.m.Dispatch(flows.back()->ctx, flows.back()->Link()), nullptr);
  EXPECT_EQ(mgr.factory->workers.size(), 2u);
  EXPECT_EQ(first->ActiveConnections(), 8u);
}

TEST(MuxClient, LifetimeLimitOpensANewConnectionDespiteFreeRoom) {
  Manager mgr({0, 128});
  std::vector<std::unique_ptr<Flow>> flows;
  for (int i = 0; i < 129; ++i) {
    flows.push_back(std::make_unique<Flow>(Target(net::TCP, 80)));
    ASSERT_EQ(mgr.m.Dispatch(flows.back()->ctx, flows.back()->Link()), nullptr);
  }
  ASSERT_EQ(mgr.factory->workers.size(), 2u);
  auto first = mgr.factory->workers[0];
  EXPECT_TRUE(first->IsClosing());
  EXPECT_EQ(first->TotalConnections(), 128);
  // Ending flows frees room, never lifetime: the old connection stays refused.
  (void)flows[0]->upW->Close();
  ASSERT_TRUE(Eventually([&] { return first->ActiveConnections() == 127; }));
  EXPECT_TRUE(first->IsFull());
}

TEST(MuxClient, ConnectionsThatFailAtOnceAreRefusedSixteenTimes) {
  Manager mgr({8, 128});
  mgr.factory->refuse = true;
  Flow f(Target(net::TCP, 80));
  error e = mgr.m.Dispatch(f.ctx, f.Link());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Error().ends_with("unable to find an available mux client")) << e->Error();
  EXPECT_EQ(mgr.factory->workers.size(), static_cast<std::size_t>(kMaxPicks));
  // The picker dropped the dead ones as it made new ones.
  EXPECT_EQ(static_cast<IncrementalWorkerPicker&>(*mgr.m.Picker).Workers(), 1u);
}

TEST(MuxClient, FirstPayloadRidesInTheNewFrameOnlyWhenItComesInTime) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    bool inNew;
  } cases[] = {{"at once", 0ms, true}, {"after 300 ms", 300ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager mgr({8, 128});
    Flow f(Target(net::TCP, 443));
    if (c.delay == 0ms) f.Send("hello");
    ASSERT_EQ(mgr.m.Dispatch(f.ctx, f.Link()), nullptr);
    if (c.delay > 0ms) {
      std::this_thread::sleep_for(c.delay);
      f.Send("hello");
    }
    auto& far = mgr.factory->ends.at(0);
    auto first = far.Next();
    EXPECT_EQ(first.first.Status, SessionStatus::New);
    EXPECT_EQ(first.first.SessionID, 1);
    EXPECT_EQ(first.first.Target.String(), "tcp:10.4.5.6:443");
    if (c.inNew) {
      EXPECT_EQ(first.second, "hello");
    } else {
      EXPECT_EQ(first.first.Option & OptionData, 0);
      auto keep = far.Next();
      EXPECT_EQ(keep.first.Status, SessionStatus::Keep);
      EXPECT_EQ(keep.second, "hello");
    }
    (void)f.upW->Close();
    auto end = far.Next();
    EXPECT_EQ(end.first.Status, SessionStatus::End);
    EXPECT_EQ(end.first.Option & OptionError, 0);
  }
}

TEST(MuxClient, ServerFramesReachTheirFlowAndStrangersGetAnEnd) {
  Manager mgr({8, 128});
  Flow f(Target(net::TCP, 80));
  f.Send("GET /");
  ASSERT_EQ(mgr.m.Dispatch(f.ctx, f.Link()), nullptr);
  auto& far = mgr.factory->ends.at(0);
  EXPECT_EQ(far.Next().second, "GET /");
  auto worker = mgr.factory->workers.at(0);
  // A Keep for an id this side never had, then data and the End of flow 1
  // in one write: the flow's answer must survive its End even when nobody
  // has read it yet.
  far.Send(std::string("\x00\x04\x00\x09\x02\x01\x00\x02hi", 10) +
           std::string("\x00\x04\x00\x01\x02\x01\x00\x05hello", 13) + std::string("\x00\x04\x00\x01\x03\x00", 6));
  auto stranger = far.Next();
  EXPECT_EQ(stranger.first.SessionID, 9);
  EXPECT_EQ(stranger.first.Status, SessionStatus::End);
  EXPECT_EQ(stranger.first.Option & OptionError, 0);
  ASSERT_TRUE(Eventually([&] { return worker->ActiveConnections() == 0; }));
  auto [answer, orderly] = f.ReadToEnd();
  EXPECT_EQ(answer, "hello");
  EXPECT_TRUE(orderly);
}

// The monitor on a fake clock: ticks come only when the test moves time.
struct Monitored {
  clock::FakeClock clk;
  std::shared_ptr<PipeFactory> factory = std::make_shared<PipeFactory>(ClientStrategy{8, 128}, clk);
  std::shared_ptr<ClientWorker> w = *factory->Create();

  // The monitor has read the table and waits for its next tick.
  void Armed() { ASSERT_TRUE(Eventually([&] { return clk.Pending() == 1 || w->Closed(); })); }
  void Tick() {
    Armed();
    clk.Advance(kClientIdleCheck);
    // A tick that closes the worker leaves no timer; one that does not, a new one.
    Armed();
  }
  void ShortFlow() {
    Flow f(Target(net::TCP, 80));
    f.Send("x");
    ASSERT_TRUE(w->Dispatch(f.ctx, f.Link()));
    (void)f.upW->Close();
    ASSERT_TRUE(Eventually([&] { return w->ActiveConnections() == 0; }));
  }
};

TEST(MuxClient, IdleConnectionClosesWithinTwoChecksOfItsLastFlow) {
  Monitored m;
  m.Armed();
  Flow f(Target(net::TCP, 80));
  ASSERT_TRUE(m.w->Dispatch(f.ctx, f.Link()));
  m.Tick();  // a flow is open
  EXPECT_FALSE(m.w->Closed());
  (void)f.upW->Close();
  ASSERT_TRUE(Eventually([&] { return m.w->ActiveConnections() == 0; }));
  m.Tick();  // empty now, but it was not at the last look
  EXPECT_FALSE(m.w->Closed());
  m.Tick();  // a whole period empty and no new flow
  EXPECT_TRUE(m.w->Closed());
  m.w->WaitTornDown();
  // The link is gone: the far end's frames end.
  auto r = m.factory->ends[0].downW->WriteMultiBuffer(testutil::MakeBytes(4));
  EXPECT_NE(r, nullptr);
}

TEST(MuxClient, NewShortFlowsEveryPeriodKeepTheConnection) {
  Monitored m;
  m.Armed();
  for (int period = 0; period < 5; ++period) {
    m.ShortFlow();
    m.Tick();
    EXPECT_FALSE(m.w->Closed()) << "period " << period;
  }
  m.Tick();
  EXPECT_TRUE(m.w->Closed());
}

TEST(MuxClient, XudpFlowMovesToASecondLinkWithoutANewDispatch) {
  FakeDispatcher d;
  Manager mgr({1, 128}, &d);
  // A full-cone UDP flow from the TUN inbound: its global id follows its source.
  auto in = std::make_shared<session::Inbound>();
  in->Name = "tun";
  const std::uint8_t src[4] = {192, 168, 7, 7};
  in->Source = {net::IPAddress(src), net::Port(40000), net::UDP};
  Context base = session::ContextWithInbound(Context().WithValue(ctx::kConeKey, true), in);
  const auto target = Target(net::UDP, 5353);

  Flow one(target, base);
  one.SendPacket("q1", target);
  ASSERT_EQ(mgr.m.Dispatch(one.ctx, one.Link()), nullptr);
  ASSERT_TRUE(Eventually([&] { return d.Count() == 1; }));
  auto origin = d.At(0);
  EXPECT_EQ(origin.dest.String(), "udp:10.4.5.6:5353");
  auto q1 = origin.fromWorker->ReadMultiBuffer();
  EXPECT_EQ(q1.mb.String(), "q1");
  buf::ReleaseMulti(q1.mb);
  auto answer = [&](const std::string& s) {
    auto b = buf::New();
    (void)b->Write(testutil::AsBytes(s));
    b->UDP = std::make_shared<const net::Destination>(target);
    ASSERT_EQ(origin.toWorker->WriteMultiBuffer(buf::MultiBuffer(std::move(b))), nullptr);
  };
  answer("a1");
  EXPECT_EQ(one.ReadSome(), "a1");

  // The first link ends (its connection dropped); a second flow from the
  // same source comes over a new link.
  mgr.factory->workers[0]->Close();
  mgr.factory->workers[0]->WaitTornDown();
  Flow two(target, base);
  two.SendPacket("q2", target);
  ASSERT_EQ(mgr.m.Dispatch(two.ctx, two.Link()), nullptr);
  ASSERT_EQ(mgr.factory->workers.size(), 2u);
  auto q2 = origin.fromWorker->ReadMultiBuffer();
  EXPECT_EQ(q2.mb.String(), "q2");
  buf::ReleaseMulti(q2.mb);
  EXPECT_EQ(d.Count(), 1u) << "the server dispatched the flow again";
  answer("a2");
  EXPECT_EQ(two.ReadSome(), "a2");
  (void)two.upW->Close();
}

}  // namespace
}  // namespace korrin::common::mux
