#pragma once

// A TUN device of the Linux kernel (/dev/net/tun, IFF_TUN | IFF_NO_PI): whole
// IP packets, no link header and no packet-information prefix.
//
// Every failure comes back as -errno, beside 0 for success or beside a
// length or an index.
//
// One reader at a time may block in Read; any number of threads may Write.
// Close wakes the reader through an eventfd, waits until every call inside
// the device has left and only then closes the descriptor, so a number that
// may already belong to another open file is never read from or written to.

#include <sys/types.h>
#include <sys/uio.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/sync/sync.h"

namespace tivane::platform::tun {

// The virtio-net header that precedes every packet of an offloading device
// (IFF_VNET_HDR): large TCP segments and UDP datagram trains the kernel
// hands over unsplit, or that it splits itself on the way in, and checksums
// left partial.
struct Offload {
  static constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  // gso types; kUDP is VIRTIO_NET_HDR_GSO_UDP_L4: datagrams of gso_size
  // payload bytes each behind one IP and UDP header.
  static constexpr std::uint8_t kNone = 0, kTCPv4 = 1, kTCPv6 = 4, kUDP = 5;
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};

// How a reader of a Device waits for its descriptor in place of a poll of it
// and the wake-up eventfd: a scheduler of its own that keeps a lasting
// registration saves the two registrations such a poll costs each wait.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // After a read found nothing: 0 to read again (spurious returns allowed),
  // -ECANCELED once Wake has run, -ENOTSUP to let the device poll instead
  // (a caller the waiter cannot suspend), or another -errno.
  virtual int WaitReadable(int fd) = 0;
  // Close has begun: every wait in progress or to come returns -ECANCELED.
  virtual void Wake() = 0;
  // No call is inside the device and fd is about to close.
  virtual void Forget(int fd) = 0;
};

class Device {
 public:
  // Creates (or attaches to) the interface of that name in the calling
  // thread's network namespace. 0 or -errno. With offload the
  // device speaks the virtio-net header and accepts TCP segmentation,
  // partial checksums and, where the kernel offers it, UDP segmentation.
  // With queues the interface is multi-queue: the kernel spreads flows over
  // the descriptors attached to it (AttachQueue) and sends each flow to the
  // queue it was last written from. Its owner is then the caller's account
  // from the start, since anyone may attach to an interface without one.
  static int Open(const std::string& name, std::unique_ptr<Device>* out, bool offload = false,
                  bool queues = false);
  // Works on a close-on-exec, non-blocking duplicate of fd; fd stays the
  // caller's. 0 or -errno.
  static int Adopt(int fd, std::unique_ptr<Device>* out);
  // Another queue of this multi-queue interface, with the same framing: needs
  // the interface's owner account or CAP_NET_ADMIN, and the interface's
  // network namespace (-ENODEV in another, where the kernel would make a new
  // interface of that name instead). 0 or -errno.
  int AttachQueue(std::unique_ptr<Device>* out) const;

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Waits for one packet and copies it into buf: its length, or -errno;
  // -ECANCELED once Close has run. A packet longer than buf is cut.
  ssize_t Read(std::span<std::uint8_t> buf);
  // Sends head and tail as one packet in one system write: 0 or -errno
  // (-ECANCELED after Close).
  int Write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);
  // An offloading device only: one packet with its header, scattered over
  // the runs given (up to kMaxRuns); its length or -errno as for Read,
  // and 0 or -errno as for Write.
  static constexpr std::size_t kMaxRuns = 16;
  ssize_t ReadOffload(std::span<const iovec> runs, Offload* off);
  int WriteOffload(const Offload& off, std::span<const iovec> runs);
  // Set before any reader runs; the waiter must outlive the device's Close.
  void SetReadWaiter(ReadWaiter* w) { waiter_ = w; }
  bool offload() const { return offload_; }
  // Whether the kernel also hands over (and takes) UDP datagram trains.
  bool udp_offload() const { return udp_offload_; }
  // Whether the interface takes more queues (AttachQueue).
  bool multi_queue() const { return multi_queue_; }
  // Idempotent; returns once no call is inside the device.
  void Close();

  // The interface's name as the kernel reports it, empty on failure.
  std::string Name() const;
  // Its interface index, or -errno.
  int Index() const;
  // The descriptor (valid until Close).
  int fd() const { return fd_; }

 private:
  Device(int fd, int wake, bool offload, bool udp_offload, bool multi_queue);
  // Adds the wake-up eventfd to an open descriptor; closes fd on failure.
  static int Finish(int fd, bool offload, bool udp, bool multi_queue, std::unique_ptr<Device>* out);
  bool Enter();
  void Leave();
  ssize_t ReadV(iovec* iov, int n);
  int WriteV(iovec* iov, int n);

  int fd_;
  int wake_;  // eventfd written by Close
  const bool offload_;
  const bool udp_offload_;
  const bool multi_queue_;
  ReadWaiter* waiter_ = nullptr;
  sync::Mutex mu_;
  sync::CondVar idle_;
  int active_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Turns on the offloads of a TUN descriptor with the virtio header: partial
// checksums and TCP segmentation, and UDP segmentation too unless the kernel
// refuses it (before 6.2 it does, with EINVAL). set is the TUNSETOFFLOAD
// call (0 or -errno), replaceable in tests. 0 or -errno;
// *udp tells whether UDP segmentation is on.
int SetOffload(int fd, bool* udp, int (*set)(int fd, unsigned flags) = nullptr);

// Hands a multi-queue interface to an account: it may then attach queues
// (the engine, one per worker) without privilege. 0 or -errno.
int SetOwner(int fd, uid_t uid);

// An unprivileged engine cannot attach queues where /dev/net/tun is not
// open to everyone (mode 0600), so the privileged side attaches them and
// hands them over beside the first: on descriptors kFirstHandedQueue and up,
// one after another.
inline constexpr int kFirstHandedQueue = 5;
inline constexpr std::size_t kMaxQueues = 64;
// How many queues in all a reader per core wants on this machine: the cores
// the calling process may run on (its children inherit that), at most
// kMaxQueues.
std::size_t QueuesWanted();
// Opens up to `more` further queues of dev's multi-queue interface; stops
// at the first failure, whose -errno goes to *why (0 when none failed).
std::vector<std::unique_ptr<Device>> AttachQueues(const Device& dev, std::size_t more, int* why);
// Whether the kernel steers flows to the queue of fd (TUNSETQUEUE): a
// handed queue the engine does not read must be detached, or the flows sent
// there are lost; the privileged side's copy keeps it for the next engine.
// Attaching a queue that is attached is no error. 0 or -errno.
int SetQueueAttached(int fd, bool attached);
// The handed queues of the interface that fd is: the descriptors from first
// on, up to the first that is not a TUN file of that same interface, each
// made close-on-exec. They stay the caller's.
std::vector<int> HandedQueues(int fd, int first = kFirstHandedQueue);

// Interface settings made through the classic ioctls, in the calling thread's
// network namespace. Each returns 0 or -errno.
int SetMTU(const std::string& ifname, int mtu);
// Point-to-point IPv4: local address, peer address, prefix length.
int SetIPv4(const std::string& ifname, std::span<const std::uint8_t, 4> local,
            std::span<const std::uint8_t, 4> peer, int prefix);
int AddIPv6(const std::string& ifname, std::span<const std::uint8_t, 16> addr, int prefix);
int SetUp(const std::string& ifname);

}  // namespace tivane::platform::tun
