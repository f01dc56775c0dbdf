/*
 * Checks the text parsing of prefixes with a table, then drives the route calls against a real
 * kernel and compares the results with what the ip tool prints. The kernel tests each make a
 * namespace, lay a veth pair d0/d1 in it and run their body on a thread that has entered it, so
 * the host's own routes stay untouched. Calls return 0 or an errno value, and the tests pin which
 * one. Steps within a body build on each other: links come up, then addresses, then the routes
 * whose gateways those addresses make reachable.
 */
#include "platform/route/route.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "route/netns.h"

namespace tivane::platform::route {
namespace {
using platform::testing::Netns;

TEST(RouteTest, ParseAddressesAndPrefixes) {
  struct Row {
    const char* text;
    bool ok;
    std::string back;
  };
  Row rows[] = {{"10.1.2.3", true, "10.1.2.3/32"}, {"10.0.0.0/8", true, "10.0.0.0/8"}, {"::/0", true, "::/0"},
                {"8000::/1", true, "8000::/1"},    {"10.0.0.0/33", false, ""},         {"10.0.0.0/", false, ""},
                {"10.0.0/8", false, ""},           {"a/8", false, ""},                 {"1.2.3.4/-1", false, ""}};
  for (const auto& r : rows) {
    auto p = Prefix::Parse(r.text);
    EXPECT_EQ(p.has_value(), r.ok) << r.text;
    if (p) {
      EXPECT_EQ(p->String(), r.back);
    }
  }
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself; ns also has to live until the test ends.
#define NEED_NETNS(ns)                                   \
  Netns ns("tvroute");                                   \
  if (!ns.ok()) GTEST_SKIP() << "needs root and ip netns"

// Compares whole lines, so extra attributes after the expected text count as a mismatch. Trailing
// spaces are dropped first, since ip may end a line with one.
bool hasLine(const std::string& text, const std::string& line) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string l = text.substr(at, nl - at);
    while (!l.empty() && l.back() == ' ') l.pop_back();
    if (l == line) return true;
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0 and the scan
    // would start over.
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return false;
}

TEST(RouteRootTest, RoutesAddressesLinksAgainstTheKernel) {
  NEED_NETNS(ns);
  ASSERT_EQ(ns.sh("ip link add d0 type veth peer name d1"), 0);
  ns.run([&] {
    int d0 = LinkIndex("d0");
    ASSERT_GT(d0, 0);
    // The peer has to be up too: without carrier on d0, ip adds "linkdown" to its routes and the
    // exact lines below would not match.
    EXPECT_EQ(SetLinkUp(LinkIndex("d1"), true), 0);
    EXPECT_EQ(LinkName(d0), "d0");
    // Stays above 1280, the least MTU IPv6 accepts, because d0 gets an IPv6 address next.
    EXPECT_EQ(SetLinkMTU(d0, 1400), 0);
    EXPECT_EQ(SetLinkUp(d0, true), 0);
    EXPECT_EQ(AddAddress(d0, *Prefix::Parse("10.77.0.1/24")), 0);
    EXPECT_EQ(AddAddress(d0, *Prefix::Parse("fd00:77::1/64")), 0);

    Route net;
    net.dst = *Prefix::Parse("10.78.0.0/16");
    net.oif = d0;
    net.scope = 253;  // RT_SCOPE_LINK
    EXPECT_EQ(AddRoute(net), 0);
    EXPECT_EQ(AddRoute(net), EEXIST);
    Route host;
    host.dst = *Prefix::Parse("10.79.0.5");
    host.gateway = *Address::Parse("10.77.0.2");
    EXPECT_EQ(AddRoute(host), 0);
    Route def;
    def.dst = *Prefix::Parse("0.0.0.0/0");
    def.gateway = *Address::Parse("10.77.0.254");
    EXPECT_EQ(AddRoute(def), 0);
    Route v6;
    v6.dst = *Prefix::Parse("2000::/3");
    v6.oif = d0;
    EXPECT_EQ(AddRoute(v6), 0);

    std::string shown = ns.output("ip route show");
    // No route above sets a protocol, so "proto static" here pins the default.
    EXPECT_TRUE(hasLine(shown, "default via 10.77.0.254 dev d0 proto static")) << shown;
    EXPECT_TRUE(hasLine(shown, "10.78.0.0/16 dev d0 proto static scope link")) << shown;
    EXPECT_TRUE(hasLine(shown, "10.79.0.5 via 10.77.0.2 dev d0 proto static")) << shown;
    // A substring search, as ip prints further attributes such as the metric after this text.
    EXPECT_NE(ns.output("ip -6 route show").find("2000::/3 dev d0 proto static"), std::string::npos);
    EXPECT_NE(ns.output("ip link show d0").find("mtu 1400"), std::string::npos);

    std::vector<Route> routes;
    ASSERT_EQ(ListRoutes(AF_INET, &routes), 0);
    auto found = std::find_if(routes.begin(), routes.end(), [](const Route& r) { return r.dst.bits == 0; });
    ASSERT_NE(found, routes.end());
    EXPECT_EQ(found->gateway.String(), "10.77.0.254");
    EXPECT_EQ(found->oif, d0);
    EXPECT_EQ(found->family(), AF_INET);

    Route picked;
    ASSERT_EQ(GetRoute(*Address::Parse("10.78.3.4"), 0, &picked), 0);
    EXPECT_EQ(picked.oif, d0);
    EXPECT_EQ(picked.gateway.family, 0);
    ASSERT_EQ(GetRoute(*Address::Parse("10.79.0.5"), 0, &picked), 0);
    EXPECT_EQ(picked.gateway.String(), "10.77.0.2");

    std::vector<InterfaceAddress> addrs;
    ASSERT_EQ(ListAddresses(AF_INET, &addrs), 0);
    EXPECT_TRUE(std::any_of(addrs.begin(), addrs.end(), [&](const InterfaceAddress& a) {
      return a.index == d0 && a.local.String() == "10.77.0.1/24";
    }));

    EXPECT_EQ(DeleteRoute(host), 0);
    // Deleting the same route again finds nothing, which the kernel reports as ESRCH.
    EXPECT_EQ(DeleteRoute(host), ESRCH);
    EXPECT_EQ(DeleteRoute(net), 0);
    shown = ns.output("ip route show");
    EXPECT_EQ(shown.find("10.79.0.5"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("10.78.0.0"), std::string::npos) << shown;
    EXPECT_EQ(AddRoute(Route{*Prefix::Parse("10.90.0.0/16"), {}, LinkIndex("nonesuch")}), ENODEV);
  });
}

TEST(RouteRootTest, PointToPointAddressAndNeighbours) {
  NEED_NETNS(ns);
  ASSERT_EQ(ns.sh("ip link add d0 type veth peer name d1"), 0);
  ASSERT_EQ(ns.sh("ip link set d0 up"), 0);
  ASSERT_EQ(ns.sh("ip link set d1 up"), 0);
  ASSERT_EQ(ns.sh("ip addr add 10.77.0.1/24 dev d0"), 0);
  // A permanent entry needs no answer from the peer and does not age out before it is listed.
  ASSERT_EQ(ns.sh("ip neigh add 10.77.0.2 lladdr 00:11:22:33:44:55 dev d0 nud permanent"), 0);
  ns.run([&] {
    int d0 = LinkIndex("d0");
    // Local and peer address differ here; ip then prints the prefix length after the peer, not
    // after the local address.
    EXPECT_EQ(AddAddress(d0, *Prefix::Parse("172.19.0.2/30"), *Address::Parse("172.19.0.1")), 0);
    EXPECT_NE(ns.output("ip -4 addr show d0").find("inet 172.19.0.2 peer 172.19.0.1/30"), std::string::npos);
    std::vector<Neighbour> ns4;
    ASSERT_EQ(ListNeighbours(AF_INET, &ns4), 0);
    auto n = std::find_if(ns4.begin(), ns4.end(), [](const Neighbour& x) { return x.dst.String() == "10.77.0.2"; });
    ASSERT_NE(n, ns4.end());
    EXPECT_EQ(n->index, d0);
    EXPECT_EQ(n->lladdr, (std::vector<std::uint8_t>{0, 0x11, 0x22, 0x33, 0x44, 0x55}));
    std::vector<Link> links;
    ASSERT_EQ(ListLinks(&links), 0);
    auto l = std::find_if(links.begin(), links.end(), [](const Link& x) { return x.name == "d0"; });
    ASSERT_NE(l, links.end());
    EXPECT_TRUE(l->flags & IFF_UP);
    EXPECT_EQ(l->hwaddr.size(), 6u);
    EXPECT_EQ(l->kind, "veth");
  });
}

TEST(RouteRootTest, EventsOfRoutesAddressesAndLinks) {
  NEED_NETNS(ns);
  ASSERT_EQ(ns.sh("ip link add d0 type veth peer name d1"), 0);
  ASSERT_EQ(ns.sh("ip link set d0 up"), 0);
  ASSERT_EQ(ns.sh("ip link set d1 up"), 0);
  ASSERT_EQ(ns.sh("ip addr add 10.77.0.1/24 dev d0"), 0);
  ns.run([&] {
    // Subscribes, runs cmd, and reads until pred finds its event or 5 s pass
    // (Close is for good, so each case has a subscription of its own).
    auto after = [&](const std::string& cmd, auto pred) {
      // The subscription has to be open before cmd runs, or its event could pass unseen.
      std::unique_ptr<Events> ev;
      EXPECT_EQ(Events::Open(&ev), 0);
      if (!ev) return false;
      EXPECT_EQ(ns.sh(cmd), 0) << cmd;
      std::atomic<bool> done{false};
      std::thread stopper([&] {
        // 250 sleeps of 20 ms make up the 5 s; checking done between them lets a successful case
        // finish early.
        for (int i = 0; i < 250 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Ends a Read still blocked in the loop below, which then returns nonzero and leaves seen
        // false.
        ev->Close();
      });
      bool seen = false;
      std::vector<Event> got;
      while (!seen) {
        got.clear();
        if (ev->Read(&got) != 0) break;
        seen = std::any_of(got.begin(), got.end(), pred);
      }
      done = true;
      // The thread holds references to ev and done, so it must finish before they go out of scope.
      stopper.join();
      return seen;
    };
    EXPECT_TRUE(after("ip route add default via 10.77.0.254",
                      [](const Event& e) { return e.kind == Event::kRoute && !e.removed && e.route.dst.bits == 0; }));
    EXPECT_TRUE(after("ip route add 10.79.0.5 via 10.77.0.2", [](const Event& e) {
      return e.kind == Event::kRoute && e.route.dst.bits == 32 && !e.removed;
    }));
    // Relies on the default route added by the first case.
    EXPECT_TRUE(after("ip route del default", [](const Event& e) { return e.kind == Event::kRoute && e.removed; }));
    EXPECT_TRUE(after("ip addr add 10.88.0.1/24 dev d0",
                      [](const Event& e) { return e.kind == Event::kAddress && !e.removed; }));
    // Comes last, since taking d0 down also removes the routes through it.
    EXPECT_TRUE(after("ip link set d0 down", [](const Event& e) { return e.kind == Event::kLink; }));
  });
}

}  // namespace
}  // namespace tivane::platform::route
