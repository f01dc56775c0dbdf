// The network path read from the kernel's tables in a namespace of the
// test's own, changed with ip(8); kinds from a crafted sysfs folder.

#include <net/if_arp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "TivaneKit/network_path.h"
#include "testutil/own_netns.h"
#include "testutil/test_dir.h"

namespace tivane::kit {
namespace {

using Kind = NetworkPath::Kind;

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(NetworkPathTest, ADefaultRouteThroughAnAddressedNonTunnelLink) {
  testing::OwnNetns ns("tivane-appkit-path-");
  if (!ns.ready()) GTEST_SKIP() << "needs root, ip and a network namespace";
  const NetworkPath none;
  EXPECT_EQ(NetworkPath::current(std::nullopt), none) << "loopback alone is no path";

  sh("ip link add up0 type veth peer name up0p && ip link set up0p up && ip link set up0 up && ip route add default dev up0 metric 100");
  EXPECT_EQ(NetworkPath::current(std::nullopt), none) << "a link without an address";
  sh("ip addr add 192.0.2.2/24 dev up0");
  const NetworkPath uplink{true, "up0", Kind::other};
  EXPECT_EQ(NetworkPath::current(std::nullopt), uplink);

  // The tunnel's own default route, preferred by the kernel, is never the path.
  sh("ip link add tvn0 type veth peer name tvn0p && ip link set tvn0p up && ip addr add 10.9.0.2/24 dev tvn0 && ip link set tvn0 up"
     " && ip route add default dev tvn0 metric 0");
  EXPECT_EQ(NetworkPath::current(std::nullopt), (NetworkPath{true, "tvn0", Kind::other}));
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")), uplink);

  sh("ip link set up0 down");
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")), none) << "the uplink is down";
  sh("ip link set up0 up && ip route add default dev up0 metric 100");
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")), uplink);

  // IPv6 with only a link-local address is no path; a global one is.
  sh("ip link add v6 type veth peer name v6p && ip link set v6p up && ip link set v6 up && ip -6 addr add fe80::2/64 dev v6 nodad"
     " && ip -6 route add default dev v6 && ip link set up0 down");
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")), none);
  sh("ip -6 addr add 2001:db8::2/64 dev v6 nodad");
  EXPECT_EQ(NetworkPath::current(std::string("tvn0")), (NetworkPath{true, "v6", Kind::other}));
}

TEST(NetworkPathTest, KindsFromSysfs) {
  const auto sysfs = testing::freshTestDir("path-sysfs-");
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    unsigned type;
    Kind kind;
  } cases[] = {
      {"wlan0", {"wireless", "device"}, ARPHRD_ETHER, Kind::wifi},
      {"wlp2s0", {"phy80211", "device"}, ARPHRD_ETHER, Kind::wifi},
      {"enp3s0", {"device"}, ARPHRD_ETHER, Kind::wired},
      {"veth1", {}, ARPHRD_ETHER, Kind::other},
      {"wwan0", {"device"}, ARPHRD_NONE, Kind::other},
      {"missing", {}, ARPHRD_ETHER, Kind::other},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) != "missing") std::filesystem::create_directories(sysfs / c.name);
    for (const char* e : c.entries) std::filesystem::create_directories(sysfs / c.name / e);
    EXPECT_EQ(NetworkPath::kindOf(c.name, c.type, sysfs.string()), c.kind) << c.name;
  }
  std::filesystem::remove_all(sysfs);
}

}  // namespace
}  // namespace tivane::kit
