// The network path in a namespace of the test's own: the watch reports the
// path at start and each change of the default route, and nothing once gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <QCoreApplication>

#include "TivaneKit/tests/testutil/own_netns.h"
#include "TivaneMac/network_watch.h"
#include "TivaneUI/kit/qt_executor.h"
#include "testutil/pump.h"

namespace tivane::ui {
namespace {

using testing::until;

TEST(NetworkWatchRootTest, FollowsTheDefaultRouteOfItsNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  kit::testing::OwnNetns ns("tvshellnw");
  ASSERT_TRUE(ns.ready());
  QtExecutor executor;
  std::vector<kit::NetworkPath> seen;
  {
    NetworkWatch watch(executor, [&](const kit::NetworkPath& p) { seen.push_back(p); });
    ASSERT_TRUE(watch.running());
    ASSERT_TRUE(until([&] { return !seen.empty(); }));
    EXPECT_FALSE(seen.back().satisfied) << "a new namespace has no default route";
    ASSERT_EQ(
        std::system(
            "ip link add tvnw0 type veth peer name tvnw1 && ip addr add 192.0.2.2/24 dev tvnw0 && "
            "ip link set tvnw1 up && ip link set tvnw0 up && ip route add default via 192.0.2.1 "
            "dev tvnw0"),
        0);
    ASSERT_TRUE(until([&] { return seen.back().satisfied; }));
    EXPECT_EQ(seen.back().interfaceName, "tvnw0");
    const size_t before = seen.size();
    ASSERT_EQ(std::system("ip route del default"), 0);
    ASSERT_TRUE(until([&] { return seen.size() > before && !seen.back().satisfied; }));
    // The same path again is not reported again.
    ASSERT_EQ(std::system("ip addr add 198.51.100.2/24 dev tvnw0"), 0);
    const size_t settled = seen.size();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(seen.size(), settled);
    ASSERT_EQ(std::system("ip route add default via 192.0.2.1 dev tvnw0"), 0);
  }
  // Gone: a change now reaches nobody, and nothing posted earlier runs.
  const size_t final = seen.size();
  std::system("ip route del default");
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(seen.size(), final);
}

}  // namespace
}  // namespace tivane::ui
