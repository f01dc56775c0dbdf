// The device layer against the kernel's TUN driver, in a namespace of the
// test's own (pid in the name), removed also when the test fails.
#include "platform/tun/device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tivane::platform::tun {
namespace {

using namespace std::chrono_literals;

int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class Netns {
 public:
  Netns() : name_("tvdev-" + std::to_string(getpid()) + "-" + std::to_string(++counter_)) {
    ok_ = Sh("ip netns add " + name_) == 0;
  }
  ~Netns() { Sh("ip netns del " + name_ + " 2>/dev/null"); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  template <class F>
  auto In(F fn) -> decltype(fn()) {
    return std::async(std::launch::async, [&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_TRUE(fd >= 0 && setns(fd, CLONE_NEWNET) == 0);
      if (fd >= 0) close(fd);
      return fn();
    }).get();
  }

 private:
  static inline int counter_ = 0;
  std::string name_;
  bool ok_;
};

#define NEED_TUN()                                                                  \
  if (geteuid() != 0) GTEST_SKIP() << "needs root";                                 \
  struct stat st_;                                                                  \
  if (stat("/dev/net/tun", &st_) != 0) GTEST_SKIP() << "/dev/net/tun is missing";

TEST(TunDeviceRoot, CloseWakesABlockedReaderAndWaitsForIt) {
  NEED_TUN();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  std::unique_ptr<Device> dev;
  ASSERT_EQ(ns.In([&] { return Device::Open("utun3", &dev); }), 0);
  EXPECT_EQ(dev->Name(), "utun3");
  std::atomic<bool> inside{false};
  std::atomic<ssize_t> result{0};
  std::thread reader([&] {
    std::uint8_t b[2048];
    inside = true;
    result = dev->Read(b);
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  const int fd = dev->fd();
  dev->Close();  // returns only after the reader left
  EXPECT_EQ(result.load(), -ECANCELED);
  reader.join();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed after the reader left";
  std::uint8_t b[16];
  EXPECT_EQ(dev->Read(b), -ECANCELED);
  EXPECT_EQ(dev->Write(b, {}), -ECANCELED);
  dev->Close();  // a second close does nothing
}

// A duplicate adopted from the descriptor of whoever made the interface, on
// both kinds of device: one opened with the virtio header must be read as
// such, or every packet would start ten bytes off.
TEST(TunDeviceRoot, AdoptedDuplicateCarriesPackets) {
  NEED_TUN();
  for (const bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "virtio header" : "plain");
    Netns ns;
    ASSERT_TRUE(ns.ok());
    std::unique_ptr<Device> own;
    ASSERT_EQ(ns.In([&] { return Device::Open("utun4", &own, offload); }), 0);
    ASSERT_EQ(Sh("ip -n " + ns.name() + " addr add 10.66.0.1/24 dev utun4"), 0);
    ASSERT_EQ(Sh("ip -n " + ns.name() + " link set utun4 up"), 0);
    std::unique_ptr<Device> dup;
    ASSERT_EQ(Device::Adopt(own->fd(), &dup), 0);
    EXPECT_NE(dup->fd(), own->fd());
    EXPECT_EQ(dup->offload(), offload);
    // This kernel (6.2 and later) segments UDP on TUN too; the adopter asks again.
    EXPECT_EQ(own->udp_offload(), offload);
    EXPECT_EQ(dup->udp_offload(), offload);
    EXPECT_TRUE(fcntl(dup->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(dup->fd(), F_GETFL) & O_NONBLOCK);
    // The kernel sends a datagram to a neighbour on the TUN link; the duplicate reads it.
    ASSERT_EQ(Sh("ip netns exec " + ns.name() +
                 " /usr/bin/python3 -c \"import socket; s=socket.socket(socket.AF_INET, "
                 "socket.SOCK_DGRAM); s.sendto(b'hello', ('10.66.0.2', 9))\""),
              0);
    std::uint8_t b[2048];
    ssize_t n;
    do {
      // Skip what else the kernel sends (none expected on IPv4).
      if (offload) {
        iovec run{b, sizeof b};
        Offload off;
        n = dup->ReadOffload(std::span(&run, 1), &off);
      } else {
        n = dup->Read(b);
      }
    } while (n > 0 && (b[0] >> 4) != 4);
    ASSERT_EQ(n, 20 + 8 + 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b) + 28, 5), "hello");
    dup->Close();
    // The adopted copy is gone; the original still works.
    EXPECT_NE(fcntl(own->fd(), F_GETFD), -1);
    if (offload) {
      iovec run{b, static_cast<std::size_t>(n)};
      EXPECT_EQ(own->WriteOffload(Offload{}, std::span(&run, 1)), 0);
    } else {
      EXPECT_EQ(own->Write(std::span<const std::uint8_t>(b, static_cast<std::size_t>(n)), {}), 0);
    }
  }
}

// The engine reads a multi-queue interface on every worker and relies on the
// kernel to bring each flow in on the queue its last packet out was written
// to. Each queue writes a datagram from a port of its own to a kernel socket,
// which answers; every answer comes back on the queue that wrote its question.
TEST(TunDeviceRoot, QueuesGetBackTheFlowsWrittenOnThem) {
  NEED_TUN();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  std::unique_ptr<Device> single;
  ASSERT_EQ(ns.In([&] { return Device::Open("utun6", &single); }), 0);
  std::unique_ptr<Device> extra;
  EXPECT_FALSE(single->multi_queue());
  EXPECT_EQ(single->AttachQueue(&extra), -EINVAL) << "a single-queue interface takes no other";
  single->Close();

  constexpr int kQueues = 4;
  std::unique_ptr<Device> q[kQueues];
  ASSERT_EQ(ns.In([&] { return Device::Open("utun6", &q[0], true, true); }), 0);
  ASSERT_EQ(Sh("ip -n " + ns.name() + " addr add 10.67.0.1/24 dev utun6"), 0);
  ASSERT_EQ(Sh("ip -n " + ns.name() + " link set utun6 up"), 0);
  // The adopted descriptor is the engine's view: it finds the interface
  // multi-queue and attaches the others to it, with the same framing.
  std::unique_ptr<Device> adopted;
  ASSERT_EQ(Device::Adopt(q[0]->fd(), &adopted), 0);
  EXPECT_TRUE(adopted->multi_queue());
  // Outside the interface's namespace TUNSETIFF would make a new interface.
  EXPECT_EQ(adopted->AttachQueue(&q[1]), -ENODEV);
  EXPECT_EQ(Sh("ip link show utun6 >/dev/null 2>&1"), 1) << "no interface made outside";
  for (int i = 1; i < kQueues; ++i) {
    ASSERT_EQ(ns.In([&] { return adopted->AttachQueue(&q[i]); }), 0) << i;
    EXPECT_EQ(q[i]->Name(), "utun6");
    EXPECT_TRUE(q[i]->offload() && q[i]->multi_queue());
  }
  adopted->Close();
  const int sock = ns.In([] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7000);
    inet_pton(AF_INET, "10.67.0.1", &sa.sin_addr);
    return s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? s : -1;
  });
  ASSERT_GE(sock, 0);

  auto question = [](int queue, int flow) {
    std::vector<std::uint8_t> p(28 + 4);
    const std::uint8_t ip[20] = {0x45, 0, 0, 32, 0, 0, 0x40, 0, 64, 17, 0, 0,
                                 10, 67, 0, static_cast<std::uint8_t>(10 + queue), 10, 67, 0, 1};
    std::memcpy(p.data(), ip, 20);
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += p[i] << 8 | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = static_cast<std::uint8_t>(~sum >> 8);
    p[11] = static_cast<std::uint8_t>(~sum);
    const std::uint16_t port = static_cast<std::uint16_t>(40000 + queue * 16 + flow);
    const std::uint8_t udp[8] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                                 7000 >> 8, 7000 & 0xff, 0, 12, 0, 0};  // no checksum
    std::memcpy(p.data() + 20, udp, 8);
    std::memcpy(p.data() + 28, "ping", 4);
    return p;
  };
  constexpr int kFlows = 4;
  for (int i = 0; i < kQueues; ++i)
    for (int f = 0; f < kFlows; ++f) {
      auto p = question(i, f);
      iovec run{p.data(), p.size()};
      ASSERT_EQ(q[i]->WriteOffload(Offload{}, std::span(&run, 1)), 0);
    }
  for (int n = 0; n < kQueues * kFlows; ++n) {
    std::uint8_t b[64];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    pollfd p{sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "question " << n << " never reached the socket";
    const ssize_t got = recvfrom(sock, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_EQ(got, 4);
    ASSERT_EQ(sendto(sock, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fl), 4);
  }
  // Each queue holds exactly the answers to its own questions.
  for (int i = 0; i < kQueues; ++i) {
    int answers = 0;
    for (;;) {
      pollfd p{q[i]->fd(), POLLIN, 0};
      if (poll(&p, 1, answers < kFlows ? 5000 : 100) != 1) break;
      std::uint8_t b[2048];
      iovec run{b, sizeof b};
      Offload off;
      const ssize_t n = q[i]->ReadOffload(std::span(&run, 1), &off);
      ASSERT_GT(n, 0);
      if ((b[0] >> 4) != 4 || b[9] != 17) continue;  // the kernel's own IPv6 chatter
      const int port = b[22] << 8 | b[23];
      EXPECT_EQ((port - 40000) / 16, i) << "the answer to port " << port << " came in on queue " << i;
      ++answers;
    }
    EXPECT_EQ(answers, kFlows) << "queue " << i;
  }
  close(sock);
}

// The engine's side of the hand-over: queues the privileged side attached,
// on descriptors one after another, up to the first that is not one.
TEST(TunDeviceRoot, HandedQueuesRunUpToTheFirstThatIsNotOne) {
  NEED_TUN();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  std::unique_ptr<Device> first, other;
  ASSERT_EQ(ns.In([&] { return Device::Open("utun7", &first, true, true); }), 0);
  ASSERT_EQ(ns.In([&] { return Device::Open("utun8", &other, true, true); }), 0);
  int why = -1;
  auto queues = ns.In([&] { return AttachQueues(*first, 2, &why); });
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(why, 0);
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // Far above what the test program holds, so that nothing of its own is in the way.
  constexpr int kAt = 900;
  struct Case {
    const char* name;
    int after;  // what follows the two queues
    std::vector<int> want;
  } cases[] = {
      {"a pipe ends the run", pipeFds[0], {kAt, kAt + 1}},
      {"another interface's queue ends the run", other->fd(), {kAt, kAt + 1}},
      {"nothing open ends the run", -1, {kAt, kAt + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(dup2(queues[0]->fd(), kAt), kAt);
    ASSERT_EQ(dup2(queues[1]->fd(), kAt + 1), kAt + 1);
    if (c.after >= 0) {
      ASSERT_EQ(dup2(c.after, kAt + 2), kAt + 2);
    }
    EXPECT_EQ(HandedQueues(first->fd(), kAt), c.want);
    EXPECT_EQ(fcntl(kAt, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "made close-on-exec";
    for (int fd = kAt; fd <= kAt + 2; ++fd) close(fd);
  }
  // A queue the engine leaves unread is detached, so that the kernel sends it
  // nothing; the next engine attaches it again. Neither is an error twice.
  // The kernel refuses the same change twice: that tells the state.
  auto again = [&](short flag) {
    ifreq ifr{};
    ifr.ifr_flags = flag;
    return ioctl(queues[1]->fd(), TUNSETQUEUE, &ifr) == 0 ? 0 : errno;
  };
  ASSERT_EQ(SetQueueAttached(queues[1]->fd(), false), 0);
  EXPECT_EQ(again(IFF_DETACH_QUEUE), EINVAL) << "detached";
  EXPECT_EQ(SetQueueAttached(queues[1]->fd(), false), 0);
  EXPECT_EQ(queues[1]->Name(), "utun7") << "still found as the interface's";
  ASSERT_EQ(SetQueueAttached(queues[1]->fd(), true), 0);
  EXPECT_EQ(again(IFF_ATTACH_QUEUE), EINVAL) << "attached";
  EXPECT_EQ(SetQueueAttached(queues[1]->fd(), true), 0);
  // A single-queue interface takes none, and a run starting elsewhere is empty.
  std::unique_ptr<Device> single;
  ASSERT_EQ(ns.In([&] { return Device::Open("utun9", &single); }), 0);
  EXPECT_TRUE(HandedQueues(single->fd(), kAt).empty());
  EXPECT_TRUE(HandedQueues(first->fd(), kAt).empty());
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(TunDeviceRoot, InterfaceSettings) {
  NEED_TUN();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  std::unique_ptr<Device> dev;
  const std::uint8_t local[4] = {169, 254, 10, 2}, peer[4] = {169, 254, 10, 1};
  std::uint8_t ll[16] = {0xfe, 0x80};
  ll[12] = 169, ll[13] = 254, ll[14] = 10, ll[15] = 2;
  ASSERT_EQ(ns.In([&] {
              int e = Device::Open("utun5", &dev);
              if (!e) e = SetMTU("utun5", 1400);
              if (!e) e = SetIPv4("utun5", local, peer, 30);
              if (!e) e = tun::SetUp("utun5");
              if (!e) e = AddIPv6("utun5", ll, 64);
              return e;
            }),
            0);
  FILE* f = popen(("ip -n " + ns.name() + " addr show dev utun5").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  std::string out(buf, fread(buf, 1, sizeof buf, f));
  pclose(f);
  EXPECT_NE(out.find("mtu 1400"), std::string::npos) << out;
  EXPECT_NE(out.find("inet 169.254.10.2 peer 169.254.10.1/30"), std::string::npos) << out;
  EXPECT_NE(out.find("inet6 fe80::a9fe:a02/64"), std::string::npos) << out;
  EXPECT_NE(out.find(",UP"), std::string::npos) << out;
  EXPECT_EQ(SetMTU("", 1400), -EINVAL);
  EXPECT_EQ(SetMTU("a-name-longer-than-ifnamsiz", 1400), -EINVAL);
}

}  // namespace
}  // namespace tivane::platform::tun
