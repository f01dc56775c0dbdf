/*
 * Runs the API client against two local nginx servers that stand for the primary and the secondary
 * endpoint. Each test builds its own event loop, session, probe counter and client, spawns
 * coroutines on the loop and runs it until they are done. The servers are shared by the whole
 * suite, while the CA bundle is written anew for each test. The answers tell which server, or
 * which connection, served a request, so routing can be checked from outside the client.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "TivaneKit/api_client.h"
#include "TivaneKit/network_info.h"
#include "testutil/nginx.h"

namespace tivane::kit {
namespace {

// Each server names itself in /v1/who.
std::string locations(const std::string& name) {
  // The server's name goes out as the "ip" field, so an ordinary NetworkInfo decode reveals who
  // answered. $connection is nginx's serial number of the connection: two equal values from one
  // server mean that the connection was reused. The raw string is cut in the middle only to insert
  // the name.
  return R"(
    default_type application/json;
    location = /health { return 200 '{"ok":true,"service":"tivane-api","demoMode":false}'; }
    location = /v1/e503 { return 503 '{"error":{"code":"INTERNAL_ERROR","message":"down"}}'; }
    location = /v1/who { return 200 '{"ip":")" +
         name + R"("}'; }
    location = /v1/connection { return 200 '{"ip":"$connection"}'; })" +
         R"(
)";
}

// Probes through the real health check, counted, with a switch that makes
// one endpoint look down.
struct Probes {
  // Atomic, so that the health callback may touch both fields from another thread than the test's.
  std::atomic<int> count{0};
  std::atomic<bool> primaryDown{false};
  std::string primary;
};

class APIClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started once for the suite, because each server is a separate process; the tests must not
    // change them.
    primary_ = new testing::Nginx(locations("primary"));
    secondary_ = new testing::Nginx(locations("secondary"));
  }
  static void TearDownTestSuite() {
    delete primary_;
    delete secondary_;
  }
  void SetUp() override {
    // Checked here and not in the suite's set-up, so that each test is reported as skipped.
    if (!primary_->running() || !secondary_->running()) GTEST_SKIP() << "nginx is not installed";
    // Both servers use the same test CA only per instance; trust the primary's
    // for the primary and the secondary's for the secondary through one bundle.
    bundle_ = ::testing::TempDir() + "ca-" + std::to_string(getpid()) + ".pem";
    std::string cmd = "cat '" + primary_->caFile() + "' '" + secondary_->caFile() + "' > '" + bundle_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void TearDown() override { std::remove(bundle_.c_str()); }

  // The health callback keeps a reference to probes, so probes must outlive the client; the tests
  // declare it first for that reason.
  APIClient::Options options(Probes& probes) {
    APIClient::Options o;
    o.deployment = {primary_->url("/v1"), secondary_->url("/v1")};
    // Stored in the same spelling the client passes to the callback, because the comparison below
    // is on the exact string.
    probes.primary = o.deployment.releaseBase;
    o.healthy = [&probes](HttpSession& s, const std::string& url) {
      // Counted before the switch is looked at, so a probe that is made to fail counts too.
      ++probes.count;
      if (probes.primaryDown && url == probes.primary) return false;
      return endpointHealthy(s, url);
    };
    return o;
  }

  // Static and given a pointer: the coroutine may still be suspended after this call returns, so
  // the client must outlive the task.
  static async::Task<std::string> who(APIClient* client) {
    async::Task<std::pair<NetworkInfo, HttpResponse>> t =
        client->exchange<NetworkInfo>("GET", "/who", std::nullopt, std::nullopt);
    std::pair<NetworkInfo, HttpResponse> r = co_await std::move(t);
    co_return r.first.ip;
  }

  static async::Task<std::string> connection(APIClient* client) {
    async::Task<std::pair<NetworkInfo, HttpResponse>> t =
        client->exchange<NetworkInfo>("GET", "/connection", std::nullopt, std::nullopt);
    std::pair<NetworkInfo, HttpResponse> r = co_await std::move(t);
    co_return r.first.ip;
  }

  // Turns the error into a return value, so a test can compare it after the loop has run. nullopt
  // means that the request went through; exceptions of other types still reach the task's handle.
  static async::Task<std::optional<TivaneError>> failing(APIClient* client) {
    std::optional<TivaneError> error;
    try {
      async::Task<std::pair<Ignored, HttpResponse>> t =
          client->exchange<Ignored>("GET", "/e503", std::nullopt, std::nullopt);
      std::pair<Ignored, HttpResponse> r = co_await std::move(t);
      (void)r;
    } catch (const TivaneError& e) {
      error = e;
    }
    co_return error;
  }

  static testing::Nginx* primary_;
  static testing::Nginx* secondary_;
  std::string bundle_;
};

testing::Nginx* APIClientTest::primary_ = nullptr;
testing::Nginx* APIClientTest::secondary_ = nullptr;

// Ten requests start before a route is known. If each ran its own race, the counter would reach at
// least ten; a probe of the secondary would add one more.
TEST_F(APIClientTest, ConcurrentFirstRequestsShareOneRace) {
  async::VirtualLoop loop;
  HttpSession session(HttpSessionOptions{12, 12, bundle_});
  Probes probes;
  APIClient client(loop, session, primary_->url("/v1"), true, options(probes));
  // Without both endpoints there would be no race, and the count below would prove nothing.
  ASSERT_EQ(client.routes().endpoints().size(), 2u);
  std::vector<async::TaskHandle<std::string>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(async::spawn(loop, who(&client)));
  // The loop has to run until the last call is done, since get() is read from all of them
  // afterwards.
  ASSERT_TRUE(loop.runUntil([&] {
    for (auto& c : calls)
      if (!c.done()) return false;
    return true;
  }));
  for (auto& c : calls) EXPECT_EQ(c.get(), "primary");
  EXPECT_EQ(probes.count, 1) << "one race; the primary answers within its stagger";
}

// Covers the switch in three steps: a first request settles on the primary, a 503 from it is
// reported, and the next request goes elsewhere. The failed request itself is not repeated on the
// other server; its caller gets the error.
TEST_F(APIClientTest, FailedPrimaryMovesTheNextRequestToTheSecondary) {
  async::VirtualLoop loop;
  HttpSession session(HttpSessionOptions{12, 12, bundle_});
  Probes probes;
  APIClient client(loop, session, primary_->url("/v1"), false, options(probes));
  auto first = async::spawn(loop, who(&client));
  ASSERT_TRUE(loop.runUntil([&] { return first.done(); }));
  EXPECT_EQ(first.get(), "primary");

  // The primary's server keeps running and only its health check is made to fail. Otherwise it
  // could win the next race again, as its /health still answers.
  probes.primaryDown = true;
  auto failed = async::spawn(loop, failing(&client));
  ASSERT_TRUE(loop.runUntil([&] { return failed.done(); }));
  EXPECT_EQ(failed.get(), TivaneError::api(503, "INTERNAL_ERROR", "down"));
  // An index into the endpoints in the order given by options(): 0 is the primary, 1 the
  // secondary.
  EXPECT_EQ(client.routes().preferred(), 1u) << "the 503 was reported to the router";

  auto next = async::spawn(loop, who(&client));
  ASSERT_TRUE(loop.runUntil([&] { return next.done(); }));
  EXPECT_EQ(next.get(), "secondary");
}

// The connections are closed on the client's pool rather than by the
// caller, yet none made before the drop carries a request after it.
TEST_F(APIClientTest, DroppedConnectionsAreNeverUsedAgain) {
  async::VirtualLoop loop;
  HttpSession session(HttpSessionOptions{12, 12, bundle_});
  Probes probes;
  APIClient client(loop, session, primary_->url("/v1"), false, options(probes));
  auto ask = [&] {
    auto h = async::spawn(loop, connection(&client));
    EXPECT_TRUE(loop.runUntil([&] { return h.done(); }));
    return h.get();
  };
  // The value is the connection's serial number, so the equal second answer shows that keep-alive
  // works. Without that check, the difference after the drop would prove nothing.
  const std::string first = ask();
  EXPECT_EQ(ask(), first) << "one kept-alive connection";
  // Nothing is awaited between the drop and the next request, which is the moment when an old
  // connection could still be picked up.
  client.dropConnections();
  const std::string second = ask();
  EXPECT_NE(second, first);
  // The connection made after the drop is kept alive in its turn.
  EXPECT_EQ(ask(), second);
}

// The base is compared as a string, without normalising: one trailing slash is enough to lose the
// secondary, and the client then has a single endpoint. base() still returns the text as it was
// given.
TEST_F(APIClientTest, OnlyTheExactReleaseBaseGetsTheSecondary) {
  async::VirtualLoop loop;
  HttpSession session(HttpSessionOptions{12, 12, bundle_});
  const std::string release = primary_->url("/v1");
  struct Case {
    std::string base;
    size_t endpoints;
  } cases[] = {
      {release, 2},
      {release + "/", 1},
      {"https://127.0.0.1:443/v1", 1},
  };
  for (const auto& c : cases) {
    Probes probes;
    APIClient client(loop, session, c.base, true, options(probes));
    EXPECT_EQ(client.routes().endpoints().size(), c.endpoints) << c.base;
    EXPECT_EQ(client.base(), c.base);
  }
}

TEST_F(APIClientTest, RouteErrorsAndCancellationReachTheCaller) {
  async::VirtualLoop loop;
  HttpSession session(HttpSessionOptions{12, 12, bundle_});
  Probes probes;
  APIClient client(loop, session, primary_->url("/v1"), false, options(probes));
  // A device id outside the allowed alphabet fails before it is sent.
  auto bad = async::spawn(loop, client.call<void>([](ApiRoutes& r) { r.removeDevice("token", "../x"); }));
  ASSERT_TRUE(loop.runUntil([&] { return bad.done(); }));
  try {
    bad.get();
    ADD_FAILURE() << "no error";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::local(LocalFailure::notSignedIn));
  }

  auto cancelled = async::spawn(loop, who(&client));
  // Posted instead of called directly, so the cancellation arrives as work of the loop once it
  // runs. The task must still end, with the cancelled error in place of an answer.
  loop.post([&cancelled] { cancelled.cancel(); });
  ASSERT_TRUE(loop.runUntil([&] { return cancelled.done(); }));
  try {
    cancelled.get();
    ADD_FAILURE() << "not cancelled";
  } catch (const TivaneError& e) {
    EXPECT_EQ(e, TivaneError::local(LocalFailure::cancelled));
  }
}

}  // namespace
}  // namespace tivane::kit
