// The routes an own utun installs, the default-route lookup, socket binding
// and the route monitor, in network namespaces of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "proxy/tun/interface_updater.h"
#include "proxy/tun/tun_darwin.h"
#include "testutil/log_capture.h"
#include "transport/internet/netns_fixture.h"

namespace korrin::proxy::tun {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Texts(const std::vector<route::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(DarwinSystemRoutes, BuildingTheList) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const std::vector<std::string> v4 = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",  "8.0.0.0/5",
                                       "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
  const std::vector<std::string> v6 = {"100::/8",  "200::/7",  "400::/6",  "800::/5",
                                       "1000::/4", "2000::/3", "4000::/2", "8000::/1"};
  std::vector<std::string> both = v4;
  both.insert(both.end(), v6.begin(), v6.end());
  const Case cases[] = {
      {{"0.0.0.0/0", "::/0"}, both},
      {{"10.1.2.3/8"}, {"10.0.0.0/8"}},
      {{"10.0.0.0/8", "10.1.0.0/8"}, {"10.0.0.0/8"}},
      {{"192.168.7.9/32", "fd00::1:2/112", "fd00::1:ffff/112"}, {"192.168.7.9/32", "fd00::1:0/112"}},
      {{"0.0.0.0/0", "64.0.0.0/2", "1.2.3.4/0"}, v4},  // a default's pieces are not repeated
      {{"10.1.2.3/9"}, {"10.0.0.0/9"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = buildDarwinSystemRoutes(c.in);
    ASSERT_TRUE(got.ok()) << got.err()->Error();
    EXPECT_EQ(Texts(*got), c.want) << (c.in.empty() ? "" : c.in.front());
  }
  // A bad text fails the whole list and names the text.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "fd00::/129", "nonsense/8", "10.0.0.0/-1"}) {
    auto got = buildDarwinSystemRoutes({"10.0.0.0/8", bad});
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.err()->Error().rfind(std::string("proxy/tun: invalid system route ") + bad, 0), 0u)
        << got.err()->Error();
  }
}

TEST(DarwinSystemRoutes, SocketBindingRefusesUnknownNetworks) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(setinterface("tcp", "x", fd, {1, "lo"})->Error(), "proxy/tun: unsupported network tcp");
  close(fd);
}

using transport::internet::testing::TwoLinkNet;

// "dev NAME" and "src ADDR" of one `ip route get` line.
std::string Field(const std::string& line, const std::string& key) {
  auto at = line.find(" " + key + " ");
  if (at == std::string::npos) return "";
  auto from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// The local address the kernel gives a UDP socket connected to dest,
// bound to the interface when one is named.
std::string SourceFor(const char* dest, const OutboundInterface* iface) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (iface) {
    EXPECT_FALSE(setinterface("udp4", dest, fd, *iface));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  inet_pton(AF_INET, dest, &a.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
}

std::vector<std::string> RouteLines(TwoLinkNet& net) {
  std::vector<std::string> out;
  for (const char* fam : {"-4", "-6"}) {
    std::string all = net.ClientOutput(std::string("ip ") + fam + " route show dev utun7");
    for (std::size_t at = 0; at < all.size();) {
      auto nl = all.find('\n', at);
      std::string line = all.substr(at, nl - at);
      if (line.find("proto static") != std::string::npos) out.push_back(line.substr(0, line.find(' ')));
      at = nl == std::string::npos ? all.size() : nl + 1;
    }
  }
  return out;
}

TEST(DarwinSystemRoutesRoot, InstallLookUpBindWatchAndRemove) {
  NEED_NET(net);
  const std::vector<std::string> table = {"0.0.0.0/0", "::/0", "172.16.5.5/12", "172.16.0.0/12"};
  net->InClient([&] {
    // Before the device: the lookup and the kernel agree on c1.
    auto before = findOutboundInterface(0, "");
    ASSERT_TRUE(before.ok()) << before.err()->Error();
    const std::string get = net->ClientOutput("ip route get 10.201.9.1");
    EXPECT_EQ(before->name, Field(get, "dev")) << get;

    DeviceOptions o;
    o.name = "utun7";
    o.mtu = 1400;
    o.routes = table;
    auto dev = NewTun(o);
    ASSERT_TRUE(dev.ok()) << dev.err()->Error();
    auto& tun = **dev;
    const int index = *tun.Index();
    auto updater = std::make_shared<InterfaceUpdater>(index, "");
    SetProcessInterfaceUpdater(updater);
    updater->Update();
    ASSERT_TRUE(updater->Get());
    EXPECT_EQ(updater->Get()->name, "c1");

    ASSERT_FALSE(tun.Start());
    ASSERT_EQ(tun.systemRoutes().size(), 17u);
    std::vector<std::string> want = Texts(tun.systemRoutes());
    std::vector<std::string> got = RouteLines(*net);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // No default route through the utun; the IPv4 ones point at the gateway.
    EXPECT_EQ(net->ClientOutput("ip route show default dev utun7"), "");
    EXPECT_NE(net->ClientOutput("ip route show 128.0.0.0/1").find("via 169.254.10.1 dev utun7"), std::string::npos);
    EXPECT_EQ(net->ClientOutput("ip -6 route show 8000::/1").find("via"), std::string::npos);

    // The kernel now sends 10.201.9.1 into the utun; the outbound interface
    // stays c1, and a socket bound to c2 leaves with c2's address, as the
    // kernel says for that interface.
    const std::string viaTun = net->ClientOutput("ip route get 10.201.9.1");
    EXPECT_EQ(Field(viaTun, "dev"), "utun7") << viaTun;
    EXPECT_EQ(SourceFor("10.201.9.1", nullptr), Field(viaTun, "src"));
    auto out = findOutboundInterface(index, "");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->name, "c1");
    auto c2 = findOutboundInterface(index, "c2");
    ASSERT_TRUE(c2.ok());
    const std::string viaC2 = net->ClientOutput("ip route get 10.201.9.1 oif c2");
    EXPECT_EQ(SourceFor("10.201.9.1", &*c2), Field(viaC2, "src")) << viaC2;
    EXPECT_EQ(Field(viaC2, "src"), "10.201.2.1");
    EXPECT_EQ(findOutboundInterface(index, "utun7").err()->Error(),
              "proxy/tun: outbound interface cannot be the TUN interface");

    // A route change reaches the monitor, which moves the updater to c2.
    ASSERT_TRUE(net->InClientSh("ip route del default via 10.201.1.2 dev c1"));
    for (int i = 0; i < 200 && updater->Get() && updater->Get()->name != "c2"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(updater->Get());
    EXPECT_EQ(updater->Get()->name, "c2");
    EXPECT_EQ(updater->Get()->name, Field(net->ClientOutput("ip route get 10.201.9.1 oif c2"), "dev"));

    // Removal runs from the last route to the first; one that someone else
    // removed already is no error.
    ASSERT_TRUE(net->InClientSh("ip route del 172.16.0.0/12"));
    std::unique_ptr<route::Events> ev;
    ASSERT_EQ(route::Events::Open(&ev), 0);
    const std::vector<route::Prefix> installed = tun.systemRoutes();
    testutil::LogCapture logs(common::log::Info);
    EXPECT_FALSE(tun.Close());
    std::vector<std::string> removed;
    while (removed.size() < installed.size() - 1) {
      std::vector<route::Event> batch;
      ASSERT_EQ(ev->Read(&batch), 0);
      for (const auto& e : batch) {
        if (e.kind == route::Event::kRoute && e.removed &&
            std::find(installed.begin(), installed.end(), e.route.dst) != installed.end())
          removed.push_back(e.route.dst.String());
      }
    }
    std::vector<std::string> reversed = Texts(installed);
    std::reverse(reversed.begin(), reversed.end());
    reversed.erase(reversed.begin());  // 172.16.0.0/12 went first, by hand
    EXPECT_EQ(removed, reversed);
    EXPECT_TRUE(RouteLines(*net).empty());
    // The monitor ended with the close, silently.
    for (const auto& l : logs.Lines()) {
      EXPECT_EQ(l.find("failed to monitor route changes"), std::string::npos) << l;
    }
    SetProcessInterfaceUpdater(nullptr);
  });
}

TEST(DarwinSystemRoutesRoot, DefaultRouteLookup) {
  NEED_NET(net);
  net->InClient([&] {
    DeviceOptions o;
    o.name = "utun7";
    o.mtu = 1400;
    auto dev = NewTun(o);
    ASSERT_TRUE(dev.ok()) << dev.err()->Error();
    const int tunIndex = *(*dev)->Index();
    struct Step {
      const char* change;  // run in the client namespace before the lookup
      const char* want;    // interface name, or "!" and the error
    };
    const Step steps[] = {
        {"true", "c1"},
        // An IPv6 default through c2 beside the IPv4 ones through c1: IPv4 wins.
        {"sh -c 'ip -6 addr add fd01::1/64 dev c2 nodad && ip -6 route add default via fd01::2 dev c2 metric 1'", "c1"},
        {"ip route del default via 10.201.1.2 dev c1", "c2"},
        {"ip route del default via 10.201.2.2 dev c2", "c2"},  // the IPv6 one remains
        {"ip -6 route del default via fd01::2 dev c2", "!proxy/tun: default route not found"},
        // A default through the utun itself is never taken.
        {"ip route add default via 169.254.10.1 dev utun7", "!proxy/tun: default route not found"},
        {"ip route add default via 10.201.2.2 dev c2 metric 300", "c2"},
    };
    for (const auto& s : steps) {
      ASSERT_TRUE(net->InClientSh(s.change)) << s.change;
      auto got = findOutboundInterface(tunIndex, "");
      if (s.want[0] == '!') {
        ASSERT_FALSE(got.ok()) << s.change << ": " << got->name;
        EXPECT_EQ(got.err()->Error(), s.want + 1) << s.change;
      } else {
        ASSERT_TRUE(got.ok()) << s.change << ": " << got.err()->Error();
        EXPECT_EQ(got->name, s.want) << s.change;
      }
    }
    // The IPv4 answer is the one the kernel gives when the utun is left out.
    const std::string get = net->ClientOutput("ip route get 10.201.9.1");
    EXPECT_EQ(Field(get, "dev"), "utun7") << get;  // the utun's default, metric 0
    ASSERT_TRUE(net->InClientSh("ip route del default via 169.254.10.1 dev utun7"));
    EXPECT_EQ(Field(net->ClientOutput("ip route get 10.201.9.1"), "dev"), findOutboundInterface(tunIndex, "")->name);
    EXPECT_EQ(usableDarwinInterface(route::LinkIndex("lo")).err()->Error(),
              "proxy/tun: default route interface is not usable");
    ASSERT_TRUE(net->InClientSh("ip link set c2 down"));
    EXPECT_EQ(usableDarwinInterface(route::LinkIndex("c2")).err()->Error(),
              "proxy/tun: default route interface is not usable");
    EXPECT_FALSE((*dev)->Close());
  });
}

TEST(DarwinSystemRoutesRoot, AFailedAddUndoesTheRest) {
  NEED_NET(net);
  net->InClient([&] {
    ASSERT_TRUE(net->InClientSh("ip route add 172.16.0.0/12 dev c2"));
    DeviceOptions o;
    o.name = "utun7";
    o.mtu = 1400;
    o.routes = {"0.0.0.0/0", "172.16.0.0/12", "192.168.0.0/16"};
    auto dev = NewTun(o);
    ASSERT_TRUE(dev.ok()) << dev.err()->Error();
    error e = (*dev)->Start();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Error().rfind("proxy/tun: failed to add system route 172.16.0.0/12", 0), 0u) << e->Error();
    EXPECT_TRUE((*dev)->systemRoutes().empty());
    EXPECT_TRUE(RouteLines(*net).empty());
    // The route that was in the way is someone else's and stays.
    EXPECT_NE(net->ClientOutput("ip route show 172.16.0.0/12").find("dev c2"), std::string::npos);
    EXPECT_FALSE((*dev)->Close());
  });
}

}  // namespace
}  // namespace korrin::proxy::tun
