// Large TCP segments written for the kernel to split: the kernel forwards
// the segment out of a veth without segmentation offload, so it cuts it into
// segments of the given size and completes their checksums from the
// pseudo-header sum the device left; the far namespace's TCP then checks
// every one of them (and resets each, having no socket).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "kernel_peer.h"
#include "tun_fakes.h"

namespace korrin::proxy::tun {
namespace {

// Tcp counters of a namespace by name, from /proc/net/snmp.
std::map<std::string, long> TcpCounters(const std::string& ns) {
  std::map<std::string, long> out;
  FILE* f = popen(("ip netns exec " + ns + " cat /proc/net/snmp").c_str(), "r");
  if (!f) return out;
  char buf[8192];
  std::string text(buf, fread(buf, 1, sizeof buf, f));
  pclose(f);
  std::istringstream in(text);
  std::string names, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Tcp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
    }
  }
  std::istringstream n(names), v(values);
  std::string key, val;
  while (n >> key && v >> val) out[key] = std::atol(val.c_str());
  return out;
}

TEST(SegmentRootTest, KernelSplitsAWrittenSegment) {
  NEED_KERNEL_PEER(k, true);
  if (testing::Sh("command -v ethtool >/dev/null") != 0) GTEST_SKIP() << "ethtool is missing";
  const std::string far = k->ns() + "-far";
  struct Cleanup {
    std::string ns;
    ~Cleanup() { testing::Sh("ip netns del " + ns + " 2>/dev/null"); }
  } cleanup{far};
  const std::string a = "ip -n " + k->ns() + " ", b = "ip -n " + far + " ";
  for (const std::string& s : {
           "ip netns add " + far,
           a + "link add vf1 type veth peer name vf2 netns " + far,
           a + "addr add 10.99.0.1/24 dev vf1",
           b + "addr add 10.99.0.2/24 dev vf2",
           a + "link set vf1 up",
           b + "link set vf2 up",
           b + "link set lo up",
           b + "route add default via 10.99.0.1",
           "ip netns exec " + k->ns() + " sysctl -qw net.ipv4.ip_forward=1",
           "ip netns exec " + k->ns() + " sysctl -qw net.ipv4.conf.all.rp_filter=0",
           "ip netns exec " + k->ns() + " ethtool -K vf1 tso off gso off tx off >/dev/null",
       })
    ASSERT_EQ(testing::Sh(s), 0) << s;
  // Let the far end know the way back before counting (ARP settles).
  ASSERT_EQ(testing::Sh("ip netns exec " + far + " ping -q -c 1 -W 2 10.99.0.1 >/dev/null"), 0);

  const auto before = TcpCounters(far);
  // IP and TCP header of the first segment; 10 segments of 1000 bytes.
  const IP src = testing::V4(198, 51, 100, 50), dst = testing::V4(10, 99, 0, 2);
  testing::Bytes h = testing::TCPSegmentBytes(src, 80, dst, 40000, 1000, 1, 0x18);
  testing::Bytes payload(10000, 0x77);
  std::span<const std::uint8_t> runs[] = {std::span(payload).first(4000), std::span(payload).subspan(4000)};
  ASSERT_EQ(k->device().WriteSegment(h, runs, 1000), nullptr);
  std::map<std::string, long> after;
  for (int i = 0; i < 100; ++i) {
    after = TcpCounters(far);
    if (after["InSegs"] - before.at("InSegs") >= 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after["InSegs"] - before.at("InSegs"), 10);
  EXPECT_EQ(after["InCsumErrors"] - before.at("InCsumErrors"), 0);
  EXPECT_EQ(after["InErrs"] - before.at("InErrs"), 0);
  EXPECT_EQ(after["OutRsts"] - before.at("OutRsts"), 10) << "each segment was taken as valid and reset";
}

}  // namespace
}  // namespace korrin::proxy::tun
