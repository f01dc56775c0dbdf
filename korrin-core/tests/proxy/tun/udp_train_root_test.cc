// The kernel's UDP segmentation through the TUN device: an application that
// sends with UDP_SEGMENT hands the device one train per send, which the stack
// must split into the datagrams the application meant; their echoes leave
// the stack as trains again, which the kernel must split for the socket, so
// that they reach it intact, one by one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "kernel_peer.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace korrin::proxy::tun {
namespace {

namespace buf = common::buf;
namespace net = common::net;

// Echoes a flow's datagrams from where the application sent them, all in one
// write once `want` have come, so that they leave as trains.
class Echo final : public ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination) override {
    buf::MultiBuffer all;
    while (all.size() < want.load()) {
      auto r = conn->ReadMultiBuffer();
      if (r.mb.empty()) break;
      for (auto& b : r.mb) all.push_back(std::move(b));
    }
    (void)conn->WriteMultiBuffer(std::move(all));
    conn->Close();
  }
  std::atomic<std::size_t> want{0};
};

std::string Datagram(std::size_t i, std::size_t n) {
  std::string b(n, '\0');
  for (std::size_t j = 0; j < n; ++j) b[j] = static_cast<char>(i * 31 + j);
  return b;
}

TEST(UDPTrainRootTest, KernelTrainsArriveSplitAndIntact) {
  NEED_KERNEL_PEER(k, true);
  if (!k->device().SegmentsUDP()) GTEST_SKIP() << "this kernel has no UDP segmentation on TUN";
  StackOptions o;
  o.mtu = 1500;
  auto* echo = new Echo();
  k->StartStack(o, std::unique_ptr<ConnectionHandler>(echo));
  struct Case {
    const char* name;
    int family;
    const char* to;
    int segment, count, last;
  };
  const Case cases[] = {
      {"v4, a short last datagram", AF_INET, "198.51.100.10", 1400, 41, 300},
      {"v6, even", AF_INET6, "fd77::99", 1200, 20, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t trains = k->stack().udp_trains(), split = k->stack().udp_split();
    const std::uint64_t written = k->stack().udp_trains_written();
    echo->want = static_cast<std::size_t>(c.count);
    std::string train;
    for (int i = 0; i < c.count; ++i) train += Datagram(i, i + 1 == c.count ? c.last : c.segment);
    k->InNs([&] {
      int fd = socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_storage ss{};
      socklen_t len;
      if (c.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(9000);
        inet_pton(AF_INET, c.to, &a->sin_addr);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(9000);
        inet_pton(AF_INET6, c.to, &a->sin6_addr);
        len = sizeof *a;
      }
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
      int rcvbuf = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      ASSERT_EQ(setsockopt(fd, SOL_UDP, UDP_SEGMENT, &c.segment, sizeof c.segment), 0);
      ASSERT_EQ(send(fd, train.data(), train.size(), 0), static_cast<ssize_t>(train.size()));
      for (int i = 0; i < c.count; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 3000), 1) << "echo " << i << " of " << c.count;
        char b[2048];
        ssize_t n = recv(fd, b, sizeof b, 0);
        EXPECT_EQ(std::string(b, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                  Datagram(i, i + 1 == c.count ? c.last : c.segment))
            << "echo " << i;
      }
      close(fd);
    });
    EXPECT_EQ(k->stack().udp_trains() - trains, 1u) << "the kernel sent one train";
    EXPECT_EQ(k->stack().udp_split() - split, static_cast<std::uint64_t>(c.count));
    // Back as trains of at most 15, which the kernel split for the socket.
    EXPECT_EQ(k->stack().udp_trains_written() - written,
              static_cast<std::uint64_t>((c.count + 14) / 15));
  }
  EXPECT_EQ(k->stack().drops().offload.load(), 0u);
}

}  // namespace
}  // namespace korrin::proxy::tun
