/*
 * Runs the tunnel controller against fakes of the system's VPN and extension interfaces on a
 * virtual clock, so waits of 30 or 40 seconds pass at once and can be measured exactly. Rig ties
 * them together: the controller gets its configurations from FakePreferences, each configuration
 * holds a FakeConnection that reports status changes to its observers, and FakeExtensions answers
 * activation requests. A test sets fields of the fakes, runs a task through run() or failure(),
 * and then reads what the fakes recorded. Events still queued after that need another loop.run()
 * before their effect can be checked.
 */
#include "TivaneKit/system_tunnel_controller.h"

#include <gtest/gtest.h>

namespace tivane::kit {
namespace {

namespace async = platform::async;
constexpr const char* kProvider = "com.tivanevpn.app.tunnel";

// The framework's side: one provider session whose status follows a script
// of the virtual clock, and preferences that may refuse.
struct FakeConnection : VPNConnection {
  // Only borrowed: the loop has to be declared before the fakes, so that it is destroyed after
  // them.
  async::VirtualLoop& loop;
  bool provider = true;
  // Writing this directly changes the status silently; set() also tells the observers. Tests use
  // both.
  VPNStatus now = VPNStatus::disconnected;
  bool refuseStart = false;
  double connectAfter = -1;  // seconds after start; -1 stays connecting
  std::vector<StartOptions> starts;
  int stops = 0;
  std::vector<std::string> messages;
  // The provider's answer to each message. Tests swap it midway: "ok" is success, while "no" and
  // nullopt are failures.
  std::function<std::optional<std::string>(const std::string&)> reply = [](const std::string&) {
    return std::optional<std::string>("ok");
  };
  std::map<uint64_t, std::function<void()>> observers;
  uint64_t next = 1;

  explicit FakeConnection(async::VirtualLoop& l) : loop(l) {}
  // The status changes first, so an observer that calls status() sees the new value. The loop
  // walks the live map, so a callback must not remove its own observer.
  void set(VPNStatus s) {
    now = s;
    for (auto& [_, o] : observers) o();
  }
  bool isProviderSession() const override { return provider; }
  VPNStatus status() const override { return now; }
  // The options are recorded even when the start is refused, but a refusal leaves the status as it
  // was. Otherwise "connecting" is reported before this returns, and "connected" comes later from
  // the loop, even with a delay of 0.
  bool startTunnel(const StartOptions& o) override {
    starts.push_back(o);
    if (refuseStart) return false;
    set(VPNStatus::connecting);
    if (connectAfter >= 0)
      loop.postAt(loop.now() + connectAfter, [this] { set(VPNStatus::connected); });
    return true;
  }
  // The disconnect follows 0.6 seconds later, so a caller that needs the tunnel down has to wait
  // for it.
  void stopTunnel() override {
    ++stops;
    loop.postAt(loop.now() + 0.6, [this] { set(VPNStatus::disconnected); });
  }
  async::Task<Sent> sendProviderMessage(std::string data) override {
    messages.push_back(data);
    co_return Sent{true, reply(data)};
  }
  uint64_t observeStatus(std::function<void()> changed) override {
    observers[next] = std::move(changed);
    return next++;
  }
  void removeObserver(uint64_t id) override { observers.erase(id); }
};

// Keeps the connection under its fake type, so tests can reach its script and records without a
// cast.
struct FakeManager : VPNManager {
  std::shared_ptr<FakeConnection> conn;
  std::shared_ptr<VPNConnection> connection() override { return conn; }
};

struct FakePreferences : VPNPreferences {
  async::VirtualLoop& loop;
  // What the system has on record. A manager from makeManager() is not in here until save() adds
  // it or a test does so by hand.
  std::vector<std::shared_ptr<FakeManager>> saved;
  bool refuseSave = false;
  bool failLoad = false;
  explicit FakePreferences(async::VirtualLoop& l) : loop(l) {}
  async::Task<std::vector<std::shared_ptr<VPNManager>>> loadAll() override {
    // Thrown inside a coroutine, so the error reaches whoever awaits the task, not the line that
    // calls loadAll().
    if (failLoad) throw std::runtime_error("preferences unreadable");
    co_return std::vector<std::shared_ptr<VPNManager>>(saved.begin(), saved.end());
  }
  std::shared_ptr<VPNManager> makeManager() override {
    auto m = std::make_shared<FakeManager>();
    m->conn = std::make_shared<FakeConnection>(loop);
    return m;
  }
  // Saving the same manager twice keeps one entry, which lets a test tell a reused configuration
  // from an added one. A refused save records nothing.
  async::Task<bool> save(std::shared_ptr<VPNManager> m) override {
    if (refuseSave) co_return false;
    auto fm = std::static_pointer_cast<FakeManager>(m);
    if (std::find(saved.begin(), saved.end(), fm) == saved.end()) saved.push_back(fm);
    co_return true;
  }
  async::Task<bool> reload(std::shared_ptr<VPNManager>) override { co_return true; }
};

struct FakeExtensions : ExtensionManager {
  async::VirtualLoop& loop;
  std::vector<std::shared_ptr<ActivationDelegate>> requests;
  std::function<void(ActivationDelegate&)> answer;
  explicit FakeExtensions(async::VirtualLoop& l) : loop(l) {}
  // The answer is posted, not given inside this call, and the lambda holds the delegate until
  // then. With no answer set, the request stays open and a test can reply through requests.
  void submitActivation(const std::string&, std::shared_ptr<ActivationDelegate> d) override {
    requests.push_back(d);
    if (answer) loop.post([d, this] { answer(*d); });
  }
};

// The loop comes first because the fakes are built with a reference to it.
struct Rig {
  async::VirtualLoop loop{1000};
  std::shared_ptr<FakePreferences> prefs = std::make_shared<FakePreferences>(loop);
  std::shared_ptr<FakeExtensions> extensions = std::make_shared<FakeExtensions>(loop);
  std::vector<std::string> embedded{kProvider};
  bool entitled = true;
  std::unique_ptr<SystemTunnelController> c;
  int unexpected = 0;
  // The lambdas read embedded and entitled when called, so a test may change them after
  // construction. They hold this, so a Rig must not be copied or moved.
  Rig() {
    SystemTunnelController::System sys{
        prefs, std::make_shared<SystemExtensionActivator>(loop, extensions),
        [this] { return embedded; }, [this](const std::string&) { return entitled; }};
    c = std::make_unique<SystemTunnelController>(
        loop, sys, kProvider,
        ProviderConfiguration{{"location", std::string("keep")}, {"selfRenew", true}});
    c->setUnexpectedStopHandler([this] { ++unexpected; });
  }
  template <class T>
  T run(async::Task<T> t) {
    // Turns the loop only until the task is done. get() then returns its result or throws its
    // error, and events due later stay in the queue.
    auto h = async::spawn(loop, std::move(t));
    loop.runUntil([&] { return h.done(); });
    if constexpr (!std::is_void_v<T>) {
      return h.get();
    } else {
      h.get();
    }
  }
  // Turns the outcome into one value to compare: nullopt for a timeout, otherwise the local
  // failure. Errors of other types, such as the runtime_error of failLoad, pass through.
  std::optional<LocalFailure> failure(async::Task<void> t) {
    try {
      run(std::move(t));
    } catch (const TivaneError& e) {
      if (e.kind() == TivaneError::Kind::timeout) return std::nullopt;
      return e.localFailure();
    }
    return LocalFailure::busy;  // no error: never expected by the callers below
  }
  // The first saved configuration; at(0) throws when nothing was saved.
  FakeConnection& conn() { return *prefs->saved.at(0)->conn; }
};

TEST(SystemTunnelController, StartPreparesOneConfigurationAndReportsTheFirstUnaskedStop) {
  Rig r;
  auto existing = std::static_pointer_cast<FakeManager>(r.prefs->makeManager());
  // The provider's identifier is what lets the controller recognise this entry as its own. The
  // address "old" and the false flag are there to be overwritten.
  existing->protocolConfiguration = TunnelProviderProtocol{kProvider, "old", {}, false};
  existing->conn->connectAfter = 3;
  r.prefs->saved.push_back(existing);

  double t0 = r.loop.now();
  r.run(r.c->start("ADDRESS=1.2.3.4\n", Date{1767225690.9}, LeaseTarget::gateway("gw-1"),
                   std::string("sg-1")));
  // The fake connects 3 seconds after the start, so start() has to wait for the connection and not
  // just for the request to be accepted.
  EXPECT_GE(r.loop.now() - t0, 3);
  ASSERT_EQ(r.prefs->saved.size(), 1u) << "the existing configuration is reused";
  const auto& proto = *existing->protocolConfiguration;
  EXPECT_EQ(proto.serverAddress, "Tivane VPN");
  EXPECT_TRUE(proto.disconnectOnSleep);
  // The gateway is added to the base settings given in Rig, and the base "keep" survives because
  // this target names no location.
  EXPECT_EQ(proto.providerConfiguration,
            (ProviderConfiguration{{"location", std::string("keep")},
                                   {"selfRenew", true},
                                   {"gatewayId", std::string("gw-1")}}));
  EXPECT_EQ(existing->localizedDescription, "Tivane VPN");
  EXPECT_TRUE(existing->enabled);
  ASSERT_EQ(r.conn().starts.size(), 1u);
  // The expiry is passed as whole seconds, with 1767225690.9 cut to 1767225690.
  EXPECT_EQ(r.conn().starts[0], (StartOptions{{"params", std::string("ADDRESS=1.2.3.4\n")},
                                              {"expiry", int64_t{1767225690}},
                                              {"server", std::string("sg-1")}}));

  // Nobody called stop(), so this counts as unexpected. The second disconnect must not raise the
  // count again, and the loop is drained after each so that a late report would show.
  r.conn().set(VPNStatus::disconnected);
  r.loop.run();
  r.conn().set(VPNStatus::disconnected);
  r.loop.run();
  EXPECT_EQ(r.unexpected, 1) << "once for the first disconnect nobody asked for";

  // A location target writes the location and leaves a gateway entry alone.
  EXPECT_EQ(
      SystemTunnelController::providerConfiguration({{"gatewayId", std::string("g")}},
                                                    LeaseTarget::location("sg")),
      (ProviderConfiguration{{"gatewayId", std::string("g")}, {"location", std::string("sg")}}));
}

TEST(SystemTunnelController, StartFailures) {
  {
    Rig r;
    r.prefs->refuseSave = true;
    EXPECT_EQ(r.failure(r.c->start("p", Date{1}, LeaseTarget::location("sg"), std::nullopt)),
              LocalFailure::vpnPermissionDenied);
    EXPECT_TRUE(r.prefs->saved.empty());
  }
  {
    Rig r;
    // An error while loading comes out unchanged, not as a TivaneError.
    r.prefs->failLoad = true;
    EXPECT_THROW(r.run(r.c->start("p", Date{1}, LeaseTarget::location("sg"), std::nullopt)),
                 std::runtime_error);
  }
  {
    Rig r;  // stays connecting: 60 checks, then a stop and tunnelFailed
    double t0 = r.loop.now();
    EXPECT_EQ(r.failure(r.c->start("p", Date{1}, LeaseTarget::location("sg"), std::nullopt)),
              LocalFailure::tunnelFailed);
    // 60 checks in 30 seconds make one every half second.
    EXPECT_DOUBLE_EQ(r.loop.now() - t0, 30);
    EXPECT_EQ(r.conn().stops, 1);
    // The controller asked for this stop itself. The disconnect arrives only in the loop.run()
    // below, 0.6 seconds on, and must not be reported as unexpected.
    EXPECT_TRUE(r.c->expectingStop());
    r.loop.run();
    EXPECT_EQ(r.unexpected, 0);
  }
  {
    Rig r;
    auto m = std::static_pointer_cast<FakeManager>(r.prefs->makeManager());
    m->protocolConfiguration = TunnelProviderProtocol{kProvider, "", {}, false};
    // A refused start ends in tunnelFailed without any wait for a connection. The second attempt
    // reuses the entry with a connection that is no provider session, and that fails the same way.
    m->conn->refuseStart = true;
    r.prefs->saved.push_back(m);
    EXPECT_EQ(r.failure(r.c->start("p", Date{1}, LeaseTarget::location("sg"), std::nullopt)),
              LocalFailure::tunnelFailed);
    EXPECT_TRUE(r.c->expectingStop());
    m->conn->refuseStart = false;
    m->conn->provider = false;
    EXPECT_EQ(r.failure(r.c->start("p", Date{1}, LeaseTarget::location("sg"), std::nullopt)),
              LocalFailure::tunnelFailed);
  }
}

TEST(SystemTunnelController, MessagesVerificationAndStop) {
  Rig r;
  r.prefs->makeManager();
  auto m = std::static_pointer_cast<FakeManager>(r.prefs->makeManager());
  m->protocolConfiguration = TunnelProviderProtocol{kProvider, "", {}, false};
  m->conn->connectAfter = 0.1;
  r.prefs->saved.push_back(m);
  r.run(r.c->start("p", Date{1}, LeaseTarget::location("sg"), std::nullopt));

  r.run(r.c->renew(Date{90.9}));
  r.run(r.c->switchServer("A=1\nB=2", Date{100}));
  // Times are cut to whole seconds, 90.9 to 90, and the new parameters follow the switch line
  // unchanged after a line break.
  EXPECT_EQ(m->conn->messages, (std::vector<std::string>{"renew 90", "switch 100\nA=1\nB=2"}));
  r.run(r.c->verifyConnection());
  EXPECT_EQ(m->conn->messages.back(), "verify");

  m->conn->reply = [](const std::string&) { return std::optional<std::string>("no"); };
  EXPECT_EQ(r.failure(r.c->renew(Date{5})), LocalFailure::tunnelStopped);
  // A refused renewal fails on the first answer, but verification keeps asking: 40 messages in 40
  // seconds, one per second, and then a timeout instead of tunnelStopped.
  double t0 = r.loop.now();
  size_t sent = m->conn->messages.size();
  EXPECT_EQ(r.failure(r.c->verifyConnection()), std::nullopt) << "a timeout";
  EXPECT_DOUBLE_EQ(r.loop.now() - t0, 40);
  EXPECT_EQ(m->conn->messages.size() - sent, 40u);
  // No answer at all is treated like a refusal.
  m->conn->reply = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(r.failure(r.c->switchServer("x", Date{5})), LocalFailure::tunnelStopped);

  // Set without telling the observers, so the calls below have to look at the status themselves.
  m->conn->now = VPNStatus::connecting;
  sent = m->conn->messages.size();
  EXPECT_EQ(r.failure(r.c->renew(Date{5})), LocalFailure::tunnelStopped);
  EXPECT_EQ(r.failure(r.c->verifyConnection()), LocalFailure::tunnelStopped);
  EXPECT_EQ(m->conn->messages.size(), sent) << "nothing is sent while not connected";

  m->conn->now = VPNStatus::connected;
  t0 = r.loop.now();
  r.run(r.c->stop());
  EXPECT_EQ(m->conn->stops, 1);
  // stop() may wait for the disconnect, but for no more than 5 seconds; the fake needs 0.6.
  EXPECT_LE(r.loop.now() - t0, 5.0);
  r.loop.run();
  EXPECT_EQ(r.unexpected, 0) << "an asked-for stop is not unexpected";
  r.run(r.c->stop());
  EXPECT_EQ(m->conn->stops, 1) << "already disconnected: no request";

  // With no stored configuration, both calls end without an error.
  Rig fresh;
  fresh.run(fresh.c->stop());
  EXPECT_EQ(fresh.run(fresh.c->adoptRunningTunnel()), std::nullopt);
}

TEST(SystemTunnelController, AdoptionStopsARunningProvider) {
  Rig r;
  auto m = std::static_pointer_cast<FakeManager>(r.prefs->makeManager());
  m->protocolConfiguration = TunnelProviderProtocol{kProvider, "", {}, false};
  m->conn->now = VPNStatus::connected;
  r.prefs->saved.push_back(m);
  // A tunnel found running is stopped, not taken over, so the result is nullopt even though one
  // was connected.
  EXPECT_EQ(r.run(r.c->adoptRunningTunnel()), std::nullopt);
  EXPECT_EQ(m->conn->stops, 1);
  // Unlike start(), adoption swallows a loading error and reports no tunnel.
  r.prefs->failLoad = true;
  EXPECT_EQ(r.run(r.c->adoptRunningTunnel()), std::nullopt);
}

TEST(SystemTunnelController, AvailabilityAndActivation) {
  using A = TunnelAvailability;
  struct Case {
    const char* name;
    bool embedded, entitled;
    std::function<void(ActivationDelegate&)> answer;
    A want;
  };
  // The rows with a null answer have to be settled before any request is made, since a request
  // would get no reply.
  const Case cases[] = {
      {"activated", true, true,
       [](ActivationDelegate& d) { d.didFinish(ActivationDelegate::Finished::completed); },
       A::ready},
      {"after reboot", true, true,
       [](ActivationDelegate& d) {
         d.didFinish(ActivationDelegate::Finished::willCompleteAfterReboot);
       },
       A::needsApproval},
      {"needs approval, approved later", true, true,
       [](ActivationDelegate& d) {
         // The first callback decides: the completion that follows at once doesn't turn the result
         // into ready.
         d.needsUserApproval();
         d.didFinish(ActivationDelegate::Finished::completed);
       },
       A::needsApproval},
      {"failed", true, true, [](ActivationDelegate& d) { d.didFail(); }, A::missingComponent},
      {"no extension", false, true, nullptr, A::missingComponent},
      {"no entitlement", true, false, nullptr, A::missingComponent},
  };
  for (const auto& c : cases) {
    Rig r;
    if (!c.embedded) r.embedded = {"com.other.tunnel"};
    r.entitled = c.entitled;
    r.extensions->answer = c.answer;
    EXPECT_EQ(r.run(r.c->availability()), c.want) << c.name;
  }

  // Two calls in a row: the first fails as soon as the second starts.
  async::VirtualLoop loop;
  // No answer is set, so both requests stay open until the test replies to them by hand.
  auto ext = std::make_shared<FakeExtensions>(loop);
  SystemExtensionActivator act(loop, ext);
  auto first = async::spawn(loop, act.activate(kProvider));
  loop.run();
  auto second = async::spawn(loop, act.activate(kProvider));
  loop.run();
  // The second call ends the first with failed, so its caller isn't left waiting for a request
  // that no longer counts.
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.get(), SystemExtensionActivator::Result::failed);
  EXPECT_FALSE(second.done());
  ASSERT_EQ(ext->requests.size(), 2u);
  ext->requests[0]->didFinish(ActivationDelegate::Finished::completed);  // the old request: ignored
  loop.run();
  EXPECT_FALSE(second.done());
  // An installed copy of the extension is to be replaced by the embedded one.
  EXPECT_EQ(ext->requests[1]->actionForReplacingExtension(),
            ActivationDelegate::Replacement::replace);
  ext->requests[1]->didFinish(ActivationDelegate::Finished::completed);
  loop.run();
  EXPECT_EQ(second.get(), SystemExtensionActivator::Result::activated);
}

}  // namespace
}  // namespace tivane::kit
