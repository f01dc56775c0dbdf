// The device layer over a descriptor that is not a TUN: a socket pair
// stands in for one whose other end can go away.
#include "platform/tun/device.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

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

}  // namespace
}  // namespace tivane::platform::tun
