// The device layer over a descriptor that is not a TUN: a socket pair
// stands in for one whose other end can go away.
#include "platform/tun/device.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tivane::platform::tun {
namespace {

using namespace std::chrono_literals;

// A reader whose peer has gone (it reads 0 bytes for ever) gets an error
// instead of spinning, and a later Close does not wait on it for ever.
TEST(TunDevice, ReaderOfAHungUpDescriptorGetsAnError) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp), 0);
  std::unique_ptr<Device> dev;
  ASSERT_EQ(Device::Adopt(sp[0], &dev), 0);
  close(sp[0]);
  EXPECT_FALSE(dev->offload());
  const std::uint8_t packet[] = {0x45, 0, 0, 20};
  ASSERT_EQ(write(sp[1], packet, sizeof packet), static_cast<ssize_t>(sizeof packet));
  std::uint8_t b[64];
  EXPECT_EQ(dev->Read(b), static_cast<ssize_t>(sizeof packet));
  close(sp[1]);
  auto read = std::async(std::launch::async, [&] { return dev->Read(b); });
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << "the reader spins on the hung-up descriptor";
  EXPECT_EQ(read.get(), -EIO);
  dev->Close();
}

// Every call reports a failure the same way, as -errno, whether it returns
// 0 on success or a length: a caller's `rc < 0` test holds for all of them.
TEST(TunDevice, EveryFailureIsANegativeErrno) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp), 0);
  std::unique_ptr<Device> dev;
  ASSERT_EQ(Device::Adopt(sp[0], &dev), 0);
  std::uint8_t b[64] = {};
  iovec run{b, sizeof b};
  Offload off;
  const std::uint8_t v4[4] = {10, 0, 0, 1};
  const std::uint8_t v6[16] = {0xfe, 0x80};
  std::unique_ptr<Device> none;
  const std::string long_name(IFNAMSIZ, 'e');
  struct Case {
    const char* name;
    std::function<long()> call;
    long want;
  };
  const Case before_close[] = {
      {"Adopt of a closed descriptor", [&] { return Device::Adopt(-1, &none); }, -EBADF},
      {"Open of a name too long", [&] { return Device::Open(long_name, &none); }, -EINVAL},
      {"SetMTU of an empty name", [&] { return SetMTU("", 1400); }, -EINVAL},
      {"SetIPv4 with prefix 33", [&] { return SetIPv4("enp0s3", v4, v4, 33); }, -EINVAL},
      {"AddIPv6 on a missing interface", [&] { return AddIPv6("enp0s3-gone", v6, 64); }, -ENODEV},
      {"SetUp of a name too long", [&] { return tun::SetUp(long_name); }, -EINVAL},
      {"ReadOffload on a plain device", [&] { return dev->ReadOffload(std::span(&run, 1), &off); },
       -EINVAL},
      {"WriteOffload on a plain device", [&] { return dev->WriteOffload(off, std::span(&run, 1)); },
       -EINVAL},
  };
  for (const Case& c : before_close) EXPECT_EQ(c.call(), c.want) << c.name;

  dev->Close();
  const Case after_close[] = {
      {"Read", [&] { return dev->Read(b); }, -ECANCELED},
      {"Write", [&] { return dev->Write(b, {}); }, -ECANCELED},
  };
  for (const Case& c : after_close) EXPECT_EQ(c.call(), c.want) << c.name;
  close(sp[1]);
}

// The TUNSETOFFLOAD calls SetOffload makes, against kernels of three kinds.
struct OffloadKernel {
  static inline std::vector<unsigned> asked;
  static inline int refuse_udp = 0, refuse_all = 0;  // -errno, 0: accept
  static int Set(int, unsigned flags) {
    asked.push_back(flags);
    if (refuse_all) return refuse_all;
    return (flags & 0x60) ? refuse_udp : 0;
  }
};

TEST(TunDevice, UDPSegmentationWhereTheKernelHasIt) {
  constexpr unsigned kTCP = 0x01 | 0x02 | 0x04, kUDP = 0x20 | 0x40;  // CSUM, TSO4, TSO6; USO4, USO6
  struct Case {
    const char* name;
    int refuse_udp, refuse_all;
    int rc;
    bool udp;
    std::vector<unsigned> asked;
  };
  const Case cases[] = {
      {"6.2 and later", 0, 0, 0, true, {kTCP | kUDP}},
      {"before 6.2: TCP only", -EINVAL, 0, 0, false, {kTCP | kUDP, kTCP}},
      {"not a TUN at all", 0, -EBADF, -EBADF, false, {kTCP | kUDP}},
      {"refuses even TCP", 0, -EINVAL, -EINVAL, false, {kTCP | kUDP, kTCP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OffloadKernel::asked.clear();
    OffloadKernel::refuse_udp = c.refuse_udp;
    OffloadKernel::refuse_all = c.refuse_all;
    bool udp = !c.udp;
    EXPECT_EQ(SetOffload(3, &udp, OffloadKernel::Set), c.rc);
    EXPECT_EQ(udp, c.udp);
    EXPECT_EQ(OffloadKernel::asked, c.asked);
  }
}

}  // namespace
}  // namespace tivane::platform::tun
