// The model's service requests on the real clock: requests that hang on a
// server that never answers leave the health probes their threads, and a
// request or a probe that is given up ends its transfer at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/model/app_model.h"
#include "testutil/nginx.h"
#include "testutil/quiet_server.h"
#include "testutil/real_loop.h"
#include "testutil/scripted_tunnel.h"
#include "testutil/test_dir.h"

namespace tivane::kit {
namespace {

namespace fs = std::filesystem;
using testing::QuietServer;

const char* kHealthy = R"(
    default_type application/json;
    location = /health { return 200 '{"ok":true,"service":"tivane-api","demoMode":false}'; }
    location = /v1/who { return 200 '{"ip":"secondary"}'; }
)";

class ServiceRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quiet_.running()) GTEST_SKIP() << "no loopback listener";
    dir_ = testing::freshTestDir("service-requests-");
  }
  void TearDown() override {
    model_.reset();
    // Calls given up still post their end to the loop: let them land.
    loop_.runUntil([] { return false; }, 0.2);
    defaults_.reset();
    fs::remove_all(dir_);
  }

  // The model on `base`; with a secondary, `base` is the release base and
  // the router races the real health check over both.
  AppModel& make(const std::string& base, std::optional<std::string> secondary,
                 std::optional<std::string> ca, double timeout) {
    defaults_ = std::make_unique<SettingsStore>(dir_ / "settings.json");
    session_ = std::make_unique<HttpSession>(HttpSessionOptions{timeout, timeout, ca});
    APIClient::Options o;
    if (secondary) o.deployment = {base, *secondary};
    model_ = std::make_unique<AppModel>(
        AppModel::Collaborators{loop_, ServiceConfiguration{base, true}, store_, tunnel_, "macos",
                                "Test Mac", std::nullopt, *session_, *defaults_, std::move(o)});
    model_->updateChecks = false;
    model_->networkUpdates = false;
    return *model_;
  }

  bool drive(const std::function<bool()>& done, double limit) {
    return loop_.runUntil(done, limit);
  }

  static async::Task<std::string> ask(AppModel* m, std::string path) {
    async::Task<std::pair<NetworkInfo, HttpResponse>> t =
        m->api().exchange<NetworkInfo>("GET", path, std::nullopt, std::string("token"));
    std::pair<NetworkInfo, HttpResponse> r = co_await std::move(t);
    co_return r.first.ip;
  }

  testing::RealLoop loop_;
  QuietServer quiet_;
  MemoryStore store_;
  testing::ScriptedTunnel tunnel_;
  fs::path dir_;
  std::unique_ptr<SettingsStore> defaults_;
  std::unique_ptr<HttpSession> session_;
  std::unique_ptr<AppModel> model_;
};

// More requests hang on the chosen endpoint than the pool keeps threads;
// once it fails, the race must still probe the healthy second endpoint in
// time and the next request go there.
TEST_F(ServiceRequestsTest, HangingRequestsLeaveTheProbesTheirThreads) {
  testing::Nginx secondary(kHealthy);
  if (!secondary.running()) GTEST_SKIP() << "nginx is not installed";
  AppModel& m = make(quiet_.origin(), secondary.url("/v1"), secondary.caFile(), 60);
  const int kHanging = static_cast<int>(APIClient::kPoolThreads) * 2;
  std::vector<async::TaskHandle<std::string>> hung;
  for (int i = 0; i < kHanging; ++i) hung.push_back(async::spawn(loop_, ask(&m, "/me")));
  ASSERT_TRUE(drive([&] { return quiet_.hanging() == kHanging; }, 20))
      << "the healthy primary took every request: " << quiet_.hanging();

  quiet_.setHealthy(false);
  auto dropped = async::spawn(loop_, ask(&m, "/drop"));
  ASSERT_TRUE(drive([&] { return dropped.done(); }, 20));
  EXPECT_THROW(dropped.get(), TivaneError);

  auto next = async::spawn(loop_, ask(&m, "/who"));
  ASSERT_TRUE(drive([&] { return next.done(); }, 20));
  EXPECT_EQ(next.get(), "secondary") << "the probe of the second endpoint found it alive";
  for (auto& h : hung) h.cancel();
  ASSERT_TRUE(drive([&] { return quiet_.hanging() == 0; }, 10));
}

// Given-up requests end their transfers well within their 60-s time-out,
// and the threads they held take the next request at once.
TEST_F(ServiceRequestsTest, CancelledRequestsEndTheirTransferAndFreeTheirThread) {
  AppModel& m = make(quiet_.origin(), std::nullopt, std::nullopt, 60);
  const int kBusy = static_cast<int>(APIClient::kMaxPoolThreads);
  std::vector<async::TaskHandle<std::string>> calls;
  for (int i = 0; i < kBusy; ++i) calls.push_back(async::spawn(loop_, ask(&m, "/me")));
  ASSERT_TRUE(drive([&] { return quiet_.hanging() == kBusy; }, 20)) << quiet_.hanging();

  for (auto& c : calls) c.cancel();
  ASSERT_TRUE(drive(
      [&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.done(); });
      },
      5));
  for (auto& c : calls) {
    try {
      c.get();
      ADD_FAILURE() << "a cancelled call answered";
    } catch (const TivaneError& e) {
      EXPECT_EQ(e, TivaneError::local(LocalFailure::cancelled));
    }
  }
  EXPECT_TRUE(QuietServer::until([&] { return quiet_.abandoned() == kBusy; }, 5))
      << "transfers still open: " << quiet_.hanging();

  auto after = async::spawn(loop_, ask(&m, "/me"));
  EXPECT_TRUE(drive([&] { return quiet_.hanging() == 1; }, 5))
      << "the next request found no thread";
  after.cancel();
  ASSERT_TRUE(drive([&] { return after.done(); }, 5));
  EXPECT_TRUE(QuietServer::until([&] { return quiet_.hanging() == 0; }, 5));
}

// The app quits while requests hang: the model goes without waiting out
// their time-outs, and their callers learn that they were cancelled
// without touching the client that is gone.
TEST_F(ServiceRequestsTest, AModelThatGoesEndsItsRequestsUnderWay) {
  AppModel& m = make(quiet_.origin(), std::nullopt, std::nullopt, 60);
  std::vector<async::TaskHandle<std::string>> calls;
  for (int i = 0; i < 6; ++i) calls.push_back(async::spawn(loop_, ask(&m, "/me")));
  ASSERT_TRUE(drive([&] { return quiet_.hanging() == 6; }, 20)) << quiet_.hanging();
  const double before = loop_.now();
  model_.reset();
  EXPECT_LT(loop_.now() - before, 10) << "the model waited for its requests' time-outs";
  // The transfers are closed by now; the server's side sees the closes soon after.
  EXPECT_TRUE(QuietServer::until([&] { return quiet_.hanging() == 0; }, 5))
      << "transfers still open: " << quiet_.hanging();
  ASSERT_TRUE(drive(
      [&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.done(); });
      },
      5));
  for (auto& c : calls) EXPECT_THROW(c.get(), TivaneError);
}

// A race won by the second endpoint ends the first one's probe, which would
// otherwise hold its connection and its thread for its whole 3 s.
TEST_F(ServiceRequestsTest, ALostProbeEndsItsTransfer) {
  testing::Nginx secondary(kHealthy);
  if (!secondary.running()) GTEST_SKIP() << "nginx is not installed";
  quiet_.setHealthy(false);
  AppModel& m = make(quiet_.origin(), secondary.url("/v1"), secondary.caFile(), 60);
  auto call = async::spawn(loop_, ask(&m, "/who"));
  ASSERT_TRUE(drive([&] { return quiet_.hanging() == 1; }, 10)) << "the primary was probed first";
  const double probed = loop_.now();
  ASSERT_TRUE(drive([&] { return call.done(); }, 10));
  EXPECT_EQ(call.get(), "secondary");
  ASSERT_TRUE(drive([&] { return quiet_.abandoned() == 1; }, 10));
  EXPECT_LT(loop_.now() - probed, 2.5) << "the lost probe ran out its time-out";
}

}  // namespace
}  // namespace tivane::kit
