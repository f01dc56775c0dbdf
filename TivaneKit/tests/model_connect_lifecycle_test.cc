// The model's connection life on a virtual-time loop against
// tools/service-standin: the connect pipeline's failure points, the
// reconnect series, the lease give-back order and a seeded random run of
// commands and faults with the lifecycle's invariants checked after each
// step.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TivaneKit/address_resolver.h"
#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/model/app_model.h"
#include "testutil/fake_helper.h"
#include "testutil/openssl_signer.h"
#include "testutil/scripted_tunnel.h"
#include "testutil/standin.h"
#include "testutil/test_dir.h"

namespace tivane::kit {
namespace {

namespace fs = std::filesystem;
using async::VirtualLoop;
using CPhase = ConnectionStatus::Phase;

// A tunnel back-end that fails where it is told to and lets a test act in
// the middle of a call.
class FaultTunnel : public testing::ScriptedTunnel {
 public:
  // The standing answer, given whenever no one-shot helperAbsent is left. It lasts until the
  // tunnel object is replaced.
  TunnelAvailability ready = TunnelAvailability::ready;
  // A standing fault: start() throws it on each call, unlike startFailures, which runs out.
  std::optional<TivaneError> startFails;
  // No test here changes it, so the model sees the same network for the whole run.
  std::optional<std::string> scope = "wifi:home";
  // Hooks that run inside the call, before its result is decided. A test uses them to change the
  // model's state at a point where the pipeline is suspended in the tunnel.
  std::function<void()> duringAvailability, duringVerify;
  // One-shot faults: the next so many calls fail.
  int helperAbsent = 0, startFailures = 0, verifyFailures = 0;

  // The hook comes first, so it runs even when the helper is then reported missing. The call is
  // not written to calls, which is why the expected sequences in the tests name just hold, start,
  // verify and stop.
  Task<TunnelAvailability> availability() override {
    if (duringAvailability) duringAvailability();
    if (helperAbsent > 0) {
      --helperAbsent;
      co_return TunnelAvailability::helperMissing;
    }
    co_return ready;
  }
  Task<std::optional<std::string>> networkScope() override { co_return scope; }
  Task<void> start(std::string, Date, LeaseTarget, std::optional<std::string>) override {
    // Recorded before the faults are looked at, so a start that throws still counts as the last
    // order the helper got, and lastOrder() returns started until a stop or hold follows.
    calls.push_back("start");
    if (startFails) throw *startFails;
    // The first test keeps the counter from going below zero, and the post-decrement yields the
    // old, positive value. With 1 set, this call throws and leaves 0, and the next call starts.
    if (startFailures > 0 && startFailures--) throw TivaneError::local(LocalFailure::tunnelFailed);
    co_return;
  }
  Task<void> verifyConnection() override {
    calls.push_back("verify");
    // Runs after the call is recorded and before a fault is thrown. At this point start() has
    // already succeeded, so a generation raised here makes the attempt stale with a tunnel
    // running.
    if (duringVerify) duringVerify();
    if (verifyFails) throw *verifyFails;
    // Counts down like startFailures, but is looked at after the standing verifyFails, so a
    // standing fault does not use it up.
    if (verifyFailures > 0 && verifyFailures--)
      throw TivaneError::local(LocalFailure::tunnelFailed);
    co_return;
  }
  // The last of start, stop and hold: what the helper was last told.
  std::optional<TunnelIntent> lastOrder() const {
    // Searches from the newest entry and passes over verify, which gives no order. An empty or
    // cleared list yields none, which the random test reads as stopped.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (*it == "start") return TunnelIntent::started;
      if (*it == "stop") return TunnelIntent::stopped;
      if (*it == "hold") return TunnelIntent::held;
    }
    return std::nullopt;
  }
};

// Renewer loops asleep right now; each loop sleeps in one place.
async::Task<void> countedSleep(std::shared_ptr<int> asleep, double seconds) {
  // The shared count is a parameter, so the coroutine frame keeps it alive after the model is
  // gone. The decrement is reached only when the sleep returns normally, so the count stays right
  // only if a cancelled sleep also returns here instead of throwing.
  ++*asleep;
  co_await async::sleep(seconds);
  --*asleep;
}

// Takes the sample settings through the kit's own encoder and back into a Json value, so that they
// nest inside a lease-shape body as an object rather than as quoted text.
Json vlessJson(const std::string& address) {
  VlessSettings s = testing::sampleSettings();
  s.address = address;
  return parseJson(encodeJson(s));
}

class ConnectTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = testing::freshTestDir("connect-");
    // Kept by the fixture as well as by Diagnostics, so that tests can read back the lines the
    // model logged.
    sink_ = std::make_shared<MemoryDiagnosticsSink>();
    Diagnostics::setSink(sink_);
    standin_ = std::make_unique<testing::StandIn>(testing::StandIn::Options{});
    ASSERT_TRUE(standin_->running());
    // The lease that tests get unless they reshape it: a literal IPv4 address, so connecting needs
    // no name lookup, and a life of 120 seconds.
    control("lease-shape", Json{{"vless", vlessJson("127.0.0.1")},
                                {"gatewayId", "gw-1"},
                                {"exitIp", "198.51.100.9"},
                                {"seconds", 120}});
  }
  void TearDown() override {
    // The model goes first because it was built on the loop, tunnel, session and settings store,
    // and they must outlive it.
    model_.reset();
    // Cancelled loops (renewal, reconnect) end on their next turn.
    loop_.runFor(1);
    // The store may still write to its file as it is destroyed, so it has to go before the
    // directory is removed below.
    defaults_.reset();
    standin_.reset();
    Diagnostics::setSink(nullptr);
    fs::remove_all(dir_);
  }

  // Builds a new model over the fixture's kept parts. The reference it returns ends with the next
  // make() or model_.reset(), so a test that calls it in a loop must take the new one each time.
  AppModel& make() {
    // The old model refers to the store and session replaced below, so it has to be gone before
    // they are.
    model_.reset();
    // The last store writes what it still owes as it goes: before the next
    // one reads the file.
    defaults_.reset();
    // Opens the same file each time, so settings written by an earlier model in this test are
    // there for the next one, as after a restart.
    defaults_ = std::make_unique<SettingsStore>(dir_ / "settings.json");
    session_ = std::make_unique<HttpSession>(HttpSessionOptions{12, 12, standin_->caFile()});
    APIClient::Options o;
    // Answers yes without sending a request, so the health question cannot fail or take time in
    // these tests.
    o.healthy = [](HttpSession&, const std::string&) { return true; };
    // The lease's expiry lands on the loop's clock.
    o.now = [this] { return Date{loop_.now()}; };
    model_ = std::make_unique<AppModel>(AppModel::Collaborators{
        loop_, ServiceConfiguration{standin_->url("/v1"), true}, *secureStore_, tunnel_, "macos",
        "Test Mac", std::nullopt, *session_, *defaults_, std::move(o)});
    // The model and the API client read the same virtual clock, so lease expiries and reconnect
    // times agree with the loop that runs the waits.
    model_->clock = [this] { return Date{loop_.now()}; };
    // jitter_ stays 1 in these tests, so waits are exact: the first reconnect wait is 2 seconds
    // and can be compared as such. The test of the jitter itself puts in a RetryJitter instead.
    model_->retryJitter = [this](double d) { return d * jitter_; };
    model_->updateChecks = false;
    // Off so that no network question mixes with the requests a test counts or makes fail. The
    // observer test turns it on again.
    model_->networkUpdates = false;
    // The proxy watch never lets a virtual loop run dry, and reads this host's settings.
    model_->proxyUpdates = false;
    // Captures a copy of the shared pointer, not the fixture, so that the models of a test add to
    // one count and a sleep that ends late still has a valid one.
    model_->renewalSleep = [asleep = renewersAsleep_](double s) { return countedSleep(asleep, s); };
    return *model_;
  }

  void signIn(AppModel& m, const std::string& email = "ana@example.com") {
    run(m.accountPart().signIn(email, "correct horse battery"));
    // An ASSERT in a helper leaves the helper, not the test, so after a failed sign-in the test
    // runs on and its later failures follow from this one.
    ASSERT_EQ(m.phase(), AppPhase::signedIn);
  }

  // Spawns the task and turns the loop until it is done, then returns its value or rethrows its
  // exception. Other tasks on the loop, such as renewals and give-backs, move on meanwhile, and so
  // does virtual time. The check on runUntil marks a loop that ended without finishing the task.
  template <class T>
  T run(async::Task<T> task) {
    auto h = async::spawn(loop_, std::move(task));
    EXPECT_TRUE(loop_.runUntil([&] { return h.done(); }));
    if constexpr (std::is_void_v<T>) {
      // Called for a void task too, because this is where an exception from the task comes out.
      h.get();
    } else {
      return h.get();
    }
  }

  void control(const std::string& route, const Json& body) {
    // With -f curl exits non-zero on an HTTP error status, so a refused command fails the
    // assertion below. The body stands in single quotes for the shell, so its JSON must not
    // contain one. The call blocks and does not turn the virtual loop.
    std::string cmd = "curl -sf --cacert '" + standin_->caFile() +
                      "' -H 'Content-Type: application/json' -d '" + body.dump() + "' '" +
                      standin_->url("/stand-in/" + route) + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Arms the fault for the next requests on the route, whoever sends them. Tests therefore call it
  // after sign-in and after a first connection, so that the failure is not spent on those.
  void failNext(const std::string& route, int status, const std::string& code, int times = 1) {
    control("fail-next",
            Json{{"route", route}, {"status", status}, {"code", code}, {"times", times}});
  }
  // The leases the stand-in granted and took back, in its order.
  std::vector<std::pair<std::string, std::string>> leaseLog() {
    Json j = parseJson(testing::runCommand("curl -sf --cacert '" + standin_->caFile() + "' '" +
                                           standin_->url("/stand-in/leases") + "'"));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : j.at("log"))
      out.emplace_back(e.at(0).get<std::string>(), e.at(1).get<std::string>());
    return out;
  }
  // Counts over the devices of the whole log, so just the difference between two calls says
  // something about the step between them.
  int logged(const std::string& kind) {
    int n = 0;
    for (const auto& [k, d] : leaseLog()) n += k == kind;
    return n;
  }
  // Lets tasks nobody awaits (give-backs, drops) finish.
  void settle() { loop_.runFor(1); }

  // Starts at the present time rather than at zero, so that dates made from loop_.now() can be
  // compared with real ones. The fraction of a second is dropped.
  VirtualLoop loop_{std::floor(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count())};
  MemoryStore store_;
  // A pointer, so that a test can put in its own store before make() dereferences it. Such a test
  // must destroy the model and set this back before its store goes out of scope.
  SecureStore* secureStore_ = &store_;
  FaultTunnel tunnel_;
  double jitter_ = 1;
  // One count across the models of a test: a renewer that outlived its model would still show up
  // in it.
  std::shared_ptr<int> renewersAsleep_ = std::make_shared<int>(0);
  std::shared_ptr<MemoryDiagnosticsSink> sink_;
  fs::path dir_;
  std::unique_ptr<testing::StandIn> standin_;
  std::unique_ptr<SettingsStore> defaults_;
  std::unique_ptr<HttpSession> session_;
  // Declared last, so that it is destroyed first even when TearDown did not reset it: members go
  // in reverse order, and the model refers to those above.
  std::unique_ptr<AppModel> model_;
};

// Walks the stored events from the newest back and returns a copy of the first connect failure, or
// none when there is no such event. The copy stays valid after the model is reset.
std::optional<ReliabilityEvent> lastFailure(AppModel& m) {
  const auto& events = m.reliability().stored().events;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->event == ReliabilityEvent::Kind::connectFail) return *it;
  }
  return std::nullopt;
}

// A row gets a new model, signs in, arms its fault and then runs the pipeline once. After the
// unattended work has settled, the row's status, intent, lease counts and telemetry are compared
// with what that failure point should leave behind.
TEST_F(ConnectTest, EachFailurePointShowsItsStatusIntentLeaseTelemetryAndRetry) {
  using S = ReliabilityStage;
  const std::string blocked =
      "Singapore can't be reached from this network. Switch to Auto to use another country.";
  // Rows leave out trailing fields they do not need; aggregate initialisation makes those empty,
  // which the checks read as nothing expected.
  struct Row {
    const char* name;
    // May be null, as in the row whose fault is the location itself.
    std::function<void(ConnectTest&, AppModel&)> fault;
    std::optional<std::string> openLocation;  // the pipeline called directly with this location
    AppPhase phase;
    CPhase connection;
    std::optional<std::string> message;  // none: the status is not checked
    // Compared just for rows that end signed in and disconnected. In the other rows the value has
    // no effect.
    bool isError;
    TunnelIntent intent;
    // Leases given back and granted; -1 when the sign-out races the lease
    // (a lease granted before the token ended comes back only before it).
    int returned;
    // Skipped together with returned: the check looks at returned alone, so a row must set both to
    // -1 or neither.
    int granted;
    // None means that the attempt must not record a connect failure at all, which is how the stale
    // and the successful rows differ from the rest.
    std::optional<S> stage;
    std::optional<std::string> code;
    // When set, the row also demands a running renewer, the new selection, and the exact tunnel
    // calls hold, start, verify.
    std::optional<std::string> connectedTo;
  };
  const Row rows[] = {
      {"enrolment refused",
       [](ConnectTest& t, AppModel&) { t.failNext("devices", 503, "UNAVAILABLE"); },
       {},
       AppPhase::signedIn,
       CPhase::disconnected,
       std::nullopt,
       true,
       TunnelIntent::stopped,
       0,
       0,
       S::account,
       "UNAVAILABLE"},
      {"account load fails: the pending lease comes back",
       [](ConnectTest& t, AppModel&) { t.failNext("me", 500, "INTERNAL"); },
       {},
       AppPhase::signedIn,
       CPhase::disconnected,
       std::nullopt,
       true,
       TunnelIntent::stopped,
       1,
       1,
       S::account,
       "INTERNAL"},
      {"location not offered", nullptr, "nowhere", AppPhase::signedIn, CPhase::disconnected,
       "Choose a valid location.", true, TunnelIntent::stopped, 1, 1, S::account, "no_location"},
      {"helper missing: plain text, helper stage",
       [](ConnectTest& t, AppModel&) { t.tunnel_.ready = TunnelAvailability::helperMissing; },
       {},
       AppPhase::signedIn,
       CPhase::disconnected,
       "Tivane VPN could not reach its connection helper. Click Connect to set it up again.",
       false,
       TunnelIntent::stopped,
       1,
       1,
       S::helper,
       "not_answering"},
      {"stale before the lease is awaited: nothing shown, the lease still comes back",
       [](ConnectTest& t, AppModel& m) {
         // Raising the generation is what a newer operation does to an older one. The attempt
         // finds itself stale when the tunnel answers, so it leaves the status at connecting and
         // records no failure, but its lease request was already out: one granted, one returned.
         t.tunnel_.duringAvailability = [&m] { ++m.connectionPart().lifecycle().generation; };
       },
       {},
       AppPhase::signedIn,
       CPhase::connecting,
       "Checking your account and device…",
       false,
       TunnelIntent::stopped,
       1,
       1,
       std::nullopt,
       std::nullopt},
      {"lease refused as not found: the device is removed",
       [](ConnectTest& t, AppModel&) { t.failNext("lease", 404, "NOT_FOUND"); },
       {},
       AppPhase::signedOut,
       CPhase::disconnected,
       std::nullopt,
       false,
       TunnelIntent::stopped,
       0,
       0,
       S::lease,
       "DEVICE_REVOKED"},
      {"lease request fails",
       [](ConnectTest& t, AppModel&) { t.failNext("lease", 503, "UNAVAILABLE"); },
       {},
       AppPhase::signedIn,
       CPhase::disconnected,
       std::nullopt,
       true,
       TunnelIntent::stopped,
       0,
       0,
       S::lease,
       "UNAVAILABLE"},
      {"lease without VLESS settings",
       [](ConnectTest& t, AppModel&) {
         // The lease is granted but holds nothing to connect to. It counts as a failure of the
         // lease stage, and the useless lease still has to be given back: one granted, one
         // returned.
         t.control("lease-shape", Json{{"vless", nullptr}});
       },
       {},
       AppPhase::signedIn,
       CPhase::disconnected,
       "The VPN server address must resolve to IPv4.",
       true,
       TunnelIntent::stopped,
       1,
       1,
       S::lease,
       "ipv4_required"},
      {"lease expiry too far ahead",
       [](ConnectTest& t, AppModel&) {
         // Differs from the fixture's lease in its life, 900 seconds instead of 120, which the
         // client turns down. The lease was granted all the same, so it must come back.
         t.control(
             "lease-shape",
             Json{{"vless", vlessJson("127.0.0.1")}, {"gatewayId", "gw-1"}, {"seconds", 900}});
       },
       {},
       AppPhase::signedIn,
       CPhase::disconnected,
       "The server returned an invalid or expired lease.",
       true,
       TunnelIntent::stopped,
       1,
       1,
       S::lease,
       "invalid_lease"},
      {"tunnel start fails",
       [](ConnectTest& t, AppModel&) {
         // A standing fault, yet one lease is granted: a tunnel that does not start ends the
         // attempt and is not tried again with a new lease.
         t.tunnel_.startFails = TivaneError::local(LocalFailure::tunnelFailed);
       },
       {},
       AppPhase::signedIn,
       CPhase::disconnected,
       "The secure tunnel did not start. Try again.",
       true,
       TunnelIntent::stopped,
       1,
       1,
       S::tunnel,
       "engine_failed"},
      {"verification times out after the lease: a failed tunnel",
       [](ConnectTest& t, AppModel&) { t.tunnel_.verifyFails = TivaneError::timeout(); },
       {},
       AppPhase::signedIn,
       CPhase::disconnected,
       "The secure tunnel did not start. Try again.",
       true,
       TunnelIntent::stopped,
       1,
       1,
       S::verify,
       "engine_failed"},
      {"unreachable server on a chosen location: 20 endpoint retries, then blocked",
       [](ConnectTest& t, AppModel& m) {
         // The location has to be chosen by hand, since in Auto the pipeline would go on to
         // another country. The standing fault fails the first try and the 20 retries, which makes
         // 21 leases granted, of which just the last is given back at the end.
         ASSERT_TRUE(t.run(m.connectionPart().chooseLocation("sg")));
         t.tunnel_.verifyFails = TivaneError::api(502, "TUNNEL_UNREACHABLE", "");
       },
       {},
       AppPhase::signedIn,
       CPhase::disconnected,
       blocked,
       true,
       TunnelIntent::stopped,
       1,
       21,
       S::verify,
       "tunnel_unreachable"},
      {"no server in Auto: the next location, traffic held meanwhile",
       [](ConnectTest& t, AppModel& m) {
         // Leaves Auto on with sg as the current pick, so the attempt begins there and is free to
         // move on.
         t.run(m.connectionPart().chooseAuto());
         m.setSelectedLocationId("sg");
         // The lower latency puts sg ahead of de-u-ana, which leaves de-u-ana as the next one to
         // try.
         m.connectionPart().lifecycle().latencies = {{"sg", Latency::ms(10)},
                                                     {"de-u-ana", Latency::ms(50)}};
         // One refusal is enough: the request for sg uses it up, and the next one, for de-u-ana,
         // is granted. Hence one lease granted and none returned.
         t.failNext("lease", 503, "GATEWAY_UNAVAILABLE");
       },
       {},
       AppPhase::signedIn,
       CPhase::connected,
       std::nullopt,
       false,
       TunnelIntent::started,
       0,
       1,
       std::nullopt,
       std::nullopt,
       "de-u-ana"},
      {"stale after verification: the newer operation keeps the tunnel",
       [](ConnectTest& t, AppModel& m) {
         // Here the tunnel has already started when the attempt goes stale. It must neither stop
         // the tunnel nor give the lease back, since both may now serve the newer operation: the
         // intent stays started and the lease count stays at one granted, none returned.
         t.tunnel_.duringVerify = [&m] { ++m.connectionPart().lifecycle().generation; };
       },
       {},
       AppPhase::signedIn,
       CPhase::connecting,
       std::nullopt,
       false,
       TunnelIntent::started,
       0,
       1,
       std::nullopt,
       std::nullopt},
      {"service 401 on the account load: signed out after the status",
       [](ConnectTest& t, AppModel&) { t.failNext("me", 401, "UNAUTHENTICATED"); },
       {},
       AppPhase::signedOut,
       CPhase::disconnected,
       std::nullopt,
       false,
       TunnelIntent::stopped,
       -1,
       -1,
       S::account,
       "UNAUTHENTICATED"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the faults, hooks and calls of the row before. It has to come before make(), because
    // the model's handlers live in the tunnel object and replacing it later would drop them.
    tunnel_ = FaultTunnel{};
    control("lease-shape",
            Json{{"vless", vlessJson("127.0.0.1")}, {"gatewayId", "gw-1"}, {"seconds", 120}});
    AppModel& m = make();
    // The file keeps the telemetry of the rows before: this row's starts empty.
    defaults_->remove(ReliabilityRecorder::kDefaultsKey);
    signIn(m);
    const int returned0 = logged("returned"), granted0 = logged("granted");
    // Armed after sign-in, so that the fault meets the connect and is not spent on the sign-in's
    // requests.
    if (row.fault) row.fault(*this, m);
    // Some faults run commands of their own, such as choosing a location. Clearing after them
    // leaves just the calls of the attempt.
    tunnel_.calls.clear();
    if (row.openLocation) {
      Location nowhere;
      nowhere.id = *row.openLocation;
      nowhere.name = "Nowhere";
      // open() is called without connect() around it, so the test itself tells the telemetry that
      // an attempt has begun; the failure is then recorded under it.
      m.reliability().attemptStarted(ReliabilityOrigin::user);
      run(m.connectionPart().open(nowhere, *m.vault().session(), std::nullopt, {}, 0,
                                  std::nullopt));
    } else {
      run(m.connectionPart().connect(std::nullopt));
    }
    // Leases are given back by tasks that nobody awaits. Counting before they finish would miss
    // returned leases.
    settle();
    EXPECT_EQ(m.phase(), row.phase);
    EXPECT_EQ(m.connection().phase, row.connection);
    if (row.message) {
      EXPECT_EQ(m.connection().message(), row.message);
    }
    if (row.phase == AppPhase::signedIn && row.connection == CPhase::disconnected) {
      EXPECT_EQ(m.connection().isError, row.isError);
    }
    EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, row.intent);
    if (row.returned >= 0) {
      EXPECT_EQ(logged("returned") - returned0, row.returned);
      EXPECT_EQ(logged("granted") - granted0, row.granted);
    }
    auto failure = lastFailure(m);
    if (row.stage) {
      // An ASSERT, because the lines below dereference the event. When it fails the remaining rows
      // are not run.
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->stage, row.stage);
      EXPECT_EQ(failure->code, row.code);
    } else {
      EXPECT_FALSE(failure);
    }
    if (row.connectedTo) {
      EXPECT_EQ(m.connection().locationId, row.connectedTo);
      EXPECT_EQ(m.selectedLocationId(), row.connectedTo);
      EXPECT_NE(m.connectionPart().lifecycle().renewer, nullptr);
      // Held while the next location was tried, then started there.
      EXPECT_EQ(tunnel_.calls, (std::vector<std::string>{"hold", "start", "verify"}));
    }
    // Picks its row by the start of the name, so renaming that row would silently drop these
    // checks.
    if (std::string(row.name).starts_with("unreachable")) {
      EXPECT_EQ(m.connection().switchToAutoFrom(), "sg");
      EXPECT_TRUE(m.connectionPart().showsSwitchToAuto());
    }
    // The model must be gone before the next row replaces the tunnel it refers to.
    model_.reset();
  }
}

TEST_F(ConnectTest, ReconnectWaitsGrowWithinTheJitterAndTheSeriesGivesUpAfterHalfAnHour) {
  AppModel& m = make();
  RetryJitter jitter;
  // Replaces the fixture's fixed factor with the real jitter, which may stretch or shorten a wait
  // by up to a fifth.
  m.retryJitter = [jitter](double d) { return jitter(d); };
  signIn(m);
  ASSERT_TRUE(run(m.connectionPart().chooseLocation("sg")));
  run(m.connectionPart().connect(std::nullopt));
  ASSERT_EQ(m.connection().phase, CPhase::connected);
  ASSERT_NE(m.connectionPart().lifecycle().renewer, nullptr);
  // Every try from now on meets a service that cannot grant a lease.
  failNext("lease", 503, "UNAVAILABLE", 1000);
  tunnel_.calls.clear();
  // Plays the part of a tunnel that stops by itself, which starts the reconnect series.
  tunnel_.stopHandler();
  ASSERT_TRUE(
      loop_.runUntil([&] { return m.connectionPart().lifecycle().reconnectAt.has_value(); }));
  // A single hold and no stop: traffic stays blocked while the series waits, so nothing leaves
  // outside the tunnel between the tries.
  EXPECT_EQ(tunnel_.calls, (std::vector<std::string>{"hold"}));
  EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, TunnelIntent::held);
  EXPECT_EQ(m.connectionPart().lifecycle().renewer, nullptr);
  EXPECT_EQ(m.connection().message(), "Connection lost. Reconnecting…");
  // Read before the loop, as the start that the give-up time is measured from.
  const Date since = m.connectionPart().lifecycle().reconnectSince;
  // The waits before jitter, in seconds. From the sixth on they stay at 60, which the index below
  // gets by stopping at the last entry.
  const std::vector<double> table = {2, 5, 10, 20, 30, 60};
  std::vector<double> waits;
  std::optional<Date> lastTry;
  // keepConnected holds the location to return to for as long as the series lives; the give-up
  // empties it and so ends this loop.
  while (m.connectionPart().lifecycle().keepConnected) {
    const Date due = *m.connectionPart().lifecycle().reconnectAt;
    // The loop stops right after a wait is armed, so the time left until due is the whole wait.
    // For a base of 10 it must lie between 8 and 12.
    const double wait = due - Date{loop_.now()};
    const double base = table[std::min(waits.size(), table.size() - 1)];
    EXPECT_GE(wait, base * 0.8 - 1e-9) << "wait " << waits.size();
    EXPECT_LE(wait, base * 1.2 + 1e-9) << "wait " << waits.size();
    waits.push_back(wait);
    EXPECT_EQ(m.connection().phase, CPhase::connecting);
    EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, TunnelIntent::held);
    // Compares with the old due time because reconnectAt may still hold it while the try is under
    // way. A different value means that the try has failed and the next wait is armed.
    ASSERT_TRUE(loop_.runUntil([&] {
      return !m.connectionPart().lifecycle().keepConnected ||
             (m.connectionPart().lifecycle().reconnectAt &&
              *m.connectionPart().lifecycle().reconnectAt != due);
    }));
    // The try starts when its wait is over, not before.
    EXPECT_GE(m.connectionPart().lifecycle().lastReconnectAttempt, due);
    lastTry = m.connectionPart().lifecycle().lastReconnectAttempt;
    // Stops a series that would not end. Without jitter the first five waits take 67 seconds and
    // 29 more of 60 bring it to 1807, past the 1800 of half an hour, so about 34 waits are
    // expected.
    ASSERT_LT(waits.size(), 100u);
  }
  ASSERT_TRUE(lastTry);
  // The give-up came at the first try 30 minutes or more into the series,
  // and the try before it was still inside them.
  EXPECT_GE(*lastTry - since, ReconnectPolicy::giveUpAfter);
  // Taking the last wait off gives the time of the try before. With the unjittered waits that is
  // 1807 - 60 = 1747 seconds, still inside the 1800.
  EXPECT_LT(*lastTry - since - waits.back(), ReconnectPolicy::giveUpAfter);
  EXPECT_EQ(m.connection().phase, CPhase::disconnected);
  EXPECT_TRUE(m.connection().isError);
  // What is shown at the end is the text of the last refusal, not the reconnecting message or one
  // about the time-out of the series.
  EXPECT_EQ(m.connection().message(),
            ErrorMessages::message(TivaneError::api(503, "UNAVAILABLE", "unavailable")));
  EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, TunnelIntent::stopped);
  // The hold has to be released with a stop; a give-up that left it in place would keep the
  // traffic blocked while the user sees disconnected.
  EXPECT_EQ(tunnel_.lastOrder(), TunnelIntent::stopped);
  // The stored location has to go together with keepConnected, or a later start would find a
  // connection to resume that was given up.
  EXPECT_EQ(defaults_->text("tivane.reconnectLocation"), std::nullopt);
  bool logged = false;
  for (const auto& line : sink_->lines()) {
    // The logged count must match the waits counted by the test, so a wait that was skipped or
    // armed twice shows here.
    logged |= line == "reconnecting stopped after " + std::to_string(waits.size()) +
                          " waits: 503 UNAVAILABLE";
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(sink_->lines());
}

// One refused lease meets the first try of a reconnect series. A 403 must end the series there,
// while 429 and 503 must lead to a further wait and then a connection.
TEST_F(ConnectTest, ReconnectStopsAtOnceOnAFailureNoRetryCures) {
  struct Case {
    const char* name;
    int status;
    const char* code;
    bool keepsTrying;
  } cases[] = {
      {"403 refused", 403, "FORBIDDEN", false},
      {"429 busy", 429, "RATE_LIMITED", true},
      {"503 down", 503, "UNAVAILABLE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_ = FaultTunnel{};
    AppModel& m = make();
    signIn(m);
    run(m.connectionPart().connect(std::nullopt));
    ASSERT_EQ(m.connection().phase, CPhase::connected);
    failNext("lease", c.status, c.code, 1);
    tunnel_.stopHandler();
    // Two tries counted means that the first one failed and the second wait is armed. The other
    // way out is a series that has ended, so neither outcome can hang the test.
    ASSERT_TRUE(loop_.runUntil([&] {
      return m.connectionPart().lifecycle().reconnectTries >= 2 ||
             !m.connectionPart().lifecycle().keepConnected;
    }));
    EXPECT_EQ(m.connectionPart().lifecycle().keepConnected.has_value(), c.keepsTrying);
    if (!c.keepsTrying) {
      EXPECT_EQ(m.connection().phase, CPhase::disconnected);
      EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, TunnelIntent::stopped);
    } else {
      // The next try, with nothing failing any more, connects.
      ASSERT_TRUE(loop_.runUntil([&] { return m.connection().phase == CPhase::connected; }));
      // A success starts the count afresh, so the next loss begins again with the shortest wait.
      EXPECT_EQ(m.connectionPart().lifecycle().reconnectTries, 0);
    }
    model_.reset();
  }
}

// A secure store that refuses to keep device keys while `refusing`.
class DeviceRefusingStore final : public SecureStore {
 public:
  // Stays set in the test below, so no device key ever reaches the store there.
  bool refusing = true;
  std::optional<std::vector<uint8_t>> read(const std::string& key) override {
    return inner.read(key);
  }
  void write(const std::string& key, const std::vector<uint8_t>& bytes) override {
    // The session may still be written, as the test has to sign in. Other keys throw before the
    // inner store is touched, so nothing of them is left to read back.
    if (refusing && key != "session") throw TivaneError::local(LocalFailure::secureStorage);
    inner.write(key, bytes);
  }
  void remove(const std::string& key) override { inner.remove(key); }
  MemoryStore inner;
};

// With the store refusing its key, the model can sign just with what it holds in memory. Three
// connects in a row must use that one identity and not enrol a new device each time.
TEST_F(ConnectTest, ConnectsWhileTheStoreRefusesTheKeyEnrolOneDeviceAndSignWithIt) {
  DeviceRefusingStore store;
  // Set before make(), which hands the store to the model.
  secureStore_ = &store;
  AppModel& m = make();
  signIn(m);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    run(m.connectionPart().connect(std::nullopt));
    // The stand-in grants a lease only for a nonce signed with the key it
    // enrolled: the same identity signed every time.
    ASSERT_EQ(m.connection().phase, CPhase::connected);
    // Ends the connection so that the next round goes through the whole pipeline, the signing
    // included.
    run(m.connectionPart().disconnect(std::nullopt));
    settle();
  }
  Json counts = parseJson(testing::runCommand("curl -sf --cacert '" + standin_->caFile() + "' '" +
                                              standin_->url("/stand-in/counts") + "'"));
  // A key made anew for each connect would show as three enrolments here, even though the connects
  // themselves succeed.
  EXPECT_EQ(counts.at("enrolled").get<int>(), 1);
  EXPECT_EQ(counts.at("refused").get<int>(), 0);
  // The store is a local of this test, so the model has to go before it does, and the fixture must
  // not keep a pointer to it.
  model_.reset();
  secureStore_ = &store_;
}

TEST_F(ConnectTest, AStaleAttemptsLeaseGiveBackNeverEndsTheNewerLease) {
  AppModel& m = make();
  signIn(m);
  // Enrols beforehand, so that the device's id is known for filtering the log and both attempts
  // use the same device.
  run(m.accountPart().enrolledDevice(*m.vault().session()));
  const std::string device = *m.accountPart().thisDeviceId();
  // The first attempt goes stale while it waits for the tunnel's answer,
  // with its lease still on the way; a second attempt starts at once.
  bool once = false;
  // The second attempt asks for the availability too and enters this hook again. The exchange
  // returns false the first time and true from then on; without it each attempt would make itself
  // stale and start another.
  tunnel_.duringAvailability = [&] {
    if (std::exchange(once, true)) return;
    ++m.connectionPart().lifecycle().generation;
    auto sg = m.connectionPart().selectedLocation();
    async::spawn(loop_, m.connectionPart().open(*sg, *m.vault().session(), std::nullopt, {}, 0,
                                                std::nullopt));
  };
  // Remembers the log's length so that just the entries of the two attempts are looked at below.
  const size_t before = leaseLog().size();
  auto first =
      run(m.connectionPart().open(*m.connectionPart().selectedLocation(), *m.vault().session(),
                                  std::nullopt, {}, 0, std::nullopt));
  ASSERT_TRUE(first);
  // A stale attempt reports itself as cancelled, so its caller shows no failure for it.
  EXPECT_EQ(first->localFailure(), LocalFailure::cancelled);
  ASSERT_TRUE(loop_.runUntil([&] { return m.connection().phase == CPhase::connected; }));
  settle();
  auto log = leaseLog();
  std::vector<std::string> kinds;
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].second == device) kinds.push_back(log[i].first);
  }
  // Both leases granted, none given back: the live lease stands.
  EXPECT_EQ(kinds, (std::vector<std::string>{"granted", "granted"}));
  auto lines = sink_->lines();
  // Shows that the give-back was considered and turned down on purpose; the log alone could not
  // tell that from one that was never tried.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "lease give-back skipped: a newer lease was requested"),
      lines.end());
  // A later tear-down does return it.
  run(m.connectionPart().disconnect(std::nullopt));
  settle();
  // The skipped give-back must not keep the device's lease for good: an ordinary disconnect still
  // returns it.
  EXPECT_EQ(leaseLog().back(), std::make_pair(std::string("returned"), device));
}

// Starts commands and faults in random order without waiting for them to finish, so that they
// overlap, and after each step checks rules that must hold in whatever state the model is.
TEST_F(ConnectTest, RandomCommandsAndFaultsKeepTheLifecycleInvariants) {
  // A new seed on each run widens what is covered over time. The trace below prints it, so that a
  // failing run can be repeated through the environment variable.
  uint64_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("TIVANE_CONNECT_SEED"))
    seed = std::strtoull(fixed, nullptr, 10);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with TIVANE_CONNECT_SEED)");
  std::mt19937_64 rng(seed);
  // Gives 0 to n - 1. n must not be zero, which is why an empty list of locations is left out
  // below.
  auto pick = [&](uint64_t n) { return rng() % n; };
  AppModel& m = make();
  signIn(m);
  const char* users[] = {"ana@example.com", "ben@example.com"};
  int user = 0;
  // The commands so far, printed on failure so that the path to the broken state can be read.
  std::vector<std::string> done;
  int connectedSteps = 0, reconnectingSteps = 0;
  for (int step = 0; step < 150; ++step) {
    std::string what;
    // Weighted: connects and drops come often, so that the faults meet
    // connections and reconnect series under way.
    static constexpr int kMix[] = {0, 0, 0, 0, 2, 3, 3, 4, 5, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // A uniform pick from 20 entries. Four of them connect, a share of 20 per cent, three are
    // drops with 15, choosing a location has two with 10, and a command listed once has 5.
    switch (kMix[pick(std::size(kMix))]) {
      case 0:
      case 1:
        what = "connect";
        // Spawned and not awaited, so the next command can arrive while this one is under way.
        async::spawn(loop_, m.connectionPart().connect(std::nullopt));
        break;
      case 2:
        what = "disconnect";
        async::spawn(loop_, m.connectionPart().disconnect(std::nullopt));
        break;
      case 3: {
        // The list can be empty while no account is loaded; the step then does nothing and its
        // name stays empty.
        auto list = m.connectionPart().locations();
        if (list.empty()) break;
        const std::string id = list[pick(list.size())].id;
        what = "choose " + id;
        // The model and the id are parameters, not captures: the lambda is gone after this
        // statement, and a coroutine resumed later would read captures from a dead object.
        // Parameters live in its frame. It also drops the bool result.
        async::spawn(loop_, [](AppModel& m, std::string id) -> async::Task<void> {
          async::Task<bool> t = m.connectionPart().chooseLocation(std::move(id));
          co_await std::move(t);
        }(m, id));
        break;
      }
      case 4:
        what = "auto";
        async::spawn(loop_, m.connectionPart().chooseAuto());
        break;
      case 5:
        what = "drop";
        // The handler may not be set, and calling an empty std::function throws.
        if (tunnel_.stopHandler) tunnel_.stopHandler();
        break;
      case 6:
        what = "health failed";
        if (tunnel_.healthHandler) tunnel_.healthHandler(TunnelHealth::failed);
        break;
      case 7:
        what = "lease fails";
        // Status and code are picked apart, so a 403 may come with UNAVAILABLE and a 503 with
        // FORBIDDEN. The fault lasts for one to three requests.
        failNext("lease", pick(2) ? 503 : 403, pick(2) ? "UNAVAILABLE" : "FORBIDDEN",
                 1 + static_cast<int>(pick(3)));
        break;
      case 8:
        what = "account fails";
        failNext("me", 500, "INTERNAL");
        break;
      case 9:
        what = "verify fails";
        // One or two failures, to be met by whichever attempts verify next.
        tunnel_.verifyFailures = 1 + static_cast<int>(pick(2));
        break;
      case 10:
        what = "helper absent";
        tunnel_.helperAbsent = 1;
        break;
      case 11:
        // Goes on in one case of three, so a step changes the user with a chance of one in 60 and
        // connections live long enough for the other commands.
        if (pick(3)) break;
        what = "other user";
        // Awaited, unlike the connection commands, so that the new user's sign-in follows a
        // finished sign-out. Work spawned earlier may still be running across the change.
        run(m.accountPart().signOut());
        user = 1 - user;
        run(m.accountPart().signIn(users[user], "correct horse battery"));
        break;
      case 12:
        what = "switch to Auto";
        async::spawn(loop_, m.connectionPart().switchToAuto());
        break;
      case 13:
        what = "time passes";
        // Between 1 and 90 seconds, enough to pass several of the early reconnect waits of 2, 5,
        // 10 and 20.
        loop_.runFor(1 + static_cast<double>(pick(90)));
        break;
      case 14:
        what = "start fails";
        tunnel_.startFailures = 1;
        break;
    }
    // From 0 to 3 seconds. A short or zero turn leaves commands half done, so that the checks
    // below and the next command also meet states in the middle of the pipeline.
    loop_.runFor(static_cast<double>(pick(4)));
    done.push_back(what);
    SCOPED_TRACE("after step " + std::to_string(step) + ": " + what);
    // Counts how often the run was connected or reconnecting, so that a run that hardly reached
    // these states can be told from a useful one.
    connectedSteps += m.connection().phase == CPhase::connected;
    reconnectingSteps += m.connection().phase == CPhase::connecting &&
                         m.connectionPart().lifecycle().keepConnected.has_value();
    // At most one renewer runs.
    EXPECT_LE(*renewersAsleep_, 1);
    // Connected means started, with a renewer.
    if (m.connection().phase == CPhase::connected) {
      EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, TunnelIntent::started);
      EXPECT_NE(m.connectionPart().lifecycle().renewer, nullptr);
    }
    // The intent is what the helper was last told.
    EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent,
              tunnel_.lastOrder().value_or(TunnelIntent::stopped));
    // No account of another user.
    if (m.account()) {
      // An account without a session is itself a failure, and the comparison below needs the
      // session to be there.
      auto session = m.vault().session();
      ASSERT_TRUE(session);
      EXPECT_EQ(m.account()->user.id, session->user.id);
    }
    // Nothing given back after the live connection's lease.
    if (m.connection().phase == CPhase::connected && m.accountPart().thisDeviceId()) {
      // Keeps the device's newest entry. A returned in that place would mean that the lease under
      // the live connection was given away; no entry at all fails too.
      std::optional<std::string> last;
      for (const auto& [kind, device] : leaseLog()) {
        if (device == *m.accountPart().thisDeviceId()) last = kind;
      }
      EXPECT_EQ(last, "granted");
    }
    // Stops at the first step that breaks a rule, since later failures would mostly follow from
    // it.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "steps: " << ::testing::PrintToString(done);
      break;
    }
  }
  RecordProperty("connected_steps", connectedSteps);
  RecordProperty("reconnecting_steps", reconnectingSteps);
  // Whatever state the random steps ended in, a disconnect must bring the tunnel to rest and end
  // the renewer.
  run(m.connectionPart().disconnect(std::nullopt));
  settle();
  EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, TunnelIntent::stopped);
  EXPECT_EQ(*renewersAsleep_, 0);
}

// The stored location is what a later run can reconnect to. An ordinary quit must drop it, and a
// system shutdown must keep it, whether or not a connection is up.
TEST_F(ConnectTest, QuittingKeepsTheLocationOnlyAcrossASystemShutdown) {
  struct Case {
    const char* name;
    bool connected;
    bool shutdown;
    // Looked at just for connected rows.
    bool storedFromEarlierRun;
    std::optional<std::string> kept;
  } cases[] = {
      {"idle quit forgets", false, false, false, std::nullopt},
      {"idle during shutdown keeps", false, true, false, "sg"},
      {"connected quit forgets", true, false, false, std::nullopt},
      {"connected during shutdown stores the location in use", true, true, false, "sg"},
      {"shutdown writes back an earlier run's location", true, true, true, "de-u-ana"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_ = FaultTunnel{};
    AppModel& m = make();
    signIn(m);
    ASSERT_TRUE(run(m.connectionPart().chooseLocation("sg")));
    if (c.connected) {
      run(m.connectionPart().connect(std::nullopt));
      ASSERT_EQ(m.connection().phase, CPhase::connected);
      if (c.storedFromEarlierRun) {
        // Cleared first and stored after, because setKeepConnected also changes the stored value.
        // The result is a location that stands in the settings while the model itself keeps none.
        m.connectionPart().setKeepConnected(std::nullopt);
        defaults_->set("tivane.reconnectLocation", std::string("de-u-ana"));
      }
      // Takes the connection down, which would normally forget the location, so for a shutdown the
      // location has to survive the tear-down.
      run(m.prepareToQuit(c.shutdown));
      EXPECT_EQ(m.connection().phase, CPhase::disconnected);
      EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, TunnelIntent::stopped);
    } else {
      // Puts a kept location in place without a connection, so the idle quit has something to
      // forget or to keep.
      m.connectionPart().setKeepConnected("sg");
      m.quitWhileIdle(c.shutdown);
    }
    EXPECT_EQ(defaults_->text("tivane.reconnectLocation"), c.kept);
    model_.reset();
  }
}

// Moves from sg to de-u-ana twice, once with the new lease refused. Traffic must be held in
// between in both runs, and the hold must end whether the move succeeds or not.
TEST_F(ConnectTest, MovingARunningConnectionHoldsTrafficAndReleasesTheHoldWhenTheNewOneFails) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the new location fails" : "the new location connects");
    tunnel_ = FaultTunnel{};
    AppModel& m = make();
    signIn(m);
    ASSERT_TRUE(run(m.connectionPart().chooseLocation("sg")));
    run(m.connectionPart().connect(std::nullopt));
    ASSERT_EQ(m.connection().phase, CPhase::connected);
    const int returned0 = logged("returned");
    tunnel_.calls.clear();
    // Armed after the first connection is up, so the refusal meets the request for the new
    // location.
    if (fails) failNext("lease", 503, "UNAVAILABLE");
    // True in both runs: the result says that the choice was accepted, not that the new location
    // connected.
    EXPECT_TRUE(run(m.connectionPart().chooseLocation("de-u-ana")));
    settle();
    EXPECT_EQ(m.selectedLocationId(), "de-u-ana");
    EXPECT_TRUE(m.locationChosen());
    // The old lease came back once, before the new one was asked for.
    EXPECT_EQ(logged("returned") - returned0, 1);
    if (fails) {
      // The stop after the hold is what releases the traffic; without it the user would be
      // disconnected and still blocked.
      EXPECT_EQ(tunnel_.calls, (std::vector<std::string>{"hold", "stop"}));
      EXPECT_EQ(m.connection().phase, CPhase::disconnected);
      EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, TunnelIntent::stopped);
    } else {
      EXPECT_EQ(tunnel_.calls, (std::vector<std::string>{"hold", "start", "verify"}));
      EXPECT_EQ(m.connection().locationId, "de-u-ana");
      EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, TunnelIntent::started);
      auto log = leaseLog();
      // The grant for the new location is the last entry, so the one return counted above came
      // before it.
      EXPECT_EQ(log.back().first, "granted");
    }
    // Choosing the location in use keeps the connection; an unknown one is refused.
    EXPECT_FALSE(run(m.connectionPart().chooseLocation("nowhere")));
    model_.reset();
  }
}

// Brings up the same connection to sg for each cause, reports the loss with that cause and checks
// which of three ways the model takes: sign out, disconnect with a text, or hold and wait for a
// reconnect.
TEST_F(ConnectTest, ALostConnectionReconnectsDisconnectsOrSignsOutByItsCause) {
  struct Case {
    const char* name;
    TivaneError error;
    bool chosen;  // a location the user picked, else Auto
    bool keep;    // a location kept to reconnect to
    AppPhase phase;
    CPhase connection;
    std::string message;
    // The location that Auto is leaving. It stays empty when the series goes back to the same
    // location.
    std::optional<std::string> autoMoveFrom;
  } cases[] = {
      {"revoked signs out even with 500", TivaneError::api(500, "DEVICE_REVOKED", ""), true, true,
       AppPhase::signedOut, CPhase::disconnected, "", std::nullopt},
      {"429 reconnects", TivaneError::api(429, "RATE_LIMITED", ""), true, true, AppPhase::signedIn,
       CPhase::connecting, "Connection lost. Reconnecting…", std::nullopt},
      {"403 disconnects with its text", TivaneError::api(403, "FORBIDDEN", ""), true, true,
       AppPhase::signedIn, CPhase::disconnected, "You do not have permission for this action.",
       std::nullopt},
      {"location down in Auto moves on", TivaneError::local(LocalFailure::locationDown), false,
       true, AppPhase::signedIn, CPhase::connecting,
       "Singapore is unavailable right now. Switching to Germany…", "sg"},
      {"location down on a chosen location", TivaneError::local(LocalFailure::locationDown), true,
       true, AppPhase::signedIn, CPhase::connecting, "Connection lost. Reconnecting…",
       std::nullopt},
      {"nothing kept: disconnects", TivaneError::local(LocalFailure::tunnelStopped), true, false,
       AppPhase::signedIn, CPhase::disconnected,
       "The VPN tunnel stopped. Connect again to request a new lease.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_ = FaultTunnel{};
    AppModel& m = make();
    signIn(m);
    if (c.chosen) {
      ASSERT_TRUE(run(m.connectionPart().chooseLocation("sg")));
    } else {
      run(m.connectionPart().chooseAuto());
      // sg is the faster one, so Auto connects there as well and both kinds of row start from the
      // same place.
      m.connectionPart().lifecycle().latencies = {{"sg", Latency::ms(10)},
                                                  {"de-u-ana", Latency::ms(50)}};
    }
    run(m.connectionPart().connect(std::nullopt));
    ASSERT_EQ(m.connection().phase, CPhase::connected);
    ASSERT_EQ(m.connection().locationId, "sg");
    // Removes the location to return to while the connection is still up, so the loss finds
    // nothing to reconnect to.
    if (!c.keep) m.connectionPart().setKeepConnected(std::nullopt);
    tunnel_.calls.clear();
    // Called directly with the cause, since the tunnel's stop handler carries none.
    run(m.connectionPart().connectionLost(c.error));
    EXPECT_EQ(m.phase(), c.phase);
    EXPECT_EQ(m.connection().phase, c.connection);
    // A signed-out row does not compare the message, so its empty text has no effect.
    if (c.phase == AppPhase::signedIn) {
      EXPECT_EQ(m.connection().message().value_or(""), c.message);
    }
    EXPECT_EQ(m.connectionPart().lifecycle().autoMoveFrom, c.autoMoveFrom);
    EXPECT_EQ(m.connectionPart().lifecycle().renewer, nullptr);
    if (c.connection == CPhase::connecting) {
      // Held, the lease kept, the first wait armed.
      EXPECT_EQ(tunnel_.calls, (std::vector<std::string>{"hold"}));
      ASSERT_TRUE(m.connectionPart().lifecycle().reconnectAt);
      // No virtual time has passed since the wait was armed and the jitter factor is 1, so the
      // full first wait of 2 seconds is left.
      EXPECT_DOUBLE_EQ(*m.connectionPart().lifecycle().reconnectAt - Date{loop_.now()}, 2);
      if (c.autoMoveFrom) {
        // The try goes to Auto's next pick and connects there.
        ASSERT_TRUE(loop_.runUntil([&] { return m.connection().phase == CPhase::connected; }));
        EXPECT_EQ(m.connection().locationId, "de-u-ana");
        EXPECT_EQ(m.selectedLocationId(), "de-u-ana");
      }
    } else {
      EXPECT_EQ(m.connectionPart().lifecycle().tunnelIntent, TunnelIntent::stopped);
      // Both the sign-out and the disconnect must forget the location, or a reconnect could start
      // from a state the user sees as ended.
      EXPECT_FALSE(m.connectionPart().lifecycle().keepConnected);
    }
    model_.reset();
  }
}

TEST_F(ConnectTest, SwitchToAutoDuringAReconnectWaitRearmsAtOnceForAutosPick) {
  AppModel& m = make();
  signIn(m);
  ASSERT_TRUE(run(m.connectionPart().chooseLocation("sg")));
  run(m.connectionPart().connect(std::nullopt));
  ASSERT_EQ(m.connection().phase, CPhase::connected);
  // Singapore has no server now: the series waits and offers Auto.
  failNext("lease", 503, "GATEWAY_UNAVAILABLE", 1);
  tunnel_.stopHandler();
  // The count reaches 2 when the first try has failed and the second wait is armed, so the message
  // of that failure is on show.
  ASSERT_TRUE(loop_.runUntil([&] { return m.connectionPart().lifecycle().reconnectTries == 2; }));
  EXPECT_EQ(m.connection().phase, CPhase::connecting);
  EXPECT_EQ(
      m.connection().message(),
      "This location is unavailable right now. Choose another location or try again shortly.");
  EXPECT_EQ(m.connection().switchToAutoFrom(), "sg");
  ASSERT_TRUE(m.connectionPart().showsSwitchToAuto());
  // With the jitter factor at 1 the second wait is 5 seconds. The switch must not sit it out,
  // which the strict comparison below checks.
  const Date armedFor = *m.connectionPart().lifecycle().reconnectAt;
  run(m.connectionPart().switchToAuto());
  EXPECT_FALSE(m.locationChosen());
  // Auto passes over sg, which has just had no server. The model and the settings must name the
  // new location alike.
  EXPECT_EQ(m.connectionPart().lifecycle().keepConnected, "de-u-ana");
  EXPECT_EQ(defaults_->text("tivane.reconnectLocation"), "de-u-ana");
  ASSERT_TRUE(m.connectionPart().lifecycle().reconnectAt);
  EXPECT_LT(*m.connectionPart().lifecycle().reconnectAt, armedFor);
  EXPECT_EQ(m.connection().message(), "Reconnecting…");
  // The single refusal was spent on the earlier try, so the one for de-u-ana is granted and the
  // count of tries starts afresh.
  ASSERT_TRUE(loop_.runUntil([&] { return m.connection().phase == CPhase::connected; }));
  EXPECT_EQ(m.connection().locationId, "de-u-ana");
  EXPECT_EQ(m.connectionPart().lifecycle().reconnectTries, 0);
}

// The connection's observer runs on the pipeline's own changes: the proxy
// warning after Connect and after a reconnect, the network question after
// a connect that failed.
TEST_F(ConnectTest, ThePipelinesStatusChangesRunTheConnectionObserver) {
  AppModel& m = make();
  // Turned on before the connect whose status change is to start the watch. From here the loop has
  // pending work all the time, so the test turns it by conditions or for fixed times.
  m.proxyUpdates = true;
  // A fixed proxy in place of this host's settings, so the warning does not depend on where the
  // test runs.
  m.readSystemProxy = [] {
    return std::optional<SystemProxySettings>(
        SystemProxySettings(SystemProxySettings::Proxy{"10.1.2.3", 3128}, std::nullopt,
                            std::nullopt, std::nullopt, false));
  };
  m.networkUpdates = true;
  const std::string warning =
      "A system proxy is routing your browser around Tivane. Turn it off in your network "
      "settings.";
  signIn(m);
  ASSERT_TRUE(run(m.connectionPart().chooseLocation("sg")));
  // Taken while disconnected, so that the connect's departure from that state shows as a higher
  // number.
  const int64_t epoch = m.disconnectedEpoch();
  run(m.connectionPart().connect(std::nullopt));
  ASSERT_EQ(m.connection().phase, CPhase::connected);
  // Runs what is already due without moving the clock, which lets the observer's work finish
  // before the note is read.
  loop_.runFor(0);
  EXPECT_EQ(m.watchPart().proxyNote(), warning) << "after Connect";
  EXPECT_TRUE(m.watchPart().proxyWatchRunning());
  EXPECT_GT(m.disconnectedEpoch(), epoch) << "leaving disconnected is counted";

  tunnel_.stopHandler();
  // Stops at the first connecting phase, in the gap before the reconnect, when the note must
  // already be gone.
  ASSERT_TRUE(loop_.runUntil([&] { return m.connection().phase == CPhase::connecting; }));
  EXPECT_EQ(m.watchPart().proxyNote(), std::nullopt) << "the watch ends with the connection";
  ASSERT_TRUE(loop_.runUntil([&] { return m.connection().phase == CPhase::connected; }));
  loop_.runFor(0);
  EXPECT_EQ(m.watchPart().proxyNote(), warning) << "after the reconnect";

  run(m.connectionPart().disconnect(std::nullopt));
  // Longer than the 3 seconds after which the network is asked, so a question scheduled before
  // this point is over and the check at the end speaks for the failed connect.
  loop_.runFor(5);
  // A 403 ends the attempt at once, so the status comes back to disconnected without a series of
  // retries.
  failNext("lease", 403, "FORBIDDEN");
  run(m.connectionPart().connect(std::nullopt));
  ASSERT_EQ(m.connection().phase, CPhase::disconnected);
  EXPECT_EQ(m.connection().message(), "You do not have permission for this action.");
  EXPECT_TRUE(m.networkScheduled()) << "the network is asked again 3 s after a failed connect";
}

}  // namespace
}  // namespace tivane::kit
