#include "app/reverse/reverse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <thread>

#include "app/reverse/bridge.h"
#include "app/reverse/portal.h"
#include "common/clock/fake_clock.h"
#include "common/session/session.h"
#include "common/task/pool.h"
#include "testutil/log_capture.h"
#include "transport/link.h"
#include "transport/pipe/pipe.h"

namespace korrin::app::reverse {
namespace {

namespace net = common::net;
namespace buf = common::buf;
namespace session = common::session;
using namespace std::chrono_literals;

// One fake clock for every test here: tasks of a finished test may still
// hold timers on it for a moment after the test is over.
common::clock::FakeClock& TestClock() {
  static common::clock::FakeClock clock;
  return clock;
}

// Waits in real time for work that other tasks do.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// The core puts the component's path before an error's own text.
bool Says(const error& e, const std::string& text) {
  if (!e) return false;
  auto t = e->Error();
  return t.size() >= text.size() && t.compare(t.size() - text.size(), text.size(), text) == 0;
}

// Waits until no task of the process pool runs: the mux tasks of a test log
// as they wind down, which must not overlap the next test's (or the exit's)
// change of the log handler.
void Quiesce() {
  auto& pool = common::task::DefaultPool();
  Eventually([&] { return pool.Running() == 0; });
}

bool Logged(const testutil::LogCapture& logs, const std::string& text) {
  for (const auto& l : logs.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

class Handlers final : public features::outbound::Manager {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  error AddHandler(const Context&, std::shared_ptr<features::outbound::Handler> h) override {
    std::lock_guard l(mu_);
    if (handlers_.count(h->Tag())) return MakeError("existing tag found: " + h->Tag());
    handlers_[h->Tag()] = std::move(h);
    return nullptr;
  }
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override { return nullptr; }
  std::shared_ptr<features::outbound::Handler> GetHandler(const std::string& tag) override {
    std::lock_guard l(mu_);
    auto it = handlers_.find(tag);
    return it == handlers_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<features::outbound::Handler>> ListHandlers(const Context&) override { return {}; }
  error RemoveHandler(const Context&, const std::string& tag) override {
    std::lock_guard l(mu_);
    if (!handlers_.erase(tag)) return MakeError("not found: " + tag);
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<features::outbound::Handler>> handlers_;
};

net::Destination Tcp(const std::string& host, std::uint16_t port = 0) {
  return {net::DomainAddress(host), net::Port(port), net::TCP};
}

struct Flow {
  transport::Link mine;  // what the flow's owner writes to and reads from
  transport::Link theirs;
};

Flow NewFlow() {
  auto [aR, aW] = transport::pipe::New();
  auto [bR, bW] = transport::pipe::New();
  return {{bR, aW}, {aR, bW}};
}

std::string ReadSome(const transport::Link& l, std::shared_ptr<const net::Destination>* from = nullptr) {
  auto* r = dynamic_cast<buf::TimeoutReader*>(l.Reader.get());
  auto res = r->ReadMultiBufferTimeout(5s);
  std::string out;
  for (const auto& b : res.mb) {
    if (!b) continue;
    out.append(reinterpret_cast<const char*>(b->Bytes().data()), b->Bytes().size());
    if (from && b->UDP) *from = b->UDP;
  }
  buf::ReleaseMulti(res.mb);
  return out;
}

error Send(const transport::Link& l, const std::string& text, const net::Destination* udp = nullptr) {
  auto b = buf::New();
  (void)b->Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (udp) b->UDP = std::make_shared<net::Destination>(*udp);
  return l.Writer->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
}

// The bridge host's routing: flows to the bridge domain reach the portal's
// outbound over a pair of pipes; every other flow reaches an echo service
// that answers datagrams from the address they were sent to.
class BridgeHost final : public features::routing::Dispatcher {
 public:
  BridgeHost(Handlers& portalHost, std::string portalTag) : portalHost_(portalHost), portalTag_(std::move(portalTag)) {}
  ~BridgeHost() override {
    Shutdown();
    for (auto& t : echoes_) t.join();
  }
  // Ends every connection and flow it made.
  void Shutdown() {
    std::lock_guard l(mu_);
    for (auto& f : served_) {
      transport::InterruptEnd(f.Reader.get());
      transport::InterruptEnd(f.Writer.get());
    }
    for (auto& c : silentClients_) c->Close();
  }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }

  Result<transport::Link> Dispatch(const Context& ctx, const net::Destination& dest) override {
    auto flow = NewFlow();
    std::lock_guard l(mu_);
    if (isDomain(dest, "bridge.test")) {
      connections++;
      auto out = std::make_shared<session::Outbound>();
      out->Target = dest;
      auto portal = portalHost_.GetHandler(portalTag_);
      if (silent) {
        // A portal that opens the control sub-stream and never speaks.
        auto client = *common::mux::NewClientWorker(flow.mine, {}, TestClock());
        auto control = NewFlow();
        auto cout = std::make_shared<session::Outbound>();
        cout->Target = net::Destination{net::DomainAddress("reverse"), net::Port(0), net::UDP};
        client->Dispatch(session::ContextWithOutbounds(Context(), {cout}), control.theirs);
        silentClients_.push_back(client);
        silentControls_.push_back(control);
        return flow.theirs;
      }
      if (!portal || refuse) return MakeError("no route to the portal");
      served_.push_back(flow.mine);
      portal->Dispatch(session::ContextWithOutbounds(Context(), {out}), flow.mine);
      return flow.theirs;
    }
    auto in = session::InboundFromContext(ctx);
    inboundTags.push_back(in ? in->Tag : "");
    targets.push_back(dest);
    served_.push_back(flow.mine);
    echoes_.emplace_back([link = flow.mine] {
      for (;;) {
        auto r = link.Reader->ReadMultiBuffer();
        if (!r.mb.IsEmpty() && link.Writer->WriteMultiBuffer(std::move(r.mb))) return;
        if (r.err) return;
      }
    });
    return flow.theirs;
  }
  error DispatchLink(const Context&, const net::Destination&, transport::Link) override {
    return MakeError("not used");
  }

  std::vector<std::string> InboundTags() {
    std::lock_guard l(mu_);
    return inboundTags;
  }
  std::vector<net::Destination> Targets() {
    std::lock_guard l(mu_);
    return targets;
  }
  int Connections() {
    std::lock_guard l(mu_);
    return connections;
  }
  bool refuse = false;
  bool silent = false;

 private:
  std::vector<std::shared_ptr<common::mux::ClientWorker>> silentClients_;
  std::vector<Flow> silentControls_;
  Handlers& portalHost_;
  std::string portalTag_;
  std::mutex mu_;
  std::vector<transport::Link> served_;
  std::vector<std::thread> echoes_;
  std::vector<std::string> inboundTags;
  std::vector<net::Destination> targets;
  int connections = 0;
};

// One bridge and one portal on a fake clock.
struct Pair {
  common::clock::FakeClock& clock = TestClock();
  Handlers portalHost;
  std::shared_ptr<Portal> portal;
  std::shared_ptr<BridgeHost> bridgeHost;
  std::shared_ptr<Bridge> bridge;

  Pair() {
    PortalConfig pc;
    pc.set_tag("portal-out");
    pc.set_domain("bridge.test");
    portal = *NewPortal(pc, std::shared_ptr<Handlers>(&portalHost, [](Handlers*) {}), clock);
    EXPECT_EQ(portal->Start(), nullptr);
    bridgeHost = std::make_shared<BridgeHost>(portalHost, "portal-out");
    BridgeConfig bc;
    bc.set_tag("bridge-in");
    bc.set_domain("bridge.test");
    bridge = *NewBridge(bc, bridgeHost, clock);
  }
  ~Pair() {
    (void)bridge->Close();
    (void)portal->Close();
    for (auto& w : portal->Picker().Workers()) w->client->Close();
    bridgeHost->Shutdown();
    for (auto& t : dispatches) t.join();
    // The mux tasks log as they wind down; let them finish before the next
    // test swaps the log handler.
    for (auto& w : bridge->Workers()) Eventually([&] { return w->Closed(); });
    Quiesce();
  }
  // A flow that routing on the portal host sent to the portal's outbound.
  Flow Open(const net::Destination& target, const net::Destination* original = nullptr) {
    auto flow = NewFlow();
    auto out = std::make_shared<session::Outbound>();
    out->Target = target;
    if (original) out->OriginalTarget = *original;
    // As the dispatcher does: the outbound serves the flow on a task of its
    // own, until the flow ends when its reader is not a plain pipe.
    dispatches.emplace_back([handler = portalHost.GetHandler("portal-out"), out, link = flow.theirs] {
      handler->Dispatch(session::ContextWithOutbounds(Context(), {out}), link);
    });
    return flow;
  }
  std::vector<std::thread> dispatches;
  void Tick(int seconds) {
    for (int i = 0; i < seconds; i++) {
      clock.Advance(1s);
      std::this_thread::sleep_for(3ms);  // lets the control messages travel
    }
  }
};

TEST(ReverseProxy, FlowsCrossFromPortalToBridgeAndBack) {
  Pair p;
  ASSERT_EQ(p.bridge->Start(), nullptr);  // the first run finds no worker and makes one
  ASSERT_EQ(p.bridge->Workers().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return p.portal->Picker().Len() == 1; }));

  auto tcp = p.Open(Tcp("echo.test", 7));
  ASSERT_EQ(Send(tcp.mine, "ping"), nullptr);
  EXPECT_EQ(ReadSome(tcp.mine), "ping");
  ASSERT_EQ(Send(tcp.mine, "again"), nullptr);
  EXPECT_EQ(ReadSome(tcp.mine), "again");

  // Routing rewrote 1.1.1.1 to 9.9.9.9: the bridge sends to the rewritten
  // address, the client sees the reply from the one it asked for.
  net::Destination asked{net::ParseAddress("1.1.1.1"), net::Port(53), net::UDP};
  net::Destination routed{net::ParseAddress("9.9.9.9"), net::Port(53), net::UDP};
  auto udp = p.Open(routed, &asked);
  ASSERT_EQ(Send(udp.mine, "query", &asked), nullptr);
  std::shared_ptr<const net::Destination> from;
  EXPECT_EQ(ReadSome(udp.mine, &from), "query");
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->Address, asked.Address);

  // Sub-streams arrive without an inbound record: they carry the bridge's tag.
  auto tags = p.bridgeHost->InboundTags();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0], "bridge-in");
  EXPECT_EQ(tags[1], "bridge-in");
  EXPECT_EQ(p.bridgeHost->Targets()[1].Address, routed.Address);
}

TEST(ReverseProxy, HeartbeatsKeepTheConnection) {
  Pair p;
  ASSERT_EQ(p.bridge->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return p.portal->Picker().Len() == 1; }));
  auto first = p.bridge->Workers().at(0);
  // An ACTIVE message every 10 s keeps the 60 s idle timer from firing.
  p.Tick(200);
  EXPECT_TRUE(first->IsActive());
  EXPECT_EQ(p.bridgeHost->Connections(), 1);

  // The connection ends at the portal: the bridge replaces it at its next
  // run, and the portal keeps the closed one until its cleanup.
  auto pw = p.portal->Picker().Workers().at(0);
  pw->client->Close();
  ASSERT_TRUE(Eventually([&] { return first->Closed(); }));
  p.Tick(2);
  ASSERT_EQ(p.bridge->Workers().size(), 1u);
  EXPECT_NE(p.bridge->Workers().at(0), first);
  EXPECT_EQ(p.bridgeHost->Connections(), 2);
  ASSERT_TRUE(Eventually([&] { return p.portal->Picker().Len() == 2; }));
  EXPECT_EQ(*p.portal->Picker().PickAvailable(), p.portal->Picker().Workers().at(1)->client);
  p.Tick(30);
  EXPECT_EQ(p.portal->Picker().Len(), 1u);
}

TEST(ReverseProxy, SilentPortalIsClosedAfterTheIdleTimeout) {
  Pair p;
  p.bridgeHost->silent = true;
  ASSERT_EQ(p.bridge->Start(), nullptr);
  auto first = p.bridge->Workers().at(0);
  // Nothing ever came on the control sub-stream: the timer's first check,
  // a minute in, closes the connection.
  p.Tick(58);
  EXPECT_TRUE(first->IsActive());
  p.Tick(3);
  ASSERT_TRUE(Eventually([&] { return first->Closed(); }));
  p.Tick(2);
  EXPECT_EQ(p.bridgeHost->Connections(), 2);
  EXPECT_NE(p.bridge->Workers().at(0), first);
}

TEST(ReverseProxy, ManySubStreamsDrainTheConnection) {
  Pair p;
  ASSERT_EQ(p.bridge->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return p.portal->Picker().Len() == 1; }));
  auto first = p.portal->Picker().Workers().at(0);
  // 256 flows and the control sub-stream: 257 sub-sessions in all.
  for (int i = 0; i < 256; i++) {
    auto f = p.Open(Tcp("echo.test", 7));
    ASSERT_EQ(Send(f.mine, "x"), nullptr);
    ASSERT_EQ(ReadSome(f.mine), "x");
    transport::CloseEnd(f.mine.Writer.get());
  }
  EXPECT_EQ(first->client->TotalConnections(), 257);
  ASSERT_TRUE(Eventually([&] { return first->client->ActiveConnections() == 1; }));
  auto bridgeWorker = p.bridge->Workers().at(0);
  EXPECT_FALSE(first->Draining());
  p.Tick(2);  // the next heartbeat says DRAIN
  EXPECT_TRUE(first->Draining());
  ASSERT_TRUE(Eventually([&] { return bridgeWorker->State() == Control::DRAIN; }));
  // The bridge drops the draining connection from its pool and, having no
  // active one left, opens a replacement.
  p.Tick(2);
  ASSERT_TRUE(Eventually([&] { return p.portal->Picker().Len() == 2; }));
  auto second = p.portal->Picker().Workers().at(1);
  EXPECT_EQ(*p.portal->Picker().PickAvailable(), second->client);

  auto f = p.Open(Tcp("echo.test", 7));
  ASSERT_EQ(Send(f.mine, "after"), nullptr);
  EXPECT_EQ(ReadSome(f.mine), "after");
  EXPECT_EQ(first->client->TotalConnections(), 257);
  EXPECT_EQ(second->client->TotalConnections(), 2);
  // With the other gone, the draining one still carries flows.
  second->client->Close();
  EXPECT_EQ(*p.portal->Picker().PickAvailable(), first->client);
}

TEST(ReverseProxy, BadControlDataClosesTheConnection) {
  testutil::LogCapture logs;
  common::clock::FakeClock& clock = TestClock();
  Handlers none;
  auto host = std::make_shared<BridgeHost>(none, "nobody");
  auto f = NewFlow();
  // A bridge worker's control reader fed bytes that are no Control message.
  auto [r, w] = transport::pipe::New();
  struct OneLink final : features::routing::Dispatcher {
    transport::Link link;
    error Start() override { return nullptr; }
    error Close() override { return nullptr; }
    Result<transport::Link> Dispatch(const Context&, const net::Destination&) override { return link; }
    error DispatchLink(const Context&, const net::Destination&, transport::Link) override { return nullptr; }
  };
  auto one = std::make_shared<OneLink>();
  one->link = f.theirs;
  auto worker = BridgeWorker::New("bridge.test", "bridge-in", one, clock);
  ASSERT_TRUE(worker.ok());
  ASSERT_EQ(Send(transport::Link{r, w}, std::string("\xff\xff\xff", 3)), nullptr);
  (*worker)->handleInternalConn(transport::Link{r, w});
  EXPECT_TRUE((*worker)->Closed());
  EXPECT_TRUE(Logged(logs, "failed to parse proto message"));
  transport::InterruptEnd(f.mine.Reader.get());
  transport::InterruptEnd(f.mine.Writer.get());
  Quiesce();
}

TEST(ReverseProxy, PortalRefusals) {
  testutil::LogCapture logs;
  common::clock::FakeClock& clock = TestClock();
  Handlers host;
  PortalConfig pc;
  pc.set_tag("portal-out");
  pc.set_domain("bridge.test");
  auto portal = *NewPortal(pc, std::shared_ptr<Handlers>(&host, [](Handlers*) {}), clock);
  ASSERT_EQ(portal->Start(), nullptr);
  EXPECT_NE(portal->Start(), nullptr);  // the tag is taken

  EXPECT_TRUE(Says(portal->HandleConnection(Context(), NewFlow().theirs), "outbound metadata not found"));

  // No bridge yet: the flow fails, is logged and both its ends are stopped.
  auto out = std::make_shared<session::Outbound>();
  out->Target = Tcp("echo.test", 7);
  auto ctx = session::ContextWithOutbounds(Context(), {out});
  EXPECT_TRUE(Says(portal->HandleConnection(ctx, NewFlow().theirs), "empty worker list"));
  auto flow = NewFlow();
  host.GetHandler("portal-out")->Dispatch(ctx, flow.theirs);
  EXPECT_TRUE(Logged(logs, "failed to process reverse connection"));
  EXPECT_NE(Send(flow.mine, "x"), nullptr);

  // A pooled connection whose client closed is skipped until cleanup.
  auto bridgeSide = NewFlow();
  auto bout = std::make_shared<session::Outbound>();
  bout->Target = Tcp("bridge.test");
  EXPECT_EQ(portal->HandleConnection(session::ContextWithOutbounds(Context(), {bout}), bridgeSide.theirs), nullptr);
  ASSERT_EQ(portal->Picker().Len(), 1u);
  portal->Picker().Workers()[0]->client->Close();
  EXPECT_TRUE(Says(portal->HandleConnection(ctx, NewFlow().theirs), "no mux client worker available"));
  clock.Advance(30s);
  EXPECT_EQ(portal->Picker().Len(), 0u);
  EXPECT_EQ(portal->Close(), nullptr);
  EXPECT_EQ(host.GetHandler("portal-out"), nullptr);
  Quiesce();

  for (const auto& [tag, domain, err] : {std::tuple{"", "d", "portal tag is empty"}, {"t", "", "portal domain is empty"}}) {
    PortalConfig bad;
    bad.set_tag(tag);
    bad.set_domain(domain);
    auto p = NewPortal(bad, nullptr, clock);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(Says(p.err(), err)) << p.err()->Error();
  }
}

// The connection with fewer open sub-sessions wins; on a tie the earlier one.
TEST(ReverseProxy, PickerPrefersTheLeastLoaded) {
  common::clock::FakeClock& clock = TestClock();
  StaticMuxPicker picker(clock);
  std::vector<Flow> links;
  std::vector<std::shared_ptr<PortalWorker>> workers;
  for (int i = 0; i < 2; i++) {
    links.push_back(NewFlow());
    auto w =
        PortalWorker::New(*common::mux::NewClientWorker(links.back().theirs, {}, clock), clock);
    ASSERT_TRUE(w.ok());
    workers.push_back(*w);
    picker.AddWorker(*w);
  }
  auto out = std::make_shared<session::Outbound>();
  out->Target = Tcp("x.test", 1);
  auto ctx = session::ContextWithOutbounds(Context(), {out});
  std::vector<Flow> flows;
  auto openOn = [&](int i, int n) {
    for (int k = 0; k < n; k++) {
      flows.push_back(NewFlow());
      ASSERT_TRUE(workers[static_cast<std::size_t>(i)]->client->Dispatch(ctx, flows.back().theirs));
    }
  };
  openOn(0, 2);
  openOn(1, 2);  // 3 and 3 with the control sub-streams
  EXPECT_EQ(*picker.PickAvailable(), workers[0]->client);
  openOn(0, 1);
  EXPECT_EQ(*picker.PickAvailable(), workers[1]->client);
  for (auto& w : workers) w->client->Close();
  Quiesce();
}

// Flows that send nothing yet still open their sub-stream on the bridge.
TEST(ReverseProxy, BridgeAddsConnectionsWhenBusy) {
  struct Case {
    std::vector<int> streams;  // open sub-streams per active connection
    bool adds;
  };
  // Averages: 17 asks for one more, 16 does not.
  for (const auto& c : {Case{{17, 17, 17}, true}, Case{{16, 16, 17}, false}}) {
    Pair p;
    ASSERT_EQ(p.bridge->Start(), nullptr);
    ASSERT_TRUE(Eventually([&] { return p.portal->Picker().Len() == 1; }));
    p.Tick(2);
    p.Tick(2);  // one busy-less run each: no more connections
    ASSERT_EQ(p.bridge->Workers().size(), 1u);
    // Open flows straight on each portal connection as the bridge makes them.
    std::vector<Flow> flows;
    auto out = std::make_shared<session::Outbound>();
    out->Target = Tcp("echo.test", 7);
    auto ctx = session::ContextWithOutbounds(Context(), {out});
    for (std::size_t i = 0; i < c.streams.size(); i++) {
      auto pw = p.portal->Picker().Workers().at(i);
      for (int k = 0; k < c.streams[i] - 1; k++) {  // the control stream counts
        flows.push_back(NewFlow());
        ASSERT_TRUE(pw->client->Dispatch(ctx, flows.back().theirs));
      }
      auto bw = p.bridge->Workers().at(i);
      ASSERT_TRUE(Eventually([&] { return bw->Connections() == static_cast<std::size_t>(c.streams[i]); }));
      if (i + 1 < c.streams.size()) {
        // Force the next connection: the pool is over 16 on average now.
        for (int k = 0; k < 17; k++) {
          flows.push_back(NewFlow());
          ASSERT_TRUE(pw->client->Dispatch(ctx, flows.back().theirs));
        }
        auto target = static_cast<std::size_t>(c.streams[i] + 17);
        ASSERT_TRUE(Eventually([&] { return bw->Connections() == target; }));
        p.Tick(2);
        ASSERT_TRUE(Eventually([&] { return p.portal->Picker().Len() == i + 2; }));
        // Back to the wanted count on this connection.
        for (int k = 0; k < 17; k++) {
          auto& f = flows[flows.size() - 1 - static_cast<std::size_t>(k)];
          transport::CloseEnd(f.mine.Writer.get());
          transport::InterruptEnd(f.mine.Reader.get());
        }
        ASSERT_TRUE(Eventually([&] { return bw->Connections() == static_cast<std::size_t>(c.streams[i]); }));
      }
    }
    std::size_t before = p.bridge->Workers().size();
    ASSERT_EQ(before, c.streams.size());
    p.Tick(2);
    EXPECT_EQ(p.bridge->Workers().size(), before + (c.adds ? 1 : 0));
  }
}

TEST(ReverseProxy, FeatureBuildsStartsAndCloses) {
  common::clock::FakeClock& clock = TestClock();
  Handlers host;
  auto bridgeHost = std::make_shared<BridgeHost>(host, "portal-out");
  Config config;
  auto* b = config.add_bridge_config();
  b->set_tag("bridge-in");
  b->set_domain("bridge.test");
  auto* pc = config.add_portal_config();
  pc->set_tag("portal-out");
  pc->set_domain("bridge.test");
  Reverse r(clock);
  ASSERT_EQ(r.Init(config, bridgeHost, std::shared_ptr<Handlers>(&host, [](Handlers*) {})), nullptr);
  EXPECT_EQ(r.Bridges().size(), 1u);
  EXPECT_EQ(r.Portals().size(), 1u);
  ASSERT_EQ(r.Start(), nullptr);
  EXPECT_NE(host.GetHandler("portal-out"), nullptr);
  // Bridges start first: the first dial finds no portal yet, the next run
  // two seconds later reaches it.
  EXPECT_EQ(r.Portals()[0]->Picker().Len(), 0u);
  clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return r.Portals()[0]->Picker().Len() == 1; }));
  EXPECT_EQ(r.Close(), nullptr);
  EXPECT_EQ(host.GetHandler("portal-out"), nullptr);
  // A second close fails to remove the outbound and says so.
  auto again = r.Close();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->Error().find("not found: portal-out"), std::string::npos);
  for (auto& w : r.Portals()[0]->Picker().Workers()) w->client->Close();
  bridgeHost->Shutdown();
  Quiesce();

  for (const auto& [tag, domain, err] : {std::tuple{"", "d", "bridge tag is empty"}, {"t", "", "bridge domain is empty"}}) {
    Config bad;
    auto* bb = bad.add_bridge_config();
    bb->set_tag(tag);
    bb->set_domain(domain);
    Reverse rr(clock);
    auto e = rr.Init(bad, bridgeHost, nullptr);
    EXPECT_TRUE(Says(e, err));
  }
}

TEST(ReverseProxy, ControlMessage) {
  EXPECT_TRUE(isDomain(Tcp("reverse"), kInternalDomain));
  EXPECT_TRUE(isDomain(net::Destination{net::DomainAddress("reverse"), net::Port(9), net::UDP}, kInternalDomain));
  EXPECT_FALSE(isDomain(Tcp("Reverse"), kInternalDomain));
  EXPECT_FALSE(isDomain(net::Destination{net::ParseAddress("10.0.0.1"), net::Port(0), net::TCP}, "10.0.0.1"));
  EXPECT_FALSE(isDomain(net::Destination{}, kInternalDomain));

  std::set<std::size_t> lengths;
  for (int i = 0; i < 500; i++) {
    Control c;
    FillInRandom(c);
    ASSERT_GE(c.random().size(), 1u);
    ASSERT_LE(c.random().size(), 64u);
    lengths.insert(c.random().size());
    c.set_state(Control::DRAIN);
    std::string wire = c.SerializeAsString();
    // Field 1 (varint) = 1 first, then field 99 (length-delimited).
    ASSERT_EQ(wire.substr(0, 2), std::string("\x08\x01", 2));
    ASSERT_EQ(wire.substr(2, 2), std::string("\x9a\x06", 2));
    ASSERT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(wire[4])), c.random().size());
    c.set_state(Control::ACTIVE);
    ASSERT_EQ(c.SerializeAsString().substr(0, 2), std::string("\x9a\x06", 2));  // no state field
  }
  EXPECT_GT(lengths.size(), 30u);
}

}  // namespace
}  // namespace korrin::app::reverse
