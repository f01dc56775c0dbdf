/*
 * Opens, adopts and configures Linux TUN interfaces and moves packets through them. Open,
 * AttachQueue and Adopt each prepare a descriptor and hand it to Finish, which adds an eventfd for
 * wake-ups and builds the Device. The read and write calls all pass through ReadV and WriteV,
 * which put the virtio header in front when offload is on. These two register with Enter and
 * Leave, so that Close can wake readers, wait until no call is inside, and only then release the
 * descriptors. Functions returning int or ssize_t report failure as a negative errno value.
 */
#include "platform/tun/device.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/sync/sync.h"

// Debian 12's kernel headers predate UDP segmentation on TUN (Linux 6.2).
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif
#ifndef VIRTIO_NET_HDR_GSO_UDP_L4
#define VIRTIO_NET_HDR_GSO_UDP_L4 5
#endif

namespace tivane::platform::tun {

// PackVnet copies gso_type into the header unchanged, so our constant has to equal the kernel's.
static_assert(Offload::kUDP == VIRTIO_NET_HDR_GSO_UDP_L4);

namespace {

int MakeWake(int* out) {
  // Nothing here reads this eventfd. Once Close has written to it, it stays readable and so wakes
  // all the readers polling it, not just one.
  int w = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w < 0) return -errno;
  *out = w;
  return 0;
}

bool FillName(ifreq& ifr, const std::string& name) {
  std::memset(&ifr, 0, sizeof ifr);
  // A name of IFNAMSIZ (16) characters is refused, as it would leave no room for the terminating
  // zero; 15 is the longest. The memset above supplies that zero.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return true;
}

// Runs one interface ioctl on a fresh socket of the family.
int IfIoctl(int family, unsigned long req, void* arg) {
  int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -errno;
  // errno is turned into the result before close can change it.
  int rc = ioctl(s, req, arg) < 0 ? -errno : 0;
  close(s);
  return rc;
}

sockaddr_in V4(std::span<const std::uint8_t, 4> a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, a.data(), 4);
  return sa;
}

}  // namespace

Device::Device(int fd, int wake, bool offload, bool udp_offload, bool multi_queue)
    : fd_(fd), wake_(wake), offload_(offload), udp_offload_(udp_offload), multi_queue_(multi_queue) {}

// `set` stands in for the ioctl when given, and must likewise return 0 or a negative errno value.
// *udp tells whether UDP segmentation was accepted along with TCP's.
int SetOffload(int fd, bool* udp, int (*set)(int, unsigned)) {
  if (!set)
    set = [](int f, unsigned flags) { return ioctl(f, TUNSETOFFLOAD, flags) < 0 ? -errno : 0; };
  constexpr unsigned kTCP = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  *udp = false;
  int e = set(fd, kTCP | TUN_F_USO4 | TUN_F_USO6);
  if (e == 0) {
    *udp = true;
    return 0;
  }
  // A kernel without UDP segmentation refuses the unknown flags as a whole.
  return e == -EINVAL ? set(fd, kTCP) : e;
}

namespace {
// struct virtio_net_hdr, little-endian as the device is told (TUNSETVNETLE).
constexpr std::size_t kVnetHeaderLen = 10;

// Bytes are placed by hand, so the layout does not depend on the host's byte order: a gso_size of
// 1400 (0x0578) puts 0x78 at h[4] and 0x05 at h[5].
void PackVnet(const Offload& o, std::uint8_t* h) {
  h[0] = o.flags;
  h[1] = o.gso_type;
  auto le16 = [&](int at, std::uint16_t v) {
    h[at] = static_cast<std::uint8_t>(v);
    h[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  le16(2, o.hdr_len);
  le16(4, o.gso_size);
  le16(6, o.csum_start);
  le16(8, o.csum_offset);
}

Offload UnpackVnet(const std::uint8_t* h) {
  auto le16 = [&](int at) { return static_cast<std::uint16_t>(h[at] | h[at + 1] << 8); };
  Offload o;
  o.flags = h[0];
  o.gso_type = h[1];
  o.hdr_len = le16(2);
  o.gso_size = le16(4);
  o.csum_start = le16(6);
  o.csum_offset = le16(8);
  return o;
}
}  // namespace

Device::~Device() { Close(); }

namespace {
// Puts a fresh /dev/net/tun descriptor on the interface ifr names, with the
// virtio header set up when its flags ask for it: the descriptor, or -errno.
int Attach(ifreq& ifr, bool* udp) {
  // ReadV needs O_NONBLOCK: it reads until EAGAIN and does its waiting in poll, where the wake-up
  // is seen as well.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -errno;
  const bool offload = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  int le = 1;
  int hdr = static_cast<int>(kVnetHeaderLen);
  int e = 0;
  // TUNSETIFF must come first, as the header ioctls act on a descriptor that already belongs to an
  // interface. Without offload, *udp is left as the caller set it.
  if (ioctl(fd, TUNSETIFF, &ifr) < 0 ||
      (offload && (ioctl(fd, TUNSETVNETHDRSZ, &hdr) < 0 || ioctl(fd, TUNSETVNETLE, &le) < 0)))
    e = -errno;
  else if (offload)
    e = SetOffload(fd, udp);
  if (e != 0) {
    close(fd);
    return e;
  }
  return fd;
}
}  // namespace

// Takes over fd whatever happens: on failure it is closed here, so callers must not close it
// again. `out` changes only on success.
int Device::Finish(int fd, bool offload, bool udp, bool multi_queue,
                   std::unique_ptr<Device>* out) {
  int wake;
  if (int w = MakeWake(&wake)) {
    close(fd);
    return w;
  }
  out->reset(new Device(fd, wake, offload, udp, multi_queue));
  return 0;
}

int Device::Open(const std::string& name, std::unique_ptr<Device>* out, bool offload,
                 bool queues) {
  ifreq ifr;
  if (!FillName(ifr, name)) return -EINVAL;
  // IFF_NO_PI drops the kernel's 4-byte packet information prefix, so without offload a read
  // starts directly with the IP header.
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0) |
                                     (queues ? IFF_MULTI_QUEUE : 0));
  bool udp = false;
  int fd = Attach(ifr, &udp);
  if (fd < 0) return fd;
  // Records the effective user as the interface's owner, an identity the kernel checks when
  // another queue is attached.
  if (int e = queues ? SetOwner(fd, geteuid()) : 0; e != 0) {
    close(fd);
    return e;
  }
  return Finish(fd, offload, udp, queues, out);
}

int Device::AttachQueue(std::unique_ptr<Device>* out) const {
  if (!multi_queue_) return -EINVAL;
  ifreq ifr{};
  if (ioctl(fd_, TUNGETIFF, &ifr) < 0) return -errno;
  // TUNSETIFF creates an interface if the name does not exist. This check keeps a queue request
  // from making a new, unconfigured one after the original has gone or where its name is not
  // visible.
  if (if_nametoindex(ifr.ifr_name) == 0) return -ENODEV;
  // The same flags: attaching with others would change the interface's.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_PERSIST);
  bool udp = false;
  int fd = Attach(ifr, &udp);
  if (fd < 0) return fd;
  // The new queue reports the same offload settings as this device; the local udp only gives
  // Attach somewhere to write.
  return Finish(fd, offload_, udp_offload_, true, out);
}

int Device::Adopt(int fd, std::unique_ptr<Device>* out) {
  // Works on a duplicate, so the caller still owns fd and closes it. File status flags are shared
  // between duplicates, though: setting O_NONBLOCK below changes the caller's descriptor too.
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return -errno;
  int fl = fcntl(dup, F_GETFL);
  if (fl < 0 || fcntl(dup, F_SETFL, fl | O_NONBLOCK) < 0) {
    int e = -errno;
    close(dup);
    return e;
  }
  ifreq ifr{};
  // When the query fails the flags count as 0, and the descriptor is treated as one plain queue
  // without a header.
  const short flags = ioctl(dup, TUNGETIFF, &ifr) == 0 ? ifr.ifr_flags : 0;
  // A descriptor its creator opened with the virtio header speaks it: every
  // packet read carries one. Such a device offloads segmentation both ways.
  const bool offload = (flags & IFF_VNET_HDR) != 0;
  bool udp = false;
  if (offload) {
    int le = 1;
    int hdr = static_cast<int>(kVnetHeaderLen);
    int e = ioctl(dup, TUNSETVNETHDRSZ, &hdr) < 0 || ioctl(dup, TUNSETVNETLE, &le) < 0
                ? -errno
                : SetOffload(dup, &udp);
    if (e != 0) {
      close(dup);
      return e;
    }
  }
  return Finish(dup, offload, udp, (flags & IFF_MULTI_QUEUE) != 0, out);
}

int SetOwner(int fd, uid_t uid) {
  return ioctl(fd, TUNSETOWNER, static_cast<unsigned long>(uid)) < 0 ? -errno : 0;
}

std::size_t QueuesWanted() {
  cpu_set_t set;
  std::size_t n = 1;
  // Counts the CPUs this process may run on, not those in the machine: pinned to 4 of 16, it wants
  // 4 queues, or kMaxQueues if that is less. A failed query leaves 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    n = static_cast<std::size_t>(CPU_COUNT(&set));
  return std::min(n, kMaxQueues);
}

std::vector<std::unique_ptr<Device>> AttachQueues(const Device& dev, std::size_t more, int* why) {
  std::vector<std::unique_ptr<Device>> out;
  *why = 0;
  // Stops at the first failure but keeps the queues attached so far; *why then holds the error. A
  // device without multi-queue yields an empty list and 0.
  for (std::size_t i = 0; i < more && dev.multi_queue(); ++i) {
    std::unique_ptr<Device> q;
    if (int e = dev.AttachQueue(&q)) {
      *why = e;
      break;
    }
    out.push_back(std::move(q));
  }
  return out;
}

int SetQueueAttached(int fd, bool attached) {
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(attached ? IFF_ATTACH_QUEUE : IFF_DETACH_QUEUE);
  if (ioctl(fd, TUNSETQUEUE, &ifr) == 0) return 0;
  // The kernel refuses to attach what is attached, and to detach what is not.
  return errno == EINVAL ? 0 : -errno;
}

std::vector<int> HandedQueues(int fd, int first) {
  std::vector<int> out;
  ifreq own{};
  if (ioctl(fd, TUNGETIFF, &own) < 0 || (own.ifr_flags & IFF_MULTI_QUEUE) == 0) return out;
  // Walks the descriptor numbers upwards from `first`; the + 1 counts fd itself against
  // kMaxQueues. With fd = first = 3, queues at 4 and 5 and a log file at 6, the result is {4, 5},
  // provided kMaxQueues allows three.
  for (int q = first; out.size() + 1 < kMaxQueues; ++q) {
    if (q == fd) continue;
    ifreq ifr{};
    // Anything but a TUN file of the same interface ends the run: what a
    // shell or a launcher left open there is none of the engine's business.
    if (fcntl(q, F_GETFD) < 0 || ioctl(q, TUNGETIFF, &ifr) < 0 ||
        std::strncmp(ifr.ifr_name, own.ifr_name, IFNAMSIZ) != 0)
      break;
    // Inherited descriptors arrive without close-on-exec; setting it keeps them from passing on to
    // programs started later.
    if (fcntl(q, F_SETFD, FD_CLOEXEC) < 0) break;
    out.push_back(q);
  }
  return out;
}

// A true result must be matched by one Leave, or Close waits for ever. After false, Leave must not
// be called.
bool Device::Enter() {
  sync::MutexLock lk(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void Device::Leave() {
  sync::MutexLock lk(mu_);
  if (--active_ == 0 && closed_) idle_.notify_all();
}

ssize_t Device::Read(std::span<std::uint8_t> buf) {
  std::uint8_t vnet[kVnetHeaderLen];
  iovec iov[2] = {{vnet, kVnetHeaderLen}, {buf.data(), buf.size()}};
  // Without offload there is no header on the wire, so the first iovec is skipped.
  if (!offload_) return ReadV(iov + 1, 1);
  // A plain reader of an offloading device takes only whole packets.
  ssize_t n = ReadV(iov, 2);
  return n < 0 ? n : n - static_cast<ssize_t>(kVnetHeaderLen);
}

ssize_t Device::ReadOffload(std::span<const iovec> runs, Offload* off) {
  // The limit keeps the copy below within iov, which has one slot more than kMaxRuns for the
  // header.
  if (!offload_ || runs.size() > kMaxRuns) return -EINVAL;
  std::uint8_t vnet[kVnetHeaderLen];
  iovec iov[kMaxRuns + 1] = {{vnet, kVnetHeaderLen}};
  for (std::size_t i = 0; i < runs.size(); ++i) iov[i + 1] = runs[i];
  ssize_t n = ReadV(iov, static_cast<int>(runs.size() + 1));
  if (n < 0) return n;
  *off = UnpackVnet(vnet);
  // The caller counts packet bytes only: a read of 1510 bytes returns 1500.
  return n - static_cast<ssize_t>(kVnetHeaderLen);
}

int Device::WriteOffload(const Offload& off, std::span<const iovec> runs) {
  if (!offload_ || runs.size() > kMaxRuns) return -EINVAL;
  std::uint8_t vnet[kVnetHeaderLen];
  PackVnet(off, vnet);
  iovec iov[kMaxRuns + 1] = {{vnet, kVnetHeaderLen}};
  for (std::size_t i = 0; i < runs.size(); ++i) iov[i + 1] = runs[i];
  return WriteV(iov, static_cast<int>(runs.size() + 1));
}

// With offload on, iov[0] must be the 10-byte header buffer, because lengths are judged with it
// included.
ssize_t Device::ReadV(iovec* iov, int n) {
  if (!Enter()) return -ECANCELED;
  ssize_t rc;
  // A read of just the header is an empty packet, so with offload only more than 10 bytes counts
  // as data.
  const ssize_t min = offload_ ? static_cast<ssize_t>(kVnetHeaderLen) : 0;
  for (;;) {
    rc = readv(fd_, iov, n);
    if (rc > min) break;
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && errno != EAGAIN) {
      rc = -errno;
      break;
    }
    // Nothing yet, or an empty packet: wait, so that a wake-up or a hang-up
    // is seen (a descriptor whose peer has gone reads 0 for ever).
    if (waiter_ != nullptr && rc < 0) {
      const int w = waiter_->WaitReadable(fd_);
      if (w == 0) continue;
      if (w != -ENOTSUP) {
        rc = w;
        break;
      }
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // After EINTR both revents are still zero from the initialiser, so the tests below pass and
    // the read is tried again.
    if (sync::Poll(p, 2, -1) < 0 && errno != EINTR) {
      rc = -errno;
      break;
    }
    // Tested before the hang-up, so a device being closed reports -ECANCELED even if its
    // descriptor shows an error too.
    if (p[1].revents != 0) {
      rc = -ECANCELED;
      break;
    }
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      rc = -EIO;
      break;
    }
  }
  Leave();
  return rc;
}

int Device::Write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
  // An all-zero header asks for neither a checksum nor segmentation, which suits a finished
  // packet.
  std::uint8_t vnet[kVnetHeaderLen] = {};
  iovec iov[3] = {{vnet, kVnetHeaderLen},
                  {const_cast<std::uint8_t*>(head.data()), head.size()},
                  {const_cast<std::uint8_t*>(tail.data()), tail.size()}};
  const int first = offload_ ? 0 : 1;
  // Counts the entries in use: header, head and tail make 3 with offload, while a lone head
  // without offload makes 2 - 1 = 1.
  return WriteV(iov + first, (tail.empty() ? 2 : 3) - first);
}

int Device::WriteV(iovec* iov, int n) {
  if (!Enter()) return -ECANCELED;
  int rc = 0;
  for (;;) {
    // One writev is one packet to a TUN device, so there is no remainder to send. EAGAIN is
    // returned rather than waited out, leaving the caller to drop or retry.
    if (writev(fd_, iov, n) >= 0) break;
    if (errno == EINTR) continue;
    rc = -errno;
    break;
  }
  Leave();
  return rc;
}

void Device::Close() {
  sync::MutexLock lk(mu_);
  if (closed_) return;
  // Set before the wake-up, so that no new call can enter while the old ones drain.
  closed_ = true;
  // An eventfd accepts only 8-byte writes.
  std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  if (waiter_ != nullptr) waiter_->Wake();
  // The wait lets go of mu_, which Leave needs. Closing earlier could let the kernel give the same
  // number to another file while a reader still uses it. A thread inside a read or write must not
  // call Close, as it would wait for itself.
  idle_.wait(lk, [&]() REQUIRES(mu_) { return active_ == 0; });
  // Runs while the number still belongs to this device, before close frees it for reuse.
  if (waiter_ != nullptr) waiter_->Forget(fd_);
  close(fd_);
  close(wake_);
}

std::string Device::Name() const {
  ifreq ifr{};
  // The kernel is asked on each call, so a renamed interface shows its present name.
  if (ioctl(fd_, TUNGETIFF, &ifr) < 0) return {};
  return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
}

int Device::Index() const {
  std::string n = Name();
  if (n.empty()) return -EBADF;
  unsigned idx = if_nametoindex(n.c_str());
  return idx == 0 ? -errno : static_cast<int>(idx);
}

int SetMTU(const std::string& ifname, int mtu) {
  ifreq ifr;
  if (!FillName(ifr, ifname)) return -EINVAL;
  ifr.ifr_mtu = mtu;
  // The socket is only a handle for the ioctl; the MTU set is that of the interface, not of IPv4
  // alone.
  return IfIoctl(AF_INET, SIOCSIFMTU, &ifr);
}

int SetIPv4(const std::string& ifname, std::span<const std::uint8_t, 4> local,
            std::span<const std::uint8_t, 4> peer, int prefix) {
  if (prefix < 0 || prefix > 32) return -EINVAL;
  ifreq ifr;
  if (!FillName(ifr, ifname)) return -EINVAL;
  sockaddr_in sa = V4(local);
  std::memcpy(&ifr.ifr_addr, &sa, sizeof sa);
  // The address goes first because the peer address and the netmask are changes to an address that
  // exists. A later failure leaves the earlier steps in place.
  if (int e = IfIoctl(AF_INET, SIOCSIFADDR, &ifr)) return e;
  sa = V4(peer);
  std::memcpy(&ifr.ifr_dstaddr, &sa, sizeof sa);
  if (int e = IfIoctl(AF_INET, SIOCSIFDSTADDR, &ifr)) return e;
  // A prefix of 24 shifts by 8 and gives 255.255.255.0. Zero is handled apart, since shifting a
  // 32-bit value by 32 is undefined.
  std::uint32_t mask = prefix == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - prefix));
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = mask;
  std::memcpy(&ifr.ifr_netmask, &sa, sizeof sa);
  return IfIoctl(AF_INET, SIOCSIFNETMASK, &ifr);
}

int AddIPv6(const std::string& ifname, std::span<const std::uint8_t, 16> addr, int prefix) {
  if (prefix < 0 || prefix > 128) return -EINVAL;
  // The IPv6 request identifies the interface by index, not by name as ifreq does.
  unsigned idx = if_nametoindex(ifname.c_str());
  if (idx == 0) return -errno;
  in6_ifreq req{};
  std::memcpy(&req.ifr6_addr, addr.data(), 16);
  req.ifr6_prefixlen = static_cast<std::uint32_t>(prefix);
  req.ifr6_ifindex = static_cast<int>(idx);
  return IfIoctl(AF_INET6, SIOCSIFADDR, &req);
}

int SetUp(const std::string& ifname) {
  ifreq ifr;
  if (!FillName(ifr, ifname)) return -EINVAL;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -errno;
  int rc = 0;
  // Fetches the present flags into the same ifr, so that setting the two below keeps the others as
  // they were.
  if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
    rc = -errno;
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) rc = -errno;
  }
  close(s);
  return rc;
}

}  // namespace tivane::platform::tun
