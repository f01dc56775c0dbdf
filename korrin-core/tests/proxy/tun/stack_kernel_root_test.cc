// The kernel checks every checksum, fragment and ICMP quote the stack sends:
// it drops what is wrong silently, so each answer that arrives is evidence.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "kernel_peer.h"

namespace korrin::proxy::tun {
namespace {

namespace net = common::net;
namespace buf = common::buf;
using namespace std::chrono_literals;

constexpr std::uint16_t kConePort = 7000;

// In place of the dispatcher: flows to port 443 are refused (as the VLESS
// outbound does); every other datagram is echoed from where it was sent and,
// for flows to kConePort, once more from the next address and port (a second
// sender that the application never addressed).
class TestHandler final : public ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination d) override {
    flows_.fetch_add(1);
    if (d.Port.Value() == 443) {
      conn->RejectUDP();
      conn->Close();
      return;
    }
    for (;;) {
      auto r = conn->ReadMultiBuffer();
      if (r.mb.empty()) break;
      buf::MultiBuffer out;
      for (auto& b : r.mb) {
        if (d.Port.Value() == kConePort) {
          auto cone = buf::NewWithSize(b->Len() + 8);
          cone->WriteString("cone:");
          cone->Write(b->Bytes());
          auto ip = d.Address.IP();
          ip.back() += 1;
          cone->UDP = std::make_shared<const net::Destination>(
              net::Destination{net::IPAddress(ip), net::Port(kConePort + 1), net::UDP});
          out.push_back(std::move(b));
          out.push_back(std::move(cone));
        } else {
          out.push_back(std::move(b));
        }
      }
      if (conn->WriteMultiBuffer(std::move(out))) break;
    }
    conn->Close();
  }
  std::atomic<int> flows_{0};
};

// Reads until end of stream: holds nothing but what the table queues.
class DrainHandler final : public ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination) override {
    while (!conn->ReadMultiBuffer().mb.empty()) {
    }
    conn->Close();
  }
};

sockaddr_in V4Addr(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

std::string Text(const sockaddr_in& sa) {
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, b, sizeof b);
  return std::string(b) + ":" + std::to_string(ntohs(sa.sin_port));
}

// One datagram within 3 s, with its sender; empty text on time-out.
std::pair<std::string, std::string> Recv(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 3000) != 1) return {};
  char b[70000];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return {};
  return {Text(from), std::string(b, static_cast<std::size_t>(n))};
}

class StackKernelRootTest : public ::testing::TestWithParam<bool> {
 protected:
  static StackOptions Options(bool verify = false) {
    StackOptions o;
    o.mtu = 1500;
    o.refuse_ipv6 = true;
    o.verify = verify;
    return o;
  }
};

// Both device paths: plain, and segmentation offload in effect.
INSTANTIATE_TEST_SUITE_P(Device, StackKernelRootTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Segmenting" : "Plain"; });

TEST_P(StackKernelRootTest, LargePingsAreAnsweredBothFamilies) {
  NEED_KERNEL_PEER(k, GetParam());
  EXPECT_EQ(k->device().Segments(), GetParam());
  k->StartStack(Options(), std::make_unique<TestHandler>());
  // 3000 bytes: the kernel fragments the request, the stack reassembles it
  // and fragments the reply, which the kernel reassembles and checks.
  EXPECT_EQ(k->InNsSh("ping -q -c 3 -i 0.2 -W 2 -s 3000 198.51.100.1 >/dev/null"), 0);
  EXPECT_EQ(k->InNsSh("ping -q -c 3 -i 0.2 -W 2 198.51.100.77 >/dev/null"), 0);
  // ICMPv6 echo is answered even though IPv6 flows are refused.
  EXPECT_EQ(k->InNsSh("ping -6 -q -c 3 -i 0.2 -W 2 -s 3000 fd77::99 >/dev/null"), 0);
}

TEST_P(StackKernelRootTest, UDPEchoIsFullConeToTwoSockets) {
  NEED_KERNEL_PEER(k, GetParam());
  auto* h = new TestHandler();
  // Checking checksums on the offloading device shows that the partial
  // checksums the kernel leaves are completed on the way in.
  k->StartStack(Options(GetParam()), std::unique_ptr<ConnectionHandler>(h));
  k->InNs([&] {
    const sockaddr_in far = V4Addr("198.51.100.10", kConePort);
    int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // A small datagram and one of 4000 bytes, fragmented both ways.
    for (std::size_t size : {std::size_t{5}, std::size_t{4000}}) {
      for (int fd : {a, b}) {
        std::string body(size, fd == a ? 'a' : 'b');
        ASSERT_EQ(sendto(fd, body.data(), body.size(), 0, reinterpret_cast<const sockaddr*>(&far),
                         sizeof far),
                  static_cast<ssize_t>(body.size()));
      }
      for (int fd : {a, b}) {
        std::string body(size, fd == a ? 'a' : 'b');
        std::map<std::string, std::string> got;
        for (int i = 0; i < 2; ++i) got.insert(Recv(fd));
        EXPECT_EQ(got["198.51.100.10:7000"], body) << size;
        EXPECT_EQ(got["198.51.100.11:7001"], "cone:" + body) << size;
      }
    }
    close(a);
    close(b);
  });
  EXPECT_EQ(h->flows_.load(), 2) << "one flow per socket, the same flow for both sizes";
}

// The ICMP error the kernel reports on a socket, from its error queue.
struct QueuedError {
  int origin = -1, type = -1, code = -1;
  std::string offender;
};

QueuedError ReadErrorQueue(int fd, bool v6) {
  QueuedError q;
  char data[512], ctrl[512];
  iovec iov{data, sizeof data};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctrl;
  m.msg_controllen = sizeof ctrl;
  if (recvmsg(fd, &m, MSG_ERRQUEUE) < 0) return q;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    const bool ours = v6 ? (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)
                         : (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR);
    if (!ours) continue;
    auto* ee = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
    q.origin = ee->ee_origin;
    q.type = ee->ee_type;
    q.code = ee->ee_code;
    const sockaddr* off = SO_EE_OFFENDER(ee);
    char b[INET6_ADDRSTRLEN] = {};
    if (off->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(off)->sin_addr, b, sizeof b);
    if (off->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(off)->sin6_addr, b, sizeof b);
    q.offender = b;
  }
  return q;
}

// Sends until the socket has an error queued: a datagram may be lost on a
// loaded machine, while a wrong quote is never answered however often it is sent.
int SendUntilError(int fd, std::string_view d) {
  pollfd p{fd, POLLERR, 0};
  for (int i = 0; i < 5; ++i) {
    (void)!send(fd, d.data(), d.size(), 0);
    if (int r = poll(&p, 1, 2000); r != 0) return r;
  }
  return 0;
}

TEST_P(StackKernelRootTest, RefusedFlowsReachConnectedSockets) {
  NEED_KERNEL_PEER(k, GetParam());
  k->StartStack(Options(), std::make_unique<TestHandler>());
  k->InNs([&] {
    // UDP to 443, refused by the handler: the ICMP quote must match the
    // kernel's socket for it to see ECONNREFUSED.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_IP, IP_RECVERR, &on, sizeof on);
    sockaddr_in far = V4Addr("198.51.100.20", 443);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
    ASSERT_EQ(SendUntilError(s, "quic"), 1) << "no ICMP error arrived";
    QueuedError q = ReadErrorQueue(s, false);
    EXPECT_EQ(q.origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(q.type, 3);
    EXPECT_EQ(q.code, 3);
    EXPECT_EQ(q.offender, "198.51.100.20");
    close(s);

    // Without IP_RECVERR the pending error shows as ECONNREFUSED.
    s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
    ASSERT_EQ(send(s, "quic", 4, 0), 4);
    pollfd p2{s, POLLIN, 0};
    poll(&p2, 1, 3000);
    char b[16];
    EXPECT_EQ(recv(s, b, sizeof b, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(s);

    // IPv6 UDP is refused by the stack itself with ICMPv6 port unreachable.
    int s6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(s6, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
    sockaddr_in6 far6{};
    far6.sin6_family = AF_INET6;
    far6.sin6_port = htons(5000);
    inet_pton(AF_INET6, "fd77::99", &far6.sin6_addr);
    ASSERT_EQ(connect(s6, reinterpret_cast<sockaddr*>(&far6), sizeof far6), 0);
    ASSERT_EQ(SendUntilError(s6, "v6"), 1) << "no ICMPv6 error arrived; the stack dropped "
                                           << k->stack().drops().total() << " packets";
    q = ReadErrorQueue(s6, true);
    EXPECT_EQ(q.origin, SO_EE_ORIGIN_ICMP6);
    EXPECT_EQ(q.type, 1);
    EXPECT_EQ(q.code, 4);
    EXPECT_EQ(q.offender, "fd77::99");
    close(s6);

    // TCP has no endpoint yet: the connection is reset.
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in web = V4Addr("198.51.100.30", 80);
    EXPECT_EQ(connect(t, reinterpret_cast<sockaddr*>(&web), sizeof web), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(t);
  });
}

TEST_P(StackKernelRootTest, MalformedPacketsAreDroppedAndCounted) {
  if (GetParam()) GTEST_SKIP() << "the packet socket writes past the virtio header";
  NEED_KERNEL_PEER(k);
  if (k->InNsSh("/usr/bin/python3 -c 'import scapy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-scapy is missing";
  k->StartStack(Options(true), std::make_unique<TestHandler>());
  const std::string script = std::string(TIVANE_SOURCE_DIR) + "/korrin-core/tests/proxy/tun/malformed.py";
  const std::uint64_t before = k->stack().drops().total();
  ASSERT_EQ(k->InNsSh("/usr/bin/python3 " + script + " " + testing::KernelPeer::kIfName), 0);
  // The script's last packet is an intact ping; wait until it was answered.
  EXPECT_EQ(k->InNsSh("ping -q -c 2 -i 0.2 -W 2 -s 2000 198.51.100.1 >/dev/null"), 0);
  const auto& d = k->stack().drops();
  EXPECT_GE(d.malformed.load(), 3u);
  EXPECT_GE(d.checksum.load(), 3u);
  EXPECT_GE(d.fragment.load(), 2u);
  EXPECT_GE(d.total() - before, 10u);
  EXPECT_EQ(k->stack().udp()->size(), 0u) << "no malformed datagram made a flow";
  // A datagram with IP options is no fault: it is echoed.
  k->InNs([&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint8_t opts[4] = {1, 1, 1, 0};  // no-operation padding
    ASSERT_EQ(setsockopt(s, SOL_IP, IP_OPTIONS, opts, sizeof opts), 0);
    sockaddr_in far = V4Addr("198.51.100.40", 9);
    ASSERT_EQ(sendto(s, "opt", 3, 0, reinterpret_cast<sockaddr*>(&far), sizeof far), 3);
    EXPECT_EQ(Recv(s).second, "opt");
    close(s);
  });
}

std::size_t RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

std::uint64_t Seen(Stack& st) { return st.udp()->evicted() + st.udp()->size(); }

TEST_P(StackKernelRootTest, FloodOfFlowsStaysWithinTheBound) {
  if (GetParam()) GTEST_SKIP() << "the table does not depend on the device";
  NEED_KERNEL_PEER(k);
  k->StartStack(Options(), std::make_unique<DrainHandler>());
  const std::size_t rss_before = RSSKiB();
  std::atomic<bool> done{false};
  std::size_t peak = 0;
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, k->stack().udp()->size());
      std::this_thread::sleep_for(2ms);
    }
  });
  // Eight times the table: most flows are evicted, and a two-core sanitizer
  // run still ends well within its time-out.
  constexpr int kFlows = 8 * static_cast<int>(kMaxUDPFlows);
  k->InNs([&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 0; i < kFlows; ++i) {
      char ip[32];
      std::snprintf(ip, sizeof ip, "198.51.100.%d", 1 + i % 250);
      sockaddr_in far = V4Addr(ip, static_cast<std::uint16_t>(10000 + i / 250));
      while (sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&far), sizeof far) < 0 &&
             errno == ENOBUFS)
        std::this_thread::sleep_for(1ms);
      // Keeps the device queue from overflowing: the kernel drops beyond it.
      if (i % 256 == 255) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (Seen(k->stack()) + 2000 < static_cast<std::uint64_t>(i) &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
      }
    }
    close(s);
  });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (Seen(k->stack()) < kFlows && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  done = true;
  watch.join();
  auto* udp = k->stack().udp();
  const std::uint64_t seen = Seen(k->stack());
  std::printf("flows seen %llu, evicted %llu, peak table %zu, RSS %zu -> %zu KiB\n",
              static_cast<unsigned long long>(seen),
              static_cast<unsigned long long>(udp->evicted()), peak, rss_before, RSSKiB());
  EXPECT_LE(peak, kMaxUDPFlows);
  EXPECT_LE(udp->size(), kMaxUDPFlows);
  EXPECT_GE(seen, kFlows * 9 / 10) << "most datagrams reached the table";
}

}  // namespace
}  // namespace korrin::proxy::tun
