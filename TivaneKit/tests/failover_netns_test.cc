// The failover race on real time against nginx in a network namespace of
// this test's own: one endpoint's packets dropped by nftables, one refused,
// one healthy.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "TivaneKit/endpoint_router.h"
#include "TivaneKit/failover_race.h"
#include "TivaneKit/http_session.h"
#include "platform/async/offload.h"
#include "testutil/nginx.h"
#include "testutil/own_netns.h"
#include "testutil/real_loop.h"

namespace tivane::kit {
namespace {

constexpr const char* kHealth = R"(
    location = /health { return 200 '{"ok":true,"service":"tivane-api","demoMode":false}'; }
)";

TEST(FailoverNetnsTest, DroppedRefusedAndHealthyEndpoints) {
  testing::OwnNetns ns("tivane-appkit-fo-");
  if (!ns.ready()) GTEST_SKIP() << "needs root, ip and a network namespace";
  testing::Nginx dropped(kHealth), healthy(kHealth);
  if (!dropped.running() || !healthy.running()) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(ns.drop(dropped.port()));
  const std::string refused = "https://127.0.0.1:" + std::to_string(testing::freePort()) + "/v1";
  const std::string bundle = ::testing::TempDir() + "fo-ca-" + std::to_string(getpid()) + ".pem";
  ASSERT_EQ(std::system(("cat '" + dropped.caFile() + "' '" + healthy.caFile() + "' > '" + bundle + "'").c_str()), 0);
  HttpSession session(HttpSessionOptions{12, 12, bundle});
  // The loop outlives the pool: a dropped probe's job posts back to it after
  // its race has ended.
  testing::RealLoop loop;
  async::OffloadPool pool(4);

  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    int64_t winner;
    double from, to;  // seconds
  } cases[] = {
      // The dropped one holds its probe; the refused one fails at its
      // stagger and the healthy one starts at once.
      {"dropped, refused, healthy", {dropped.url("/v1"), refused, healthy.url("/v1")}, 2, 0.45, 1.5},
      {"dropped, healthy", {dropped.url("/v1"), healthy.url("/v1")}, 1, 0.45, 1.5},
      {"refused, healthy", {refused, healthy.url("/v1")}, 1, 0, 0.4},
      {"healthy first", {healthy.url("/v1"), dropped.url("/v1")}, 0, 0, 0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.flush();
    const double start = loop.now();
    auto h = async::spawn(loop, testing::healthRace(&pool, &session, c.endpoints));
    ASSERT_TRUE(loop.runUntil([&] { return h.done(); }, 10));
    const double took = loop.now() - start;
    EXPECT_EQ(h.get(), c.winner);
    EXPECT_GE(took, c.from);
    EXPECT_LT(took, c.to);
  }
  // Only the dropped endpoint: no winner, and the race ends with its probe's
  // time-out, well inside its budget.
  const double start = loop.now();
  auto h = async::spawn(loop, testing::healthRace(&pool, &session, {dropped.url("/v1")}));
  ASSERT_TRUE(loop.runUntil([&] { return h.done(); }, 10));
  EXPECT_EQ(h.get(), std::nullopt);
  EXPECT_GE(loop.now() - start, 2.9);
  EXPECT_LT(loop.now() - start, 6.5);
  std::remove(bundle.c_str());
}

}  // namespace
}  // namespace tivane::kit
