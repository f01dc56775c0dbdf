/*
 * Checks the pure planning code: it reads the output of route, netstat and scutil, and builds the
 * route commands and scutil scripts without running them. An uplink found by the parsers supplies
 * the gateway and interface for serverRoute, whose removal command must in turn pass
 * isServerRouteRemoval. The tests therefore run the same interface names through all of these, so
 * that no name is accepted at one step and refused at the next. Scripts are compared as whole
 * texts, since the order of their commands decides what gets written.
 */
#include "helper/plan/plan.h"

#include <gtest/gtest.h>

#include "testutil/interface_names.h"

namespace tivane::helper {
namespace {

// Success becomes an empty string, so one column of a table can state either outcome.
std::string errorOf(const Result<Uplink>& r) { return r.ok() ? "" : r.err().code; }

TEST(PlanTest, DefaultRoute) {
  struct Case {
    std::string output;
    std::string error;
    Uplink uplink;
  } cases[] = {
      {"   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n",
       "",
       {"192.168.1.1", "en0"}},
      {"  interface: en7\n", "", {"", "en7"}},
      {"gateway: 10.0.0.1\ngateway: fe80::1\ninterface: bridge100\n",
       "",
       {"10.0.0.1", "bridge100"}},
      {"gateway: 10.0.0.1\ninterface: utun3\n", "OTHER_VPN", {}},
      {"gateway: 10.0.0.1\ninterface: ppp0\n", "OTHER_VPN", {}},
      {"route: writing to routing socket: not in table\n", "NO_INTERNET", {}},
      {"interface: abcdefghijklmnop\n", "NO_INTERNET", {}},
      {"interface: eth0:1\n", "NO_INTERNET", {}},
      {"gateway: 10.0.2.2\ninterface: enp0s3\n", "", {"10.0.2.2", "enp0s3"}},
  };
  for (const auto& c : cases) {
    auto r = parseDefaultRoute(c.output);
    EXPECT_EQ(errorOf(r), c.error) << c.output;
    if (c.error.empty()) {
      EXPECT_EQ(r.value(), c.uplink) << c.output;
    }
  }
  // Spaces around the name are trimmed and the first interface line wins.
  EXPECT_EQ(parseRouteInterface("gateway: 1.2.3.4\n interface: en1 \ninterface: en2\n"), "en1");
  EXPECT_EQ(parseRouteInterface("gateway: 1.2.3.4\n"), "");
}

TEST(PlanTest, NetstatDefaults) {
  const char* table =
      "Routing tables\n\nInternet:\nDestination        Gateway            Flags           Netif Expire\n"
      "default            192.168.1.1        UGScg             en0\n"
      "default            link#17            UCSIg           bridge0\n"
      "default            a4:83:e7:1:2:3     UGScg             en1\n"
      "default            10.8.0.1           UGScIg          utun2\n"
      "127                127.0.0.1          UCS               lo0\n";
  // Results keep the order of the table. The link#17 row stays with an empty gateway, but the row
  // with a hardware address as its gateway is left out, as are the tunnel's row and the one that
  // is no default.
  std::vector<Uplink> want = {{"192.168.1.1", "en0"}, {"", "bridge0"}};
  EXPECT_EQ(parseNetstatDefaults(table), want);
  // With a tunnel as the only default the list is just empty; parseDefaultRoute reports OTHER_VPN
  // for such a link.
  EXPECT_TRUE(parseNetstatDefaults("default 10.8.0.1 UGSc utun4\n").empty());
}

TEST(PlanTest, InterfaceNames) {
  for (std::string n : testing::kRealInterfaceNames) {
    EXPECT_TRUE(interfaceName(n)) << n;
    auto r = parseDefaultRoute("gateway: 192.168.1.1\ninterface: " + n + "\n");
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(r.value().interface, n);
    EXPECT_EQ(parseNetstatDefaults("default 192.168.1.1 UGScg " + n + "\n"),
              (std::vector<Uplink>{{"192.168.1.1", n}}));
    // The empty gateway makes serverRoute put the interface name into the command, so the name
    // itself is put to the test here.
    EXPECT_TRUE(isServerRouteRemoval(serverRoute("203.0.113.7", "", n).remove)) << n;
  }
  for (std::string n : testing::kNotInterfaceNames) {
    EXPECT_FALSE(interfaceName(n)) << n;
    // The command is written out by hand, so the bad name reaches the check directly and is the
    // one thing wrong with it.
    EXPECT_FALSE(isServerRouteRemoval(
        {"/sbin/route", "-n", "delete", "-host", "203.0.113.7", "-interface", n}))
        << n;
  }
  // 15 characters are the longest name; the 16 letters in DefaultRoute are refused.
  EXPECT_TRUE(interfaceName(std::string(15, 'a')));
  // Other VPNs' links stay "other VPN", however they are named.
  for (auto vpn : {"tun0", "tap1", "utun3", "ppp0"})
    EXPECT_EQ(errorOf(parseDefaultRoute(std::string("interface: ") + vpn + "\n")), "OTHER_VPN")
        << vpn;
}

TEST(PlanTest, ServerRouteAndItsRemovalShape) {
  // With a gateway the command names only the gateway, and en0 does not appear. Without one it
  // ends in -interface and the name. Removal repeats the words of the add apart from the verb.
  auto viaGateway = serverRoute("203.0.113.7", "192.168.1.1", "en0");
  EXPECT_EQ(viaGateway.add, (Args{"/sbin/route", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}));
  EXPECT_EQ(viaGateway.remove, (Args{"/sbin/route", "-n", "delete", "-host", "203.0.113.7", "192.168.1.1"}));
  auto direct = serverRoute("203.0.113.7", "", "en0");
  EXPECT_EQ(direct.remove, (Args{"/sbin/route", "-n", "delete", "-host", "203.0.113.7", "-interface", "en0"}));
  // Loopback, IPv6 and host names get no route. Both lists are then empty, and a caller has to
  // take that as nothing to run.
  for (auto* a : {"127.0.0.1", "::1", "2001:db8::1", "host.example"}) {
    auto none = serverRoute(a, "192.168.1.1", "en0");
    EXPECT_TRUE(none.add.empty() && none.remove.empty()) << a;
  }
  EXPECT_TRUE(isServerRouteRemoval(viaGateway.remove));
  EXPECT_TRUE(isServerRouteRemoval(direct.remove));
  // The check covers the whole command: program, verb, number of words, address and interface. -x
  // is refused as a name because route would read it as an option. The empty list that serverRoute
  // gives for an unsuitable address is no removal either.
  const Args refused[] = {
      viaGateway.add,
      direct.add,
      {"/sbin/route", "-n", "delete", "-net", "203.0.113.0", "192.168.1.1"},
      {"/sbin/route", "-n", "delete", "-host", "203.0.113.7", "192.168.1.1", "extra"},
      {"/sbin/route", "-n", "delete", "-host", "203.0.113.7", "router.local"},
      {"/sbin/route", "-n", "delete", "-host", "203.0.113.7", "-interface", "en 0"},
      {"/sbin/route", "-n", "delete", "-host", "203.0.113.7", "-interface", "-x"},
      {"/bin/sh", "-n", "delete", "-host", "203.0.113.7", "192.168.1.1"},
      {},
  };
  for (const auto& a : refused) EXPECT_FALSE(isServerRouteRemoval(a));
}

TEST(PlanTest, Scripts) {
  auto script = tunnelServiceScript("utun5");
  ASSERT_TRUE(std::holds_alternative<std::string>(script));
  EXPECT_EQ(std::get<std::string>(script),
            "d.init\nd.add Addresses * 172.19.0.2\nd.add DestAddresses * 172.19.0.1\n"
            "d.add SubnetMasks * 255.255.255.252\nd.add Router 172.19.0.1\nd.add InterfaceName utun5\n"
            "d.add OverridePrimary # 1\nset State:/Network/Service/5449564E-5650-4E00-8000-48454C504552/IPv4\n"
            "d.init\nd.add ServerAddresses * 172.19.0.1\nd.add InterfaceName utun5\n"
            "set State:/Network/Service/5449564E-5650-4E00-8000-48454C504552/DNS\n");
  // A newline in the name would end the scutil line and make the rest a command of its own.
  for (auto bad : {"utun", "utun12345", "en0", "utun1\nquit"})
    EXPECT_TRUE(std::holds_alternative<Error>(tunnelServiceScript(bad))) << bad;

  const std::string k = "State:/Network/Service/ABC-1/DNS";
  // The get before the set loads the existing entries, so only ServerAddresses changes and the
  // others are written back.
  EXPECT_EQ(std::get<std::string>(dnsSetScript("ABC-1", {"1.1.1.1", "2606:4700::1111"})),
            "d.init\nget " + k + "\nd.add ServerAddresses * 1.1.1.1 2606:4700::1111\nset " + k + "\n");
  // With false the whole key is removed. With true and no addresses, only ServerAddresses is taken
  // out and the other entries stay.
  EXPECT_EQ(std::get<std::string>(dnsRestoreScript("ABC-1", false, {})), "remove " + k + "\n");
  EXPECT_EQ(std::get<std::string>(dnsRestoreScript("ABC-1", true, {})),
            "d.init\nget " + k + "\nd.remove ServerAddresses\nset " + k + "\n");
  EXPECT_TRUE(std::holds_alternative<Error>(dnsSetScript("ABC-1", {})));
  // Addresses are placed in the script as they are, so each must be an address and nothing more.
  // The IPv6 one below is valid but not in its shortest form, and is refused as well.
  EXPECT_TRUE(std::holds_alternative<Error>(dnsSetScript("ABC-1", {"1.1.1.1 ; x"})));
  EXPECT_TRUE(std::holds_alternative<Error>(dnsSetScript("ABC-1", {"2606:4700:0::1111"})));
  // A slash in the service id would point the script at another key.
  EXPECT_TRUE(std::holds_alternative<Error>(dnsRestoreScript("a/b", false, {})));
}

TEST(PlanTest, ScutilReading) {
  EXPECT_FALSE(parseScutil("  No such key\n"));
  // PrimaryService occurs twice and the later value replaces the earlier one. Array items lose
  // their index and keep their order, and a plain value comes back as a list of one.
  auto r = parseScutil(
      "<dictionary> {\n  PrimaryInterface : en0\n  PrimaryService : 5449564E\n  ServerAddresses : <array> {\n"
      "    0 : 172.19.0.1\n    1 : 1.1.1.1\n  }\n  PrimaryService : ABC\n}\n");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["PrimaryService"], std::vector<std::string>{"ABC"});
  EXPECT_EQ((*r)["ServerAddresses"], (std::vector<std::string>{"172.19.0.1", "1.1.1.1"}));
  EXPECT_EQ((*r)["PrimaryInterface"], std::vector<std::string>{"en0"});
}

}  // namespace
}  // namespace tivane::helper
