// Large TCP segments and UDP trains written for the kernel to split: the
// kernel forwards them out of a veth without segmentation offload, so it
// cuts them into segments of the given size and completes their checksums
// from the pseudo-header sum the device left; the far namespace's TCP and
// UDP then check every one of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdio>
#include <sstream>

#include "kernel_peer.h"
#include "tun_fakes.h"

namespace korrin::proxy::tun {
namespace {

// Tcp or Udp counters of a namespace by name, from /proc/net/snmp.
std::map<std::string, long> Counters(const std::string& ns, const std::string& proto = "Tcp") {
  std::map<std::string, long> out;
  FILE* f = popen(("ip netns exec " + ns + " cat /proc/net/snmp").c_str(), "r");
  if (!f) return out;
  char buf[8192];
  std::string text(buf, fread(buf, 1, sizeof buf, f));
  pclose(f);
  std::istringstream in(text);
  std::string names, values, line;
  while (std::getline(in, line)) {
    if (line.rfind(proto + ":", 0) != 0) continue;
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

// A namespace beyond the TUN's: the TUN's namespace forwards to it over a
// veth without any offload, so the kernel splits what the device wrote and
// computes every checksum in software; the far namespace's stack checks them.
struct Far {
  explicit Far(const std::string& near) : ns(near + "-far") {
    const std::string a = "ip -n " + near + " ", b = "ip -n " + ns + " ";
    for (const std::string& s : {
             "ip netns add " + ns,
             a + "link add vf1 type veth peer name vf2 netns " + ns,
             a + "addr add 10.99.0.1/24 dev vf1",
             b + "addr add 10.99.0.2/24 dev vf2",
             a + "link set vf1 up",
             b + "link set vf2 up",
             b + "link set lo up",
             b + "route add default via 10.99.0.1",
             "ip netns exec " + near + " sysctl -qw net.ipv4.ip_forward=1",
             "ip netns exec " + near + " sysctl -qw net.ipv4.conf.all.rp_filter=0",
             "ip netns exec " + near + " ethtool -K vf1 tso off gso off tx off >/dev/null",
         }) {
      if (testing::Sh(s) != 0) {
        failed = s;
        return;
      }
    }
    // Let the far end know the way back before counting (ARP settles).
    if (testing::Sh("ip netns exec " + ns + " ping -q -c 1 -W 2 10.99.0.1 >/dev/null") != 0)
      failed = "ping";
  }
  ~Far() { testing::Sh("ip netns del " + ns + " 2>/dev/null"); }
  std::string ns, failed;
};

TEST(SegmentRootTest, KernelSplitsAWrittenSegment) {
  NEED_KERNEL_PEER(k, true);
  if (testing::Sh("command -v ethtool >/dev/null") != 0) GTEST_SKIP() << "ethtool is missing";
  Far f(k->ns());
  ASSERT_EQ(f.failed, "");
  const std::string& far = f.ns;

  const auto before = Counters(far);
  // IP and TCP header of the first segment; 10 segments of 1000 bytes.
  const IP src = testing::V4(198, 51, 100, 50), dst = testing::V4(10, 99, 0, 2);
  testing::Bytes h = testing::TCPSegmentBytes(src, 80, dst, 40000, 1000, 1, 0x18);
  testing::Bytes payload(10000, 0x77);
  std::span<const std::uint8_t> runs[] = {std::span(payload).first(4000), std::span(payload).subspan(4000)};
  ASSERT_EQ(k->device().WriteSegment(h, runs, 1000), nullptr);
  std::map<std::string, long> after;
  for (int i = 0; i < 100; ++i) {
    after = Counters(far);
    if (after["InSegs"] - before.at("InSegs") >= 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after["InSegs"] - before.at("InSegs"), 10);
  EXPECT_EQ(after["InCsumErrors"] - before.at("InCsumErrors"), 0);
  EXPECT_EQ(after["InErrs"] - before.at("InErrs"), 0);
  EXPECT_EQ(after["OutRsts"] - before.at("OutRsts"), 10) << "each segment was taken as valid and reset";
}

TEST(SegmentRootTest, KernelSplitsAWrittenUDPTrain) {
  NEED_KERNEL_PEER(k, true);
  if (!k->device().SegmentsUDP()) GTEST_SKIP() << "this kernel has no UDP segmentation on TUN";
  if (testing::Sh("command -v ethtool >/dev/null") != 0) GTEST_SKIP() << "ethtool is missing";
  Far f(k->ns());
  ASSERT_EQ(f.failed, "");
  const auto before = Counters(f.ns, "Udp");
  // 9 datagrams of 1000 bytes and one of 123, each its own pattern.
  std::vector<testing::Bytes> grams;
  for (int i = 0; i < 10; ++i)
    grams.emplace_back(i < 9 ? 1000 : 123, static_cast<std::uint8_t>('a' + i));
  std::vector<std::span<const std::uint8_t>> runs(grams.begin(), grams.end());
  testing::Bytes h(28);
  const IP src = testing::V4(198, 51, 100, 50), dst = testing::V4(10, 99, 0, 2);
  PutIPHeader(h, kProtoUDP, src, dst);
  Put16(h, 20, 5353);
  Put16(h, 22, 5000);
  std::vector<std::string> got = k->InNs([&] {
    std::vector<std::string> out;
    // The listener lives in the far namespace: enter it on this thread.
    int nsfd = open(("/run/netns/" + f.ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0;
    if (nsfd >= 0) close(nsfd);
    if (!entered) return out;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5000);
    const bool ready = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                       k->device().WriteUDPTrain(h, runs, 1000) == nullptr;
    for (int i = 0; ready && i < 10; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 3000) != 1) break;
      char b[2048];
      ssize_t n = recv(fd, b, sizeof b, 0);
      out.emplace_back(b, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    if (fd >= 0) close(fd);
    return out;
  });
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(got[i], std::string(grams[i].begin(), grams[i].end())) << "datagram " << i;
  const auto after = Counters(f.ns, "Udp");
  EXPECT_EQ(after.at("InCsumErrors") - before.at("InCsumErrors"), 0);
  EXPECT_EQ(after.at("InDatagrams") - before.at("InDatagrams"), 10);
}

}  // namespace
}  // namespace korrin::proxy::tun
