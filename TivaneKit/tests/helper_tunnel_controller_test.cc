/*
 * Drives HelperTunnelController against a fake helper on a Unix socket and checks both the
 * requests the helper receives and what the app is told back. A test loads replies per command,
 * runs a controller task on the loop, then compares the recorded commands, the returned error and
 * the drops and health words collected by the handlers. Most of the timing runs on a virtual
 * clock, so minutes of polling or retrying pass quickly; one queueing test uses a real loop.
 * Replies can change between loop runs, since the store they come from is locked against the
 * helper's thread. The last tests cover plain values and the defaults of the TunnelController
 * interface, without a helper.
 */
#include "TivaneKit/helper_tunnel_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "TivaneKit/error_messages.h"
#include "platform/async/offload.h"
#include "testutil/fake_helper.h"
#include "testutil/real_loop.h"

namespace tivane::kit {
namespace {

namespace async = tivane::platform::async;
using nlohmann::json;
using testing::FakeHelper;
using testing::TempDir;

constexpr double kBase = 1.8e9;                   // the fixture's clock starts here
constexpr int64_t kFresh = 4102444800000;         // a healthAt in the future is fresh
// In milliseconds, like the healthAt field it goes into: 1799999909000. The tests that use it
// expect the health word beside it to be disregarded.
constexpr int64_t kStale = (1800000000LL - 91) * 1000;  // 91 s before the clock's start

// Builds a successful reply. The interface is added for "connected" only, and healthAt only
// together with a health word, so status("connected") is a tunnel whose health is not yet known.
json status(const std::string& state, std::optional<std::string> health = std::nullopt, int64_t at = kFresh) {
  json j = {{"ok", true}, {"version", 3}, {"state", state}};
  if (state == "connected") j["interface"] = "utun4";
  if (health) {
    j["health"] = *health;
    j["healthAt"] = at;
  }
  return j;
}

json refused(const std::string& code) { return {{"ok", false}, {"version", 3}, {"error", code}}; }

// What the fake helper answers, per command; changed by the test between
// loop runs (the helper's thread reads it under the lock).
struct Answers {
  std::mutex mu;
  std::map<std::string, std::vector<FakeHelper::Answer>> queued;  // used first, in order
  std::map<std::string, FakeHelper::Answer> fixed;

  // Replaces the standing reply to a command, which is then repeated for as long as nothing is
  // queued for it. Replies added with queue() are used up first, one per request.
  void set(const std::string& cmd, const json& j) {
    std::lock_guard lock(mu);
    fixed[cmd] = FakeHelper::reply(j);
  }
  void set(const std::string& cmd, FakeHelper::Answer a) {
    std::lock_guard lock(mu);
    fixed[cmd] = std::move(a);
  }
  void queue(const std::string& cmd, const json& j) {
    std::lock_guard lock(mu);
    queued[cmd].push_back(FakeHelper::reply(j));
  }
  // Picks the reply in three steps: the oldest queued one, then the standing one, then a plain
  // "disconnected" status. A test that sets nothing for "status" therefore still gets a
  // well-formed answer.
  FakeHelper::Answer answer(const json& request) {
    std::lock_guard lock(mu);
    std::string cmd = request.value("cmd", "");
    auto& q = queued[cmd];
    if (!q.empty()) {
      // Copied before the erase, which would leave a reference to the front element dangling.
      auto a = q.front();
      q.erase(q.begin());
      return a;
    }
    if (auto it = fixed.find(cmd); it != fixed.end()) return it->second;
    return FakeHelper::reply(status("disconnected"));
  }
};

// What the controller reported through its two handlers, in order. An empty optional in health is
// a report too: it says that there is no health word any more.
struct Observed {
  int drops = 0;
  std::vector<std::optional<TunnelHealth>> health;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback runs on the helper's thread and reaches into answers_, which is why the replies
    // are kept under a lock.
    helper_ = std::make_unique<FakeHelper>(path_, [this](const json& r) { return answers_.answer(r); });
    controller_ = make();
  }
  void TearDown() override {
    // Let the controller's tasks end before the loop and the pool go.
    controller_.reset();
    loop_.run();
  }

  // Builds a controller on the fixture's loop, pool and socket with both handlers attached. Tests
  // pass options to change time-outs; the socket path, the root check and the clock are set here
  // afterwards and override whatever was passed.
  std::shared_ptr<HelperTunnelController> make(HelperTunnelController::Options o = {}) {
    o.socketPath = path_;
    o.requireRootSocket = true;
    // Ties the controller's date to virtual time: after runFor(10) it reads kBase + 10. Expiry
    // dates and the age of a healthAt therefore move with the loop and not with the machine's
    // clock.
    o.now = [this] { return Date{kBase + loop_.now()}; };
    auto c = HelperTunnelController::make(o, loop_, pool_);
    c->setUnexpectedStopHandler([this] { ++observed_.drops; });
    c->setHealthHandler([this](std::optional<TunnelHealth> h) { observed_.health.push_back(h); });
    return c;
  }

  // Runs a task of the controller to its end; the error it threw, if any.
  template <class T>
  std::optional<TivaneError> run(Task<T> task, T* out = nullptr) {
    // The error comes back as a value, so EXPECT_FALSE(run(...)) means that the task succeeded,
    // and a failure can be compared directly with the expected TivaneError.
    return testing::runTask(loop_, std::move(task), out);
  }
  // The lease ends 60.9 s from the current virtual time. The fraction is deliberate input: it
  // shows how the expiry is rounded when it is written as whole seconds.
  std::optional<TivaneError> start(std::string params = "ADDRESS=192.0.2.7\n") {
    return run(controller_->start(std::move(params), Date{kBase + loop_.now() + 60.9}, LeaseTarget::location("sg"),
                                  std::nullopt));
  }
  size_t count(const std::string& cmd) const {
    auto c = helper_->commands();
    return static_cast<size_t>(std::count(c.begin(), c.end(), cmd));
  }

  // Declaration order matters here. path_ is built from dir_, and members are destroyed in
  // reverse, so the controller goes before the helper, the helper before the answers its callback
  // reads, and the pool and loop after them.
  TempDir dir_;
  std::string path_ = dir_.path() + "/helper.socket";
  async::VirtualLoop loop_;
  async::OffloadPool pool_{4};
  Answers answers_;
  std::unique_ptr<FakeHelper> helper_;
  Observed observed_;
  std::shared_ptr<HelperTunnelController> controller_;
};

TEST_F(ControllerTest, StartSendsTheRequestAndKeepsOnlyATunnelInterface) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("203.0.113." + std::to_string(i));
  // Twenty addresses go in, but the request carries the first sixteen, so the last one sent has
  // index 15, which is 203.0.113.15.
  controller_->setDirectAddresses(twenty);
  answers_.set("start", status("connected"));
  EXPECT_FALSE(start("ADDRESS=192.0.2.7\nMODE=all\n"));
  auto r = helper_->requests().at(0);
  EXPECT_EQ(r["cmd"], "start");
  EXPECT_EQ(r["params"], "ADDRESS=192.0.2.7\nMODE=all\n");
  EXPECT_EQ(r["expiresAt"], 1800000060);  // truncated toward zero
  EXPECT_EQ(r["ownerPid"], ::getpid());
  ASSERT_EQ(r["allow"].size(), 16u);
  EXPECT_EQ(r["allow"][15], "203.0.113.15");
  EXPECT_EQ(controller_->interfaceName(), "utun4");
  EXPECT_TRUE(controller_->monitorRunning());

  // Names that must not be taken over: no digits, another prefix, five digits, and a letter in
  // place of a digit. The start itself still succeeds; only the name is dropped, including the
  // "utun4" kept from the start before. Four digits, as in utun9999, are the longest form accepted
  // here.
  for (const char* name : {"utun", "en0", "utun12345", "utunx"}) {
    json j = status("connected");
    j["interface"] = name;
    answers_.set("start", j);
    EXPECT_FALSE(start()) << name;
    EXPECT_EQ(controller_->interfaceName(), std::nullopt) << name;
  }
  EXPECT_TRUE(HelperTunnelController::isTunnelInterface("utun9999"));

  // With no direct addresses the field is left out altogether and not sent as an empty list.
  controller_->setDirectAddresses({});
  answers_.set("start", status("connected"));
  EXPECT_FALSE(start());
  EXPECT_FALSE(helper_->requests().back().contains("allow"));
}

TEST_F(ControllerTest, StartThatDoesNotReachConnectedOrIsRefused) {
  struct Case {
    json reply;
    LocalFailure want;
  };
  // Maps each refusal code to the failure the app shows. Besides the known codes it covers a reply
  // that says ok but not "connected", one without a state, one without an error code, and "busy"
  // in lower case, which shows that codes match exactly. These all end as tunnelFailed.
  const Case cases[] = {
      {status("holding"), LocalFailure::tunnelFailed},
      {{{"ok", true}}, LocalFailure::tunnelFailed},
      {refused("OTHER_VPN"), LocalFailure::otherVPNActive},
      {refused("NO_INTERNET"), LocalFailure::noNetwork},
      {refused("BUSY"), LocalFailure::busy},
      {refused("INVALID_PARAMS"), LocalFailure::unsafeSettings},
      {refused("INVALID_EXPIRY"), LocalFailure::invalidLease},
      {refused("NOT_CONNECTED"), LocalFailure::tunnelStopped},
      {refused("NOT_OWNER"), LocalFailure::tunnelStopped},
      {refused("NOT_ALLOWED"), LocalFailure::helperMissing},
      {refused("ENGINE_MISSING"), LocalFailure::helperMissing},
      {refused("ENGINE_FAILED"), LocalFailure::tunnelFailed},
      {refused("NETWORK_SETUP_FAILED"), LocalFailure::tunnelFailed},
      {refused("busy"), LocalFailure::tunnelFailed},
      {{{"ok", false}}, LocalFailure::tunnelFailed},
  };
  for (const auto& c : cases) {
    answers_.set("start", c.reply);
    auto e = start();
    ASSERT_TRUE(e) << c.reply.dump();
    EXPECT_EQ(*e, TivaneError::local(c.want)) << c.reply.dump();
    // A start that failed must leave no monitor behind, or its polls could report a drop for a
    // tunnel that never came up.
    EXPECT_FALSE(controller_->monitorRunning());
  }
}

TEST_F(ControllerTest, OldHelperThatRefusesAllowGetsTheStartAgainWithoutIt) {
  controller_->setDirectAddresses({"203.0.113.1"});
  // Queued once ahead of the standing "connected" reply, so the first try is refused and the
  // second succeeds.
  answers_.queue("start", refused("BAD_REQUEST"));
  answers_.set("start", status("connected"));
  EXPECT_FALSE(start());
  auto r = helper_->requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].contains("allow"));
  EXPECT_FALSE(r[1].contains("allow"));

  // Without addresses there is nothing to drop, so no second try.
  controller_->setDirectAddresses({});
  answers_.set("start", refused("BAD_REQUEST"));
  EXPECT_EQ(start(), TivaneError::local(LocalFailure::tunnelFailed));
  // Two starts from the first half and a single one from the second: the refusal was passed on
  // without another try.
  EXPECT_EQ(count("start"), 3u);
}

// The helper gives a connection 30 s; a start that finished at the helper
// while the app stopped waiting must not be reported as a failure.
TEST_F(ControllerTest, StartWhoseAnswerIsLateIsReconciledWithTheHelpersState) {
  HelperTunnelController::Options o;
  // Real sockets: the status asked after the late start must have room to
  // answer on a loaded machine.
  o.startTimeout = 0.5;
  o.requestTimeout = 3.0;
  controller_ = make(o);
  // The reply takes 1.5 s and the start waits 0.5 s, so the controller gives up first and has to
  // ask for the status to learn how the start ended.
  answers_.set("start", FakeHelper::Answer{{}, 1.5, true});
  answers_.set("status", status("connected"));
  EXPECT_FALSE(start());
  EXPECT_EQ(controller_->interfaceName(), "utun4");
  EXPECT_EQ(helper_->commands(), (std::vector<std::string>{"start", "status"}));

  // The same late start, but now the helper says that no tunnel is up, so the time-out stands. The
  // total of four commands is two pairs of start and status.
  answers_.set("status", status("disconnected"));
  EXPECT_EQ(start(), TivaneError::timeout());
  EXPECT_EQ(helper_->commands().size(), 4u);
}

TEST_F(ControllerTest, StopRetriesInTheBackgroundUntilAStartCancelsIt) {
  answers_.set("stop", refused("NETWORK_SETUP_FAILED"));
  // A refused stop is no error for the caller: the task ends normally after the first try, and the
  // retries go on in the background.
  EXPECT_FALSE(run(controller_->stop()));
  EXPECT_EQ(count("stop"), 1u);
  loop_.runFor(10.5);
  // One direct try at 0 s and five more at 2, 4, 6, 8 and 10 s.
  EXPECT_EQ(count("stop"), 6u);  // one every 2 s
  answers_.set("start", status("connected"));
  EXPECT_FALSE(start());
  // Twenty more seconds would have room for ten further tries. The unchanged count shows that the
  // start ended the retries, which could otherwise take down the new tunnel.
  loop_.runFor(20);
  EXPECT_EQ(count("stop"), 6u);
  EXPECT_FALSE(run(controller_->stop()));  // releases now: nothing more
}

TEST_F(ControllerTest, StopGivesUpAfterSixtyBackgroundAttempts) {
  answers_.set("stop", refused("ENGINE_FAILED"));
  EXPECT_FALSE(run(controller_->stop()));
  loop_.runFor(200);
  // The first try plus sixty in the background. At 2 s each those end after about 120 s, well
  // inside the 200 s run.
  EXPECT_EQ(count("stop"), 61u);
  EXPECT_NEAR(loop_.now(), 200, 1e-9);
}

// NOT_OWNER means that there is nothing of this app's left to release, so it ends the stop as a
// success would and no retry follows.
TEST_F(ControllerTest, StopAnsweredNotOwnerCountsAsReleased) {
  answers_.set("stop", refused("NOT_OWNER"));
  EXPECT_FALSE(run(controller_->stop()));
  loop_.runFor(10);
  EXPECT_EQ(count("stop"), 1u);
}

TEST_F(ControllerTest, StopWithoutAHelperRetriesQuietly) {
  helper_.reset();
  EXPECT_FALSE(run(controller_->stop()));
  // Long enough for sixty tries at 2 s each to run out against a missing socket, without one of
  // them being reported as a dropped tunnel.
  loop_.runFor(130);
  EXPECT_EQ(observed_.drops, 0);
}

// Every pool thread is busy with a slow stop: a renewal behind it waits no
// longer than its own time-out, fails as a helper that did not answer, and
// is never sent once a thread frees up. On the real clock, since the
// virtual one stands still while a request is out.
TEST(ControllerQueueTest, ARequestWaitingForAThreadTimesOutAndIsNeverSent) {
  TempDir dir;
  const std::string path = dir.path() + "/helper.socket";
  FakeHelper helper(path, [](const json& r) {
    FakeHelper::Answer a = FakeHelper::reply(status("disconnected"));
    if (r.value("cmd", "") == "stop") a.delay = 2;
    return a;
  });
  testing::RealLoop loop;
  // A single thread, so one slow stop is enough to occupy the whole pool.
  async::OffloadPool pool(1);
  HelperTunnelController::Options o;
  o.socketPath = path;
  o.requestTimeout = 0.5;
  // Well above the helper's 2 s delay, so the stop itself succeeds and only the renewal times out.
  o.stopTimeout = 10;
  auto controller = HelperTunnelController::make(o, loop, pool);
  auto stop = async::spawn(loop, controller->stop());
  // Waits until the stop has reached the helper. Only then is the thread known to be taken, and
  // the renewal sure to queue behind it.
  ASSERT_TRUE(loop.runUntil([&] { return !helper.commands().empty(); }, 5));
  auto renew = async::spawn(loop, controller->renew(Date{2e9}));
  const double asked = loop.now();
  ASSERT_TRUE(loop.runUntil([&] { return renew.done(); }, 5));
  // The renewal should fail after about 0.5 s. The bound of 1.5 s leaves room for a slow machine
  // and still lies below the 2 s that the stop holds the thread.
  EXPECT_LT(loop.now() - asked, 1.5) << "the renewal waited for the stop";
  EXPECT_FALSE(stop.done());
  try {
    renew.get();
    ADD_FAILURE() << "the queued renewal answered";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::timeout());
    EXPECT_EQ(ErrorMessages::message(e), "The service took too long to answer. Try again.");
  }
  ASSERT_TRUE(loop.runUntil([&] { return stop.done(); }, 10));
  // Turns the loop a little longer after the thread is free, so that a renewal sent late would
  // show up in the helper's list.
  loop.runUntil([] { return false; }, 0.3);
  EXPECT_EQ(helper.commands(), (std::vector<std::string>{"stop"}))
      << "the given-up renewal went out late";
  // The loop turns once more after the controller is let go, so that its remaining tasks can end
  // before the pool and the loop are destroyed.
  controller.reset();
  loop.runUntil([] { return false; }, 0.1);
}

TEST_F(ControllerTest, HoldFallsBackToStopOnAnOldHelper) {
  // BAD_REQUEST is taken as a helper that does not know "hold"; the controller then sends a stop
  // in its place. Once the helper accepts the hold, no stop follows.
  answers_.set("hold", refused("BAD_REQUEST"));
  answers_.set("stop", status("disconnected"));
  EXPECT_FALSE(run(controller_->hold()));
  EXPECT_EQ(helper_->commands(), (std::vector<std::string>{"hold", "stop"}));
  answers_.set("hold", status("holding"));
  EXPECT_FALSE(run(controller_->hold()));
  EXPECT_EQ(count("stop"), 1u);

  // A leftover hold is released once; a refusal is not retried.
  answers_.set("stop", refused("NETWORK_SETUP_FAILED"));
  EXPECT_FALSE(run(controller_->releaseLeftoverHold()));
  loop_.runFor(10);
  // One stop from the fallback and one from the leftover release. Unlike stop(), which would have
  // tried again every 2 s, the release makes a single attempt.
  EXPECT_EQ(count("stop"), 2u);
}

TEST_F(ControllerTest, SessionRequestsTakeTurnsInArrivalOrderEvenWhenOneFails) {
  // The 0.2 s delay keeps the start out while the hold and the stop are spawned. The pool has four
  // threads and could carry all three at once, so the order seen by the helper comes from the
  // controller's own turns.
  answers_.set("start", FakeHelper::Answer{{refused("BUSY").dump() + "\n"}, 0.2});
  answers_.set("stop", status("disconnected"));
  answers_.set("hold", status("holding"));
  auto a = async::spawn(loop_, controller_->start("ADDRESS=192.0.2.7\n", Date{kBase + 60}, LeaseTarget::location("x"),
                                                  std::nullopt));
  auto b = async::spawn(loop_, controller_->hold());
  auto c = async::spawn(loop_, controller_->stop());
  loop_.runUntil([&] { return a.done() && b.done() && c.done(); });
  // The first request fails with BUSY, yet the hold and the stop behind it were still sent: a
  // failure passes the turn on.
  EXPECT_THROW(a.get(), TivaneError);
  EXPECT_EQ(helper_->commands(), (std::vector<std::string>{"start", "hold", "stop"}));
}

TEST_F(ControllerTest, RenewAndTheQuestionsThatTurnFailuresIntoAnswers) {
  answers_.set("renew", refused("NOT_CONNECTED"));
  EXPECT_EQ(run(controller_->renew(Date{kBase + 100})), TivaneError::local(LocalFailure::tunnelStopped));
  answers_.set("renew", refused("INVALID_EXPIRY"));
  EXPECT_EQ(run(controller_->renew(Date{kBase + 200})), TivaneError::local(LocalFailure::invalidLease));
  EXPECT_EQ(helper_->requests().back(), (json{{"cmd", "renew"}, {"expiresAt", 1800000200}}));

  // No status reply is set yet, so the default "disconnected" is used: a helper without a tunnel
  // is ready.
  TunnelAvailability a{};
  EXPECT_FALSE(run(controller_->availability(), &a));
  EXPECT_EQ(a, TunnelAvailability::ready);
  answers_.set("status", refused("NOT_ALLOWED"));
  run(controller_->availability(), &a);
  EXPECT_EQ(a, TunnelAvailability::helperMissing);
  // An unreadable answer still proves that a helper is there, so availability stays ready. Only
  // NOT_ALLOWED and, further down, a missing socket give helperMissing.
  answers_.set("status", FakeHelper::Answer{{"not json\n"}});
  run(controller_->availability(), &a);
  EXPECT_EQ(a, TunnelAvailability::ready);

  // The id is the last part of the scope, after the interface and the address.
  answers_.set("network", json{{"ok", true}, {"networkScope", "eth0/192.0.2.1/0123456789abcdef"}});
  std::optional<std::string> id;
  run(controller_->networkId(), &id);
  EXPECT_EQ(id, "0123456789abcdef");

  // Only two of the five rows survive. "2026-12-9" lacks a two-digit day, 30 February is no date,
  // and a count of -1 is out of range. The row of 16 December has no "trackers" and is kept with 0
  // for it.
  answers_.set("blocked", json{{"ok", true},
                               {"blocked",
                                {{{"date", "2026-12-15"}, {"ads", 3}, {"trackers", 1}, {"malicious", 0}},
                                 {{"date", "2026-12-9"}, {"ads", 1}, {"malicious", 0}},
                                 {{"date", "2026-02-30"}, {"ads", 1}, {"malicious", 0}},
                                 {{"date", "2026-12-14"}, {"ads", -1}, {"malicious", 0}},
                                 {{"date", "2026-12-16"}, {"ads", 2}, {"malicious", 5}}}}});
  std::optional<std::vector<BlockedDay>> days;
  run(controller_->blockedTotals(), &days);
  EXPECT_EQ(days, (std::vector<BlockedDay>{{"2026-12-15", 3, 1, 0}, {"2026-12-16", 2, 0, 5}}));
  // An accepted reply without the list means no days, which is an empty vector. A refusal gives no
  // value at all, so callers can tell "nothing blocked" from "not known".
  answers_.set("blocked", json{{"ok", true}});
  run(controller_->blockedTotals(), &days);
  EXPECT_EQ(days, std::vector<BlockedDay>{});
  answers_.set("blocked", refused("NOT_ALLOWED"));
  run(controller_->blockedTotals(), &days);
  EXPECT_EQ(days, std::nullopt);

  helper_.reset();
  run(controller_->availability(), &a);
  EXPECT_EQ(a, TunnelAvailability::helperMissing);
  // id still holds the value read earlier, so the check also shows that the failed question
  // overwrote it with nothing.
  run(controller_->networkId(), &id);
  EXPECT_EQ(id, std::nullopt);
}

TEST_F(ControllerTest, VerificationWaitsForFreshOk) {
  answers_.set("status", status("connected", "checking"));
  auto h = async::spawn(loop_, controller_->verifyConnection());
  loop_.runUntil([&] { return loop_.now() >= 3; });
  answers_.set("status", status("connected", "ok"));
  loop_.runUntil([&] { return h.done(); });
  EXPECT_NO_THROW(h.get());
  // The word turns to "ok" at about 3 s. The window, 2.99 to 3.51 s, requires verification to
  // notice it within roughly half a second.
  EXPECT_NEAR(loop_.now(), 3.25, 0.26);
  EXPECT_TRUE(controller_->monitorRunning());
  EXPECT_TRUE(observed_.health.empty());  // verification reports no health
}

TEST_F(ControllerTest, VerificationFailures) {
  struct Case {
    json reply;
    TivaneError want;
    double after;  // virtual seconds it takes
  };
  // A lost tunnel, a refusal or a fresh "failed" ends verification at once. A stale "ok" and a
  // missing health word prove nothing either way, so it keeps asking until its 40 s are used up
  // and reports a time-out.
  const Case cases[] = {
      {status("holding"), TivaneError::local(LocalFailure::tunnelStopped), 0},
      {status("disconnected"), TivaneError::local(LocalFailure::tunnelStopped), 0},
      {refused("NOT_ALLOWED"), TivaneError::local(LocalFailure::helperMissing), 0},
      {status("connected", "failed"),
       TivaneError::api(503, "TUNNEL_UNREACHABLE", "The encrypted connection could not be verified."), 0},
      {status("connected", "ok", kStale), TivaneError::timeout(), 40},
      {status("connected"), TivaneError::timeout(), 40},
  };
  for (const auto& c : cases) {
    answers_.set("status", c.reply);
    double t0 = loop_.now();
    EXPECT_EQ(run(controller_->verifyConnection()), c.want) << c.reply.dump();
    EXPECT_NEAR(loop_.now() - t0, c.after, 0.3) << c.reply.dump();
  }
  // The unreachable mark outlives the verification that set it and is cleared by the next
  // successful start.
  EXPECT_TRUE(controller_->endpointUnreachable());
  answers_.set("start", status("connected"));
  EXPECT_FALSE(start());
  EXPECT_FALSE(controller_->endpointUnreachable());
}

TEST_F(ControllerTest, HiddenMonitorSlowsDownOnceSettledAndSpeedsUpWhenUnhealthy) {
  answers_.set("start", status("connected"));
  answers_.set("status", status("connected", "ok"));
  controller_->setScreenVisible(false);
  EXPECT_FALSE(start());
  loop_.runFor(660);  // 600 s at 5 s, then 10 s
  size_t polls = count("status");
  // 600 s at one poll per 5 s make 120, and the remaining 60 s at one per 10 s make 6.
  EXPECT_NEAR(static_cast<double>(polls), 120 + 6, 1);
  answers_.set("status", status("connected", "degraded"));
  loop_.runFor(10);
  answers_.set("status", status("connected", "ok"));
  loop_.runFor(100);
  // After the degraded word the pace is 5 s again.
  EXPECT_NEAR(static_cast<double>(count("status") - polls), 1 + 20, 1.5);
  EXPECT_EQ(observed_.drops, 0);
  // Each word is reported when it changes and not on each poll, so well over a hundred polls give
  // three entries.
  EXPECT_EQ(observed_.health, (std::vector<std::optional<TunnelHealth>>{TunnelHealth::ok, TunnelHealth::degraded,
                                                                        TunnelHealth::ok}));
}

TEST_F(ControllerTest, MonitorReportsADropOnceAndStopsPolling) {
  struct Case {
    json reply;
    // Whether automatic recovery is on. With it, a fresh "degraded" already counts as a drop; in
    // the test above, which leaves it unset, the same word is only reported as health.
    bool automatic;
    bool unreachable;
  };
  const Case cases[] = {
      {status("connected", "degraded"), true, true},
      {status("connected", "failed"), false, true},
      {status("disconnected"), false, false},
      {refused("NOT_ALLOWED"), false, false},
  };
  for (const auto& c : cases) {
    answers_.set("start", status("connected"));
    answers_.set("status", status("connected", "ok"));
    controller_->setAutomaticRecovery(c.automatic);
    observed_ = {};
    EXPECT_FALSE(start());
    // Gives the monitor time to see "ok" first, so each case starts from a tunnel already reported
    // as healthy.
    loop_.runFor(5);
    answers_.set("status", c.reply);
    loop_.runFor(5);
    size_t polls = count("status");
    loop_.runFor(30);
    EXPECT_EQ(observed_.drops, 1) << c.reply.dump();
    // The count is the same 30 s later, so the monitor ended with the drop and did not merely stay
    // quiet.
    EXPECT_EQ(count("status"), polls) << c.reply.dump();
    EXPECT_EQ(controller_->endpointUnreachable(), c.unreachable) << c.reply.dump();
    ASSERT_FALSE(observed_.health.empty());
    EXPECT_EQ(observed_.health.front(), TunnelHealth::ok);
  }
  // A lost state after ok reports "no health" before the drop.
  EXPECT_EQ(observed_.health.back(), std::nullopt);
}

TEST_F(ControllerTest, MonitorKeepsGoingOnStaleFailureAndPassingTimeouts) {
  HelperTunnelController::Options o;
  o.requestTimeout = 0.3;
  controller_ = make(o);
  answers_.set("start", status("connected"));
  answers_.set("status", status("connected", "failed", kStale));
  EXPECT_FALSE(start());
  loop_.runFor(10);
  // The silence of 0.5 s exceeds the request time-out of 0.3 s, so polls in this stretch time out.
  // That is tolerated, while a socket that is gone, as at the end of this test, counts as a drop.
  answers_.set("status", FakeHelper::Answer{{}, 0.5, true});  // one silent helper
  loop_.runFor(2);
  answers_.set("status", status("connected", "ok"));
  loop_.runFor(10);
  EXPECT_EQ(observed_.drops, 0);
  // A stale word is no health, which is what was reported already.
  EXPECT_EQ(observed_.health, (std::vector<std::optional<TunnelHealth>>{TunnelHealth::ok}));
  EXPECT_FALSE(controller_->endpointUnreachable());

  helper_.reset();  // the socket goes away
  loop_.runFor(5);
  EXPECT_EQ(observed_.drops, 1);
}

TEST_F(ControllerTest, StopWhileAStatusIsInFlightReportsNothing) {
  answers_.set("start", status("connected"));
  answers_.set("stop", status("disconnected"));
  EXPECT_FALSE(start());
  // When the monitor's poll reaches the helper, the app stops; the poll's
  // (fatal) answer comes only afterwards.
  std::optional<async::TaskHandle<async::Unit>> stopping;
  helper_->setScript([&](const json& r) {
    if (r["cmd"] != "status") return answers_.answer(r);
    // The script runs on the helper's thread, so the stop is posted to the loop, the only place
    // where the controller may be used.
    loop_.postFromThread([&] { stopping = async::spawn(loop_, controller_->stop()); });
    return FakeHelper::Answer{{status("disconnected").dump() + "\n"}, 0.3};
  });
  loop_.runFor(30);
  ASSERT_TRUE(stopping && stopping->done());
  // A single status request: the stop ended the monitor, and the fatal answer to the poll already
  // out is dropped instead of being reported.
  EXPECT_EQ(helper_->commands(), (std::vector<std::string>{"start", "status", "stop"}));
  EXPECT_EQ(observed_.drops, 0);
  EXPECT_TRUE(observed_.health.empty());
}

// The status monitor holds the controller weakly while the helper answers:
// an app that lets go of its controller mid-request sees it go at once,
// and the late answer reaches nobody.
TEST_F(ControllerTest, TheMonitorKeepsNoControllerAliveWhileItsRequestIsOut) {
  answers_.set("start", status("connected"));
  EXPECT_FALSE(start());
  std::weak_ptr<HelperTunnelController> weak = controller_;
  // Empty until the posted callback has run, which separates "never tested" from "still alive".
  std::optional<bool> goneMeanwhile;
  helper_->setScript([&](const json& r) {
    if (r["cmd"] != "status") return answers_.answer(r);
    // While the answer is on its way, the app lets go of its controller.
    loop_.postFromThread([&] {
      // A guard against a second poll posting this again: the first result is the one that counts.
      if (goneMeanwhile) return;
      controller_.reset();
      goneMeanwhile = weak.expired();
    });
    return FakeHelper::Answer{{status("disconnected").dump() + "\n"}, 0.5};
  });
  loop_.runFor(30);
  ASSERT_TRUE(goneMeanwhile);
  EXPECT_TRUE(*goneMeanwhile) << "the monitor's request kept the controller alive";
  loop_.run();
  EXPECT_EQ(observed_.drops, 0);
}

TEST_F(ControllerTest, ScreenTurningVisibleTellsTheHelperOnceAndChecksAtOnce) {
  answers_.set("start", status("connected"));
  answers_.set("status", status("connected", "ok"));
  controller_->setScreenVisible(false);
  EXPECT_FALSE(start());
  loop_.runFor(1);
  size_t before = count("status");
  controller_->setScreenVisible(true);
  controller_->setScreenVisible(true);
  // Much shorter than the 2 s pace of a visible screen, so the one extra poll must come from the
  // change itself. The second call with the same value adds nothing.
  loop_.runFor(0.1);
  EXPECT_EQ(count("status"), before + 1);
  auto paces = helper_->requests();
  std::vector<std::string> words;
  for (const auto& r : paces) {
    if (r["cmd"] == "pace") words.push_back(r["params"]);
  }
  // Background on hiding, again after the start while hidden, then foreground.
  EXPECT_EQ(words, (std::vector<std::string>{"background", "background", "foreground"}));
}

TEST_F(ControllerTest, HealthForTheSupportReport) {
  answers_.set("status", status("connected", "degraded", 1800000000500));
  std::optional<TunnelHealthCheck> h;
  run(controller_->health(), &h);
  // healthAt arrives in milliseconds and becomes a date in seconds: 1800000000500 turns into
  // 1800000000.5. The word is kept as text.
  EXPECT_EQ(h, (TunnelHealthCheck{"degraded", Date{1800000000.5}}));
  answers_.set("status", status("holding"));
  run(controller_->health(), &h);
  EXPECT_EQ(h, std::nullopt);
}

TEST(TunnelValues, HealthWordsAndPace) {
  EXPECT_EQ(tunnelHealthFrom("ok"), TunnelHealth::ok);
  // Words match exactly. Other case, a leading space, an empty word or an unknown one gives no
  // health.
  for (const char* w : {"OK", "Ok", " ok", "", "fail"}) EXPECT_EQ(tunnelHealthFrom(w), std::nullopt) << w;
  TunnelPace p;
  // The pace counts from this moment: at 1599.9 only 599.9 s have passed and it stays at 5 s, at
  // 1600 the full 600 s are reached and it becomes 10 s. A visible screen gets 2 s however long
  // ago that was.
  p.unsettledAt = Date{1000};
  EXPECT_EQ(p.interval(false, Date{1599.9}), 5);
  EXPECT_EQ(p.interval(false, Date{1600}), 10);
  EXPECT_EQ(p.interval(true, Date{5000}), 2);
  EXPECT_EQ(p.interval(false, Date{500}), 5);  // clock moved back
}

// A back-end that gives only what has no default.
class Bare : public TunnelController {
 public:
  // Set by stop(), which lets the test below see that the interface's default hold() falls back to
  // stopping.
  bool stopped = false;
  bool tunnelRenewsLease() const override { return false; }
  Task<TunnelAvailability> availability() override { co_return TunnelAvailability::ready; }
  Task<void> start(std::string, Date, LeaseTarget, std::optional<std::string>) override { co_return; }
  Task<void> renew(Date) override { co_return; }
  Task<void> switchServer(std::string, Date) override { co_return; }
  Task<void> stop() override {
    stopped = true;
    co_return;
  }
  void setUnexpectedStopHandler(StopHandler) override {}
  Task<std::optional<Date>> adoptRunningTunnel() override { co_return std::nullopt; }
};

TEST(TunnelValues, DefaultsOfTheInterface) {
  async::VirtualLoop loop;
  Bare b;
  auto v = async::spawn(loop, b.verifyConnection());
  auto hold = async::spawn(loop, b.hold());
  auto id = async::spawn(loop, b.networkId());
  auto days = async::spawn(loop, b.blockedTotals());
  loop.run();
  // Without an implementation of its own, a back-end cannot claim a verified connection: the
  // default throws. The optional questions answer with no value instead.
  EXPECT_THROW(v.get(), TivaneError);
  EXPECT_TRUE(b.stopped);
  EXPECT_EQ(id.get(), std::nullopt);
  EXPECT_EQ(days.get(), std::nullopt);
  EXPECT_FALSE(b.endpointUnreachable());
  EXPECT_EQ(b.interfaceName(), std::nullopt);
}

}  // namespace
}  // namespace tivane::kit
