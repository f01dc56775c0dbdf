#include "proxy/tun/interface_updater.h"

#include <gtest/gtest.h>

namespace korrin::proxy::tun {
namespace {

TEST(TunDialHook, LoopbackDialsStayUnbound) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:53", true},     {"127.9.9.9:1", true},        {"[::1]:443", true},
      {"localhost:8080", true},   {"LocalHost:80", true},       {"localhost.example:80", false},
      {"10.0.0.1:53", false},     {"[2001:db8::1]:443", false}, {"example.com:443", false},
      {"128.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dialsLoopback(c.address), c.loopback) << c.address;
}

// The loopback interface exists everywhere, so route lines can name it.
TEST(TunInterfaceUpdater, DefaultRouteWithLowestMetricOtherThanTheTunnel) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string lo0 = "lo\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const std::string lo5 = "lo\t00000000\t0100000A\t0003\t0\t0\t5\t00000000\t0\t0\t0\n";
  const std::string net = "lo\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n";
  const std::string gone = "nosuchif9\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";

  auto got = defaultRouteInterface(header + net + lo0 + gone, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "lo");
  EXPECT_EQ(got->index, 1);
  // Excluding the tunnel's own index leaves nothing.
  EXPECT_FALSE(defaultRouteInterface(header + lo0 + lo5, 1));
  EXPECT_FALSE(defaultRouteInterface(header + net, 0));
}

TEST(TunInterfaceUpdater, FixedNameAndTheTunnelItself) {
  InterfaceUpdater fixed(0, "lo");
  fixed.Update();
  ASSERT_TRUE(fixed.Get());
  EXPECT_EQ(fixed.Get()->name, "lo");
  // "AUTO" is a name like any other, and none such exists.
  InterfaceUpdater upper(0, "AUTO");
  upper.Update();
  EXPECT_FALSE(upper.Get());
  // The tunnel's own interface is never chosen.
  InterfaceUpdater self(1, "lo");
  self.Update();
  EXPECT_FALSE(self.Get());
}

}  // namespace
}  // namespace korrin::proxy::tun
