/*
 * Drives a tunnel interface: opens or adopts its descriptor, configures a new one, and moves
 * packets between it and the stack. NewTun builds the device; AttachQueues then adds queues, each
 * with a QueueWaiter on which a reading fiber sleeps until data comes or the waiter is woken. A
 * read names its queue, while a write takes the one out() picks for the current worker. Large TCP
 * segments and UDP trains travel with an offload record, which checkOffload tests on the way in
 * and the two large writes fill on the way out.
 */
#include "proxy/tun/tun_darwin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "common/errors/errors.h"
#include "common/fiber/runtime.h"
#include "common/fiber/wait_list.h"
#include "common/platform/platform.h"
#include "platform/sync/mutex.h"
#include "proxy/tun/packet.h"

namespace korrin::proxy::tun {

namespace errors = common::errors;
namespace ptun = tivane::platform::tun;

namespace {

// Used when no gateway is configured: the gateway ends in .1 and the interface takes .2, both
// within the /30.
constexpr const char* kDefaultGateway = "169.254.10.1/30";
// IPv4 and TCP, both with the most options.
constexpr std::size_t kMaxSegmentHeader = 120;

// Succeeds only when the whole string is one number that fits an int, so "12a" and "+5" fail. "-3"
// passes, so callers test the sign themselves, and out may have been written even on failure.
error ParseDecimal(const std::string& s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return errors::New("parsing \"", s, "\": invalid syntax");
  return nullptr;
}

// "addr/len" of either family.
error ParsePrefix(const std::string& text, IP* ip, int* bits) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return errors::New("no '/'");
  std::string addr = text.substr(0, slash);
  std::uint8_t raw[16];
  if (inet_pton(AF_INET, addr.c_str(), raw) == 1) {
    *ip = IP::V4(std::span(raw, 4));
  } else if (inet_pton(AF_INET6, addr.c_str(), raw) == 1) {
    *ip = IP::V6(std::span(raw, 16));
  } else {
    return errors::New("ParseAddr(\"", addr, "\"): unable to parse IP");
  }
  std::string len = text.substr(slash + 1);
  // ParseDecimal has to run first, since the range tests read what it stored.
  if (ParseDecimal(len, bits) || *bits < 0 || *bits > (ip->v4 ? 32 : 128))
    return errors::New("bad bits after slash: \"", len, "\"");
  return nullptr;
}

bool NextLocal(const IP& a, IP* out) {
  *out = a;
  for (int i = 3; i >= 0; --i) {
    if (++out->b[i] != 0) return true;
  }
  return false;  // 255.255.255.255 has no successor
}

bool Contains(const IP& net, int bits, const IP& a) {
  std::uint32_t x, y;
  std::memcpy(&x, net.b.data(), 4);
  std::memcpy(&y, a.b.data(), 4);
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits. htonl brings
  // the mask into the byte order of the copied addresses.
  std::uint32_t mask = bits == 0 ? 0 : htonl(~std::uint32_t{0} << (32 - bits));
  return (x & mask) == (y & mask);
}

// rc is the device's -errno.
error SysErr(const char* op, int rc) { return SystemError(op, -rc); }

}  // namespace

Result<Gateway> selectDarwinGateway(const std::vector<std::string>& list) {
  std::vector<std::string> entries = list;
  if (entries.empty()) entries.push_back(kDefaultGateway);
  for (const std::string& entry : entries) {
    Gateway g;
    if (error e = ParsePrefix(entry, &g.address, &g.prefix))
      return errors::New("invalid macOS gateway ", entry)->Base(e);
    if (!g.address.v4) continue;
    if (!NextLocal(g.address, &g.local) || !Contains(g.address, g.prefix, g.local))
      return errors::New("macOS gateway ", entry,
                         " must contain at least one usable local IPv4 address after the gateway "
                         "address");
    return g;
  }
  return errors::New("macOS gateway requires at least one IPv4 prefix");
}

// Wraps a descriptor that is already open and sets no address, MTU or routes, unlike the rest of
// NewTun.
Result<std::unique_ptr<DarwinTun>> AdoptTun(int fd) {
  std::unique_ptr<ptun::Device> dev;
  if (int e = ptun::Device::Adopt(fd, &dev)) return SysErr("dup", e);
  return std::unique_ptr<DarwinTun>(new DarwinTun(std::move(dev), false));
}

Result<std::unique_ptr<DarwinTun>> NewTun(const DeviceOptions& options) {
  // A descriptor from the environment takes precedence: the options are then not read at all, and
  // a value that is no number is an error rather than a reason to open an interface.
  auto flag = common::platform::NewEnvFlag("korrin.tun.fd");
  std::string value = flag.GetValue([] { return std::string(); });
  if (!value.empty()) {
    int fd;
    if (error e = ParseDecimal(value, &fd)) return e;
    return AdoptTun(fd);
  }
  const std::string& name = options.name;
  int unit = -1;
  // rfind at position 0 is a prefix test. It must come first: substr(4) throws on a name shorter
  // than four characters.
  if (name.rfind("utun", 0) != 0 || ParseDecimal(name.substr(4), &unit) || unit < 0)
    return errors::New(
        "interface name must be utunN, where N is a number, e.g. utun9, utun11 and so on");
  std::unique_ptr<ptun::Device> dev;
  if (int e = ptun::Device::Open(name, &dev, options.segment)) return SysErr("open /dev/net/tun", e);
  // From here on a failing step returns while dev still owns the device, which is thereby
  // destroyed.
  auto gw = selectDarwinGateway(options.gateway);
  if (!gw.ok()) return gw.err();
  if (int e = ptun::SetMTU(name, static_cast<int>(options.mtu))) return SysErr("SIOCSIFMTU", e);
  if (int e = ptun::SetIPv4(name, std::span<const std::uint8_t, 4>(gw->local.b.data(), 4),
                            std::span<const std::uint8_t, 4>(gw->address.b.data(), 4), gw->prefix))
    return SysErr("SIOCAIFADDR", e);
  if (int e = ptun::SetUp(name)) return SysErr("SIOCSIFFLAGS", e);
  std::array<std::uint8_t, 16> ll{0xfe, 0x80};
  std::memcpy(ll.data() + 12, gw->local.b.data(), 4);
  if (int e = ptun::AddIPv6(name, ll, 64)) return SysErr("SIOCAIFADDR6", e);
  std::unique_ptr<DarwinTun> t(new DarwinTun(std::move(dev), true));
  t->routeTexts_ = options.routes;
  t->gateway_.family = AF_INET;
  std::memcpy(t->gateway_.bytes.data(), gw->address.b.data(), 4);
  return t;
}

// An error from removing the routes is dropped here; only a direct call of Close reports it.
DarwinTun::~DarwinTun() { (void)Close(); }

// Routes are removed while the device is still open. Their error is held back until the device and
// its queues are closed, so a failure there does not leave descriptors behind.
error DarwinTun::Close() {
  closeRouteMonitor();
  error routes = owns_fd_ ? unsetSystemRoutes() : nullptr;
  dev_->Close();
  for (auto& q : queues_)
    if (q) q->Close();
  return routes;
}

Result<int> DarwinTun::Index() {
  int i = dev_->Index();
  if (i < 0) return SysErr("if_nametoindex", i);
  return i;
}

Result<std::string> DarwinTun::Name() {
  std::string n = dev_->Name();
  // An empty name carries no errno of its own, so EBADF stands for it.
  if (n.empty()) return SysErr("TUNGETIFF", -EBADF);
  return n;
}

namespace {

tivane::platform::sync::ThreadMutex handedMu;
std::vector<int> handed GUARDED_BY(handedMu);

}  // namespace

// Leaves descriptors for a later AttachQueues and replaces the list of an earlier call.
void HandQueues(std::vector<int> fds) {
  tivane::platform::sync::ThreadMutexLock lock(handedMu);
  handed = std::move(fds);
}

// Raises the number of queues towards wanted and returns the count reached, which includes dev_
// itself. Queue n is therefore kept in queues_[n - 1], but its waiter in waiters_[n]. Handed
// descriptors are tried first and new queues fill the gap: from 1 queue with 4 wanted, two usable
// descriptors leave one to attach. A failure sets why but keeps the queues gained so far.
std::size_t DarwinTun::AttachQueues(std::size_t wanted, error* why) {
  std::size_t n = n_queues_.load(std::memory_order_relaxed);
  wanted = std::min(wanted, kMaxQueues);
  if (!owns_fd_) {
    std::vector<int> fds;
    {
      // Copied out so that the system calls below run without the lock.
      tivane::platform::sync::ThreadMutexLock lock(handedMu);
      fds = handed;
    }
    const std::string name = dev_->Name();
    for (int fd : fds) {
      std::unique_ptr<ptun::Device> q;
      int e = 0;
      if (n < wanted && dev_->multi_queue()) {
        e = ptun::Device::Adopt(fd, &q);
        if (!e && q->Name() != name) {
          // Only queues of this very interface: another's would mix two tunnels.
          q->Close();
          q.reset();
        }
        if (!e && q) e = ptun::SetQueueAttached(q->fd(), true);
        if (e) {
          // The first failure is the one kept, and the remaining descriptors are still tried.
          if (!*why) *why = SysErr("adopt a handed tunnel queue", e);
          if (q) q->Close();
          q.reset();
        }
      }
      if (q) {
        watched(*q, n);
        queues_[n - 1] = std::move(q);
        ++n;
      } else {
        // A queue nobody reads would swallow the flows the kernel sends it.
        (void)ptun::SetQueueAttached(fd, false);
      }
    }
  }
  for (; n < wanted && dev_->multi_queue(); ++n) {
    if (int e = dev_->AttachQueue(&queues_[n - 1])) {
      *why = SysErr("attach a tunnel queue", e);
      break;
    }
    watched(*queues_[n - 1], n);
  }
  // Stored after the queues and waiters are in place: out() loads the count with acquire, so a
  // writer that sees the new count also sees the queues behind it.
  n_queues_.store(n, std::memory_order_release);
  return n;
}

// Suspends the calling fiber until fd may be readable. 0 means try the read again, -ECANCELED that
// Wake has run, and -ENOTSUP that the caller is no fiber and cannot be suspended here.
int QueueWaiter::WaitReadable(int fd) {
  if (common::fiber::detail::CurrentFiber() == nullptr) return -ENOTSUP;
  if (closing_.load(std::memory_order_acquire)) return -ECANCELED;
  // Spurious ends and the end by Wake look alike here: the flag tells them
  // apart, and a spurious one only costs the caller another read.
  (void)watch_.Wait(fd, common::fiber::detail::FdWatch::kRead, EPOLLIN, wake_, &Closing, this);
  return closing_.load(std::memory_order_acquire) ? -ECANCELED : 0;
}

bool QueueWaiter::Closing(const void* self) {
  return static_cast<const QueueWaiter*>(self)->closing_.load(std::memory_order_acquire);
}

// Nothing here clears the flag again, so a woken waiter is finished: later waits from a fiber
// return -ECANCELED at once.
void QueueWaiter::Wake() {
  wake_.WakeAll([this] { closing_.store(true, std::memory_order_release); });
}

void QueueWaiter::Forget(int fd) { watch_.Release(fd); }

// waiters_ keeps ownership and the device gets a bare pointer, so the entry must stay in place
// while the device may still wait on it.
void DarwinTun::watched(ptun::Device& d, std::size_t i) {
  waiters_[i] = std::make_unique<QueueWaiter>();
  d.SetReadWaiter(waiters_[i].get());
}

// Keeps each worker on one queue while the count stays the same: with 4 queues, worker 6 writes to
// queue 2. A thread that is no worker uses queue 0.
ptun::Device& DarwinTun::out() {
  const std::size_t n = n_queues_.load(std::memory_order_acquire);
  if (n == 1) return *dev_;
  const std::optional<std::size_t> w = common::fiber::CurrentWorkerIndex();
  return queue(w ? *w % n : 0);
}

Result<std::span<std::uint8_t>> DarwinTun::ReadPacket(std::span<std::uint8_t> buf) {
  return ReadPacketFrom(0, buf);
}

Result<std::span<std::uint8_t>> DarwinTun::ReadPacketFrom(std::size_t q,
                                                          std::span<std::uint8_t> buf) {
  ssize_t n = queue(q).Read(buf);
  if (n < 0) return SysErr("read", static_cast<int>(n));
  return buf.first(static_cast<std::size_t>(n));
}

error DarwinTun::WritePacket(std::span<const std::uint8_t> header,
                             std::span<const std::uint8_t> payload) {
  // The IP version is the upper half of the first byte; an empty header counts as version 0 and is
  // refused.
  const std::uint8_t v = header.empty() ? 0 : header[0] >> 4;
  if (v != 4 && v != 6) return errors::New("not an ip packet");
  if (int e = out().Write(header, payload)) return SysErr("write", e);
  return nullptr;
}

// Judges a packet by its offload record. first is only the first run while len counts the whole
// packet, so header bytes are read within first and lengths are tested against len. TCP and plain
// packets pass after the checksum test alone; a UDP train must also match its own headers.
PartsRead checkOffload(const ptun::Offload& off, std::span<const std::uint8_t> first,
                       std::size_t len) {
  PartsRead r;
  const bool partial = off.flags & ptun::Offload::kNeedsChecksum;
  // The ECN bit only says how the kernel treats the flag in each segment.
  const std::uint8_t type = off.gso_type & 0x7f;
  if (partial && std::size_t{off.csum_start} + off.csum_offset + 2 > len) {
    r.refused = "checksum field beyond the packet";
    return r;
  }
  if (type == ptun::Offload::kNone || type == ptun::Offload::kTCPv4 ||
      type == ptun::Offload::kTCPv6)
    return r;
  if (type != ptun::Offload::kUDP) {
    r.refused = "unknown gso type";
    return r;
  }
  // If neither version matches, proto stays 0 and the packet is refused below.
  std::size_t hl = 0;
  std::uint8_t proto = 0;
  if (first.size() >= kIPv4HeaderLen && first[0] >> 4 == 4) {
    // The length field counts 32-bit words: 0x45 means 20 bytes.
    hl = std::size_t{first[0] & 0x0fu} * 4;
    proto = first[9];
  } else if (first.size() >= kIPv6HeaderLen && first[0] >> 4 == 6) {
    hl = kIPv6HeaderLen;
    // Extension headers are not walked, so an IPv6 train that has one is refused.
    proto = first[6];
  }
  // This test comes first because the last one subtracts both headers from len, which would wrap
  // on a shorter packet. With hl 20 and len 1428 the payload is 1400 bytes, and a gso_size up to
  // 1400 passes.
  if (proto != kProtoUDP || hl < kIPv4HeaderLen || first.size() < hl + kUDPHeaderLen ||
      len < hl + kUDPHeaderLen) {
    r.refused = "udp train that is no udp packet";
  } else if (off.gso_size == 0) {
    r.refused = "udp train with gso_size 0";
  } else if (!partial || off.csum_start != hl || off.csum_offset != 6) {
    r.refused = "udp train whose checksum is not at its udp header";
  } else if (off.gso_size > len - hl - kUDPHeaderLen) {
    r.refused = "udp train with gso_size beyond its payload";
  } else {
    r.udp_segment = off.gso_size;
  }
  return r;
}

Result<std::size_t> DarwinTun::ReadParts(std::span<const std::span<std::uint8_t>> parts,
                                         PartsRead* what) {
  return ReadPartsFrom(0, parts, what);
}

// Reads one packet scattered over the runs. parts must hold at least one run, and the first must
// take the IP and UDP headers whole, or a train is refused.
Result<std::size_t> DarwinTun::ReadPartsFrom(std::size_t q,
                                             std::span<const std::span<std::uint8_t>> parts,
                                             PartsRead* what) {
  iovec iov[ptun::Device::kMaxRuns];
  const std::size_t n_runs = std::min(parts.size(), ptun::Device::kMaxRuns);
  for (std::size_t i = 0; i < n_runs; ++i) iov[i] = {parts[i].data(), parts[i].size()};
  ptun::Offload off;
  ssize_t n = queue(q).ReadOffload(std::span(iov, n_runs), &off);
  if (n < 0) return SysErr("read", static_cast<int>(n));
  const std::size_t len = static_cast<std::size_t>(n);
  *what = checkOffload(off, parts[0].first(std::min(len, parts[0].size())), len);
  // A refusal is still a successful result with a length, so the caller has to look at refused.
  // For a train partial_checksum stays false, although its checksum was left open too.
  if (what->refused || what->udp_segment > 0) return len;
  what->partial_checksum = (off.flags & ptun::Offload::kNeedsChecksum) != 0;
  return len;
}

error DarwinTun::WriteSegment(std::span<const std::uint8_t> header,
                              std::span<const std::span<const std::uint8_t>> payload,
                              std::uint16_t mss) {
  const bool v4 = !header.empty() && header[0] >> 4 == 4;
  const std::size_t ip_len = v4 ? std::size_t{header[0] & 0x0fu} * 4 : kIPv6HeaderLen;
  std::array<std::uint8_t, kMaxSegmentHeader> hb;
  // 20 is a TCP header without options. The header takes one run of the iovec, hence the extra one
  // beside the payload's.
  if (header.size() < ip_len + 20 || header.size() > hb.size() ||
      payload.size() + 1 > ptun::Device::kMaxRuns || mss == 0)
    return errors::New("not a tcp segment");
  std::size_t total = header.size();
  for (const auto& p : payload) total += p.size();
  const std::span<std::uint8_t> h(hb.data(), header.size());
  // The length and checksum fields change below, so the work is done on a copy of the caller's
  // header.
  std::copy(header.begin(), header.end(), h.begin());
  SetIPLength(std::span(h).first(v4 ? kIPv4HeaderLen : kIPv6HeaderLen), total);
  // The kernel completes the checksum of each segment from the pseudo-header
  // sum left in the field.
  Put16(h, ip_len + 16, 0);
  // The sum covers the TCP header and the whole payload: a 40-byte IPv4 header block with 2800
  // bytes behind it gives total 2840 and a length of 2820 here. With mss 1400 the kernel makes two
  // segments of it.
  std::uint64_t pseudo = PseudoSum(std::span(h).first(v4 ? kIPv4HeaderLen : kIPv6HeaderLen),
                                   kProtoTCP, total - ip_len);
  Put16(h, ip_len + 16, Fold(pseudo));
  ptun::Offload off;
  off.flags = ptun::Offload::kNeedsChecksum;
  off.gso_type = v4 ? ptun::Offload::kTCPv4 : ptun::Offload::kTCPv6;
  off.hdr_len = static_cast<std::uint16_t>(h.size());
  off.gso_size = mss;
  // Checksumming starts at the TCP header, and the field lies 16 bytes into it.
  off.csum_start = static_cast<std::uint16_t>(ip_len);
  off.csum_offset = 16;
  iovec iov[ptun::Device::kMaxRuns];
  iov[0] = {h.data(), h.size()};
  // iovec has no const form; a write only reads the runs.
  for (std::size_t i = 0; i < payload.size(); ++i)
    iov[i + 1] = {const_cast<std::uint8_t*>(payload[i].data()), payload[i].size()};
  if (int e = out().WriteOffload(off, std::span(iov, payload.size() + 1)))
    return SysErr("write", e);
  return nullptr;
}

error DarwinTun::WriteUDPTrain(std::span<const std::uint8_t> header,
                               std::span<const std::span<const std::uint8_t>> payload,
                               std::uint16_t segment) {
  const bool v4 = !header.empty() && header[0] >> 4 == 4;
  const std::size_t ip_len = v4 ? std::size_t{header[0] & 0x0fu} * 4 : kIPv6HeaderLen;
  // A UDP header has one fixed size, so the length must match exactly. That also bounds the copy
  // below: at most 60 + 8 bytes, well within the array.
  if (!dev_->udp_offload() || header.size() != ip_len + kUDPHeaderLen ||
      payload.size() + 1 > ptun::Device::kMaxRuns || segment == 0)
    return errors::New("not a udp train");
  std::size_t total = header.size();
  for (const auto& p : payload) total += p.size();
  std::array<std::uint8_t, kMaxSegmentHeader> hb;
  const std::span<std::uint8_t> h(hb.data(), header.size());
  std::copy(header.begin(), header.end(), h.begin());
  SetIPLength(std::span(h).first(v4 ? kIPv4HeaderLen : kIPv6HeaderLen), total);
  // The lengths cover the train; the kernel rewrites them and completes
  // each datagram's checksum from the pseudo-header sum left in the field.
  Put16(h, ip_len + 4, static_cast<std::uint16_t>(total - ip_len));
  // For datagrams of 1200, 1200 and 500 bytes behind a 28-byte header, total is 2928 and the
  // length summed here 2908.
  const std::uint64_t pseudo = PseudoSum(std::span(h).first(v4 ? kIPv4HeaderLen : kIPv6HeaderLen),
                                         kProtoUDP, total - ip_len);
  Put16(h, ip_len + 6, Fold(pseudo));
  ptun::Offload off;
  off.flags = ptun::Offload::kNeedsChecksum;
  off.gso_type = ptun::Offload::kUDP;
  off.hdr_len = static_cast<std::uint16_t>(h.size());
  // The kernel cuts the payload at this size, so a shorter datagram can only be the last; one in
  // the middle would shift the boundaries after it.
  off.gso_size = segment;
  off.csum_start = static_cast<std::uint16_t>(ip_len);
  off.csum_offset = 6;
  iovec iov[ptun::Device::kMaxRuns];
  iov[0] = {h.data(), h.size()};
  for (std::size_t i = 0; i < payload.size(); ++i)
    iov[i + 1] = {const_cast<std::uint8_t*>(payload[i].data()), payload[i].size()};
  if (int e = out().WriteOffload(off, std::span(iov, payload.size() + 1)))
    return SysErr("write", e);
  return nullptr;
}

}  // namespace korrin::proxy::tun
