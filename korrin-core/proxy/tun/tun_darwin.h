#pragma once

// The tunnel device over the kernel's TUN driver. Two modes:
// - adopted descriptor: the environment (korrin.tun.fd) names an open TUN
//   descriptor; the device works on a close-on-exec duplicate and configures
//   nothing;
// - own interface: the device opens the interface named utunN itself and
//   sets its MTU and its point-to-point IPv4 and link-local IPv6 addresses.
// Packets carry no prefix on this kernel (IFF_NO_PI).

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/result.h"
#include "common/fiber/fd_watch.h"
#include "common/fiber/wait_list.h"
#include "platform/route/route.h"
#include "platform/tun/device.h"
#include "proxy/tun/ip.h"
#include "proxy/tun/tun.h"

namespace korrin::proxy::tun {

struct DeviceOptions {
  std::string name;
  std::uint32_t mtu = 0;
  std::vector<std::string> gateway;
  // An own interface with TCP segmentation offload (large segments both
  // ways), and UDP segmentation where the kernel has it. On by default: bench/tcp_stack_iperf3.sh
  // measures it at two to four times the plain path. Off gives one packet per read and write. An
  // adopted descriptor follows what its creator opened.
  bool segment = true;
  // Routes that Start installs through an own interface, in order.
  std::vector<std::string> routes;
};

namespace route = tivane::platform::route;

// The configured route texts as prefixes: host bits cleared, a default
// route replaced by the protected routes of its family, duplicates dropped.
Result<std::vector<route::Prefix>> buildDarwinSystemRoutes(const std::vector<std::string>& texts);
// Eight prefixes that cover the family's space but the block of first byte 0.
std::vector<route::Prefix> darwinProtectedDefaultRoutes(bool ipv4);

enum class RouteChange { kAdd, kDelete };
// One route through the utun: IPv4 via the gateway prefix's address, IPv6
// on the interface itself. Returns the errno value, 0 on success.
int execDarwinRoute(RouteChange type, int index, const route::Prefix& prefix, const route::Address& gateway);

// The reader of a queue on a fiber waits through a registration with its
// worker's epoll made once for the queue's life, instead of a registration
// of the descriptor and of the device's wake-up eventfd for every wait.
class QueueWaiter final : public tivane::platform::tun::ReadWaiter {
 public:
  int WaitReadable(int fd) override;
  void Wake() override;
  void Forget(int fd) override;

 private:
  static bool Closing(const void* self);
  common::fiber::detail::FdWatch watch_;
  common::fiber::detail::WaitList wake_;
  std::atomic<bool> closing_{false};
};

class DarwinTun final : public Tun, public Segmenter {
 public:
  ~DarwinTun() override;

  error Close() override;
  Result<int> Index() override;
  Result<std::string> Name() override;
  Result<std::span<std::uint8_t>> ReadPacket(std::span<std::uint8_t> buf) override;
  // Attaches queues to a multi-queue interface (one the helper made and
  // handed to this account), up to wanted in all, in the calling thread's
  // namespace, before the stack starts: the handed ones first (HandQueues),
  // then its own; whatever cannot be attached leaves fewer, and why says
  // what stopped it. Each write then goes out on the
  // queue of the worker it runs on, so that the flow's packets come back to
  // that worker's reader.
  std::size_t AttachQueues(std::size_t wanted, error* why);
  std::size_t Queues() override { return n_queues_.load(std::memory_order_acquire); }
  Result<std::span<std::uint8_t>> ReadPacketFrom(std::size_t queue,
                                                 std::span<std::uint8_t> buf) override;
  // Own interface: installs the routes, then watches the routing table when
  // an outbound-interface updater exists. Nothing for an adopted descriptor.
  error Start() override;
  error WritePacket(std::span<const std::uint8_t> header,
                    std::span<const std::uint8_t> payload) override;

  Segmenter* segmenter() override { return dev_->offload() ? this : nullptr; }
  // Fills the runs with one packet; a partial checksum left by the kernel
  // is completed first, so the stack sees what a plain device would give.
  // A UDP train keeps its partial checksum: it covers no datagram the
  // stack hands on.
  Result<std::size_t> ReadParts(std::span<const std::span<std::uint8_t>> parts,
                                PartsRead* what) override;
  Result<std::size_t> ReadPartsFrom(std::size_t queue,
                                    std::span<const std::span<std::uint8_t>> parts,
                                    PartsRead* what) override;
  bool Segments() const override { return dev_->offload(); }
  bool SegmentsUDP() const override { return dev_->udp_offload(); }
  // header: IP and TCP header of the first segment; the kernel splits the
  // payload into segments of mss bytes and fills in their checksums.
  error WriteSegment(std::span<const std::uint8_t> header,
                     std::span<const std::span<const std::uint8_t>> payload,
                     std::uint16_t mss) override;
  // The kernel splits the train and fills in each datagram's checksum.
  error WriteUDPTrain(std::span<const std::uint8_t> header,
                      std::span<const std::span<const std::uint8_t>> payload,
                      std::uint16_t segment) override;

  bool owns_fd() const { return owns_fd_; }
  int fd() const { return dev_->fd(); }
  const std::vector<route::Prefix>& systemRoutes() const { return systemRoutes_; }

  error setSystemRoutes();
  error unsetSystemRoutes();

 private:
  friend Result<std::unique_ptr<DarwinTun>> NewTun(const DeviceOptions& options);
  friend Result<std::unique_ptr<DarwinTun>> AdoptTun(int fd);
  DarwinTun(std::unique_ptr<tivane::platform::tun::Device> dev, bool owns)
      : dev_(std::move(dev)), owns_fd_(owns) {
    watched(*dev_, 0);
  }
  // Gives queue i's device its waiter.
  void watched(tivane::platform::tun::Device& d, std::size_t i);
  void monitorRouteChanges();
  // The queue a write from the calling worker goes out on.
  tivane::platform::tun::Device& out();
  tivane::platform::tun::Device& queue(std::size_t i) { return i == 0 ? *dev_ : *queues_[i - 1]; }

  void closeRouteMonitor();

  static constexpr std::size_t kMaxQueues = 64;
  // Before the devices: a device's close still calls its waiter.
  std::array<std::unique_ptr<QueueWaiter>, kMaxQueues> waiters_;
  std::unique_ptr<tivane::platform::tun::Device> dev_;  // the first queue
  // Queues after the first; opened before any reader or writer runs.
  std::array<std::unique_ptr<tivane::platform::tun::Device>, kMaxQueues - 1> queues_;
  std::atomic<std::size_t> n_queues_{1};
  const bool owns_fd_;
  std::vector<std::string> routeTexts_;  // own interface only
  route::Address gateway_;               // own interface only
  // Start and Close run on the task that owns the device.
  std::vector<route::Prefix> systemRoutes_;
  std::unique_ptr<route::Events> routeMonitor_;
  std::once_flag routeMonitorOnce_;
  std::jthread monitor_;
};

// Checks the virtio header the kernel put before a packet against the
// packet itself (first: its first bytes; len: its length): a UDP train's
// segment size, or why the header cannot be trusted.
PartsRead checkOffload(const tivane::platform::tun::Offload& off,
                       std::span<const std::uint8_t> first, std::size_t len);

Result<std::unique_ptr<DarwinTun>> NewTun(const DeviceOptions& options);
// The adopted mode on a given descriptor (a duplicate is made).
Result<std::unique_ptr<DarwinTun>> AdoptTun(int fd);

// Queues of the adopted interface that the privileged side attached and
// handed over (descriptors that stay the caller's): AttachQueues takes these
// before it tries to attach any itself, which an unprivileged account cannot
// where /dev/net/tun is closed to it.
void HandQueues(std::vector<int> fds);

// The gateway prefix of an own interface and the local address after it.
struct Gateway {
  IP address;  // the far end of the point-to-point link
  int prefix = 0;
  IP local;
};
Result<Gateway> selectDarwinGateway(const std::vector<std::string>& list);

}  // namespace korrin::proxy::tun
