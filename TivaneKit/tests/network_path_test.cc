// The network path read from the kernel's tables in a namespace of the
// test's own, changed with ip(8); interface types from a crafted sysfs
// folder; the kind the telemetry records from a path.

#include <net/if_arp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "TivaneKit/network_path.h"
#include "TivaneKit/reliability.h"
#include "testutil/own_netns.h"
#include "testutil/test_dir.h"

namespace tivane::kit {
namespace {

using Type = NetworkPath::InterfaceType;

// ASSERT needs a function returning void, and it leaves only this helper: the calling test goes on
// to its next line with the failure recorded.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// One namespace is changed step by step, so each expectation depends on the commands before it.
// The argument of current() names the tunnel's interface to leave out, or nothing.
TEST(NetworkPathTest, ADefaultRouteThroughAnAddressedNonTunnelLink) {
  testing::OwnNetns ns("tivane-appkit-path-");
  if (!ns.ready()) GTEST_SKIP() << "needs root, ip and a network namespace";
  const NetworkPath none;
  EXPECT_EQ(NetworkPath::current(std::nullopt), none) << "loopback alone is no path";

  // A veth link has a carrier only while its peer is up too, hence the two "up" commands.
  sh("ip link add up0 type veth peer name up0p && ip link set up0p up && ip link set up0 up && ip route add default dev up0 metric 100");
  EXPECT_EQ(NetworkPath::current(std::nullopt), none) << "a link without an address";
  sh("ip addr add 192.0.2.2/24 dev up0");
  // The fields are satisfied, interface name, types of the usable links, and IPv6 support. A veth
  // has no device behind it, so its type is other.
  const NetworkPath uplink{true, "up0", {Type::other}, false};
  EXPECT_EQ(NetworkPath::current(std::nullopt), uplink);

  // The tunnel's own default route, preferred by the kernel, is never the path.
  sh("ip link add tvn0 type veth peer name tvn0p && ip link set tvn0p up && ip addr add 10.9.0.2/24 dev tvn0 && ip link set tvn0 up"
     " && ip route add default dev tvn0 metric 0");
  // No tunnel is named here, so tvn0 counts like any link and its metric 0 beats the 100 of up0.
  EXPECT_EQ(NetworkPath::current(std::nullopt),
            (NetworkPath{true, "tvn0", {Type::other, Type::other}, false}))
      << "both links, the preferred first";
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")), uplink);

  sh("ip link set up0 down");
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")), none) << "the uplink is down";
  // The kernel drops a link's IPv4 routes when it goes down but keeps the address, so only the
  // default route has to be added again.
  sh("ip link set up0 up && ip route add default dev up0 metric 100");
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")), uplink);

  // IPv6 with only a link-local address is no path; a global one is.
  sh("ip link add v6 type veth peer name v6p && ip link set v6p up && ip link set v6 up && ip -6 addr add fe80::2/64 dev v6 nodad"
     " && ip -6 route add default dev v6 && ip link set up0 down");
  // up0 went down in the same command, which leaves v6 as the only candidate besides the tunnel.
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")), none);
  // nodad skips duplicate address detection; otherwise the address would stay tentative for a
  // moment and the next read could miss it.
  sh("ip -6 addr add 2001:db8::2/64 dev v6 nodad");
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")),
            (NetworkPath{true, "v6", {Type::other}, true}));
  // With IPv4 back the path is IPv4's link and still supports IPv6.
  sh("ip link set up0 up && ip route add default dev up0 metric 100");
  // The types list up0 first and then v6, which is what still gives IPv6 support.
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")),
            (NetworkPath{true, "up0", {Type::other, Type::other}, true}));
}

TEST(NetworkPathTest, InterfaceTypesFromSysfs) {
  const auto sysfs = testing::freshTestDir("path-sysfs-");
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    const char* uevent;  // written when not empty
    // The hardware type is handed to typeOf, not read from the folder. It alone makes "lo"
    // loopback, and it separates enp3s0 (Ethernet with a device, wired) from rmnet0 (no link
    // layer, other). DEVTYPE=wwan outweighs it: usb0 is Ethernet by type and still cellular.
    unsigned type;
    Type expected;
  } cases[] = {
      {"wlan0", {"wireless", "device"}, "DEVTYPE=wlan", ARPHRD_ETHER, Type::wifi},
      {"wlp2s0", {"phy80211", "device"}, "", ARPHRD_ETHER, Type::wifi},
      {"enp3s0", {"device"}, "INTERFACE=enp3s0\nIFINDEX=2", ARPHRD_ETHER, Type::wiredEthernet},
      {"wwan0", {"device"}, "DEVTYPE=wwan\nINTERFACE=wwan0", ARPHRD_NONE, Type::cellular},
      {"usb0", {"device"}, "DEVTYPE=wwan", ARPHRD_ETHER, Type::cellular},
      {"rmnet0", {"device"}, "", ARPHRD_NONE, Type::other},
      {"lo", {}, "", ARPHRD_LOOPBACK, Type::loopback},
      {"veth1", {}, "", ARPHRD_ETHER, Type::other},
      {"missing", {}, "", ARPHRD_ETHER, Type::other},
  };
  for (const auto& c : cases) {
    const auto dir = sysfs / c.name;
    // "missing" gets no folder at all, so typeOf must cope with a path that does not exist.
    if (std::string(c.name) != "missing") std::filesystem::create_directories(dir);
    for (const char* e : c.entries) std::filesystem::create_directories(dir / e);
    if (*c.uevent) std::ofstream(dir / "uevent") << c.uevent << "\n";
    EXPECT_EQ(NetworkPath::typeOf(c.name, c.type, sysfs.string()), c.expected) << c.name;
  }
  std::filesystem::remove_all(sysfs);
}

// Loopback and other are skipped while looking for a known type, so {loopback, cellular, Wi-Fi}
// gives cellular. The satisfied flag is decided first: without it the kind is none whatever is
// listed, and with it an empty list is other.
TEST(NetworkPathTest, TheKindOfAPathIsItsFirstKnownInterfaceType) {
  struct Case {
    const char* name;
    NetworkPath path;
    NetworkKind kind;
  } cases[] = {
      {"unsatisfied, though interfaces are listed",
       {false, "", {Type::wifi}, false},
       NetworkKind::none},
      {"unsatisfied, nothing listed", {}, NetworkKind::none},
      {"loopback only", {true, "lo", {Type::loopback}, false}, NetworkKind::other},
      {"other only", {true, "veth0", {Type::other}, true}, NetworkKind::other},
      {"satisfied with no types", {true, "x", {}, false}, NetworkKind::other},
      {"wired first, Wi-Fi also up",
       {true, "enp3s0", {Type::wiredEthernet, Type::wifi}, false},
       NetworkKind::ethernet},
      {"Wi-Fi behind a virtual link",
       {true, "veth0", {Type::other, Type::wifi}, false},
       NetworkKind::wifi},
      {"cellular",
       {true, "wwan0", {Type::loopback, Type::cellular, Type::wifi}, false},
       NetworkKind::cellular},
  };
  for (const auto& c : cases) EXPECT_EQ(networkKind(c.path), c.kind) << c.name;
}

}  // namespace
}  // namespace tivane::kit
