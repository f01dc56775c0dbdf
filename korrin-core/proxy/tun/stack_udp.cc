/*
 * Carries UDP between the device and the stack's users, in both directions. Incoming packets are
 * checked in handleUDP, or cut into datagrams in handleUDPTrain; both end in deliverUDP, which
 * chooses between a local socket, an ICMP refusal and the flow table. Outgoing datagrams, from a
 * socket or through writeUDP, pass through sendUDP, while sendUDPTrain writes several at once when
 * the device can split them and otherwise falls back to sendUDP. Sockets are found through the
 * stack's table under mu_: DialUDP adds them, ToSocket feeds their queues, and their own Close or
 * CloseSockets takes them out.
 */
#include <algorithm>
#include <array>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/random_seed.h"
#include "common/buf/buffer.h"
#include "common/errors/errors.h"
#include "proxy/tun/stack.h"

namespace korrin::proxy::tun {

namespace errors = common::errors;
namespace buf = common::buf;

namespace {

// Over IPv4 a datagram may not pass 65535 bytes with its IP header.
inline constexpr std::size_t kMaxUDPPayloadV4 = 65535 - kIPv4HeaderLen - kUDPHeaderLen;
// The IPv6 length field leaves out the fixed IP header, so only the UDP header is taken off: 65527
// bytes.
inline constexpr std::size_t kMaxUDPPayloadV6 = 65535 - kUDPHeaderLen;
// The longest IPv4 header: its length field counts to 15 words of 4 bytes. Sizes the quote array
// in deliverUDP.
inline constexpr std::size_t kMaxQuotedHeader = 60;
// Only IPv4 datagrams to this port take a quote of their headers along to the flow table.
inline constexpr std::uint16_t kQuotedPort = 443;

std::string Text(const AddrPort& ap) {
  return ap.ip.String() + ":" + std::to_string(ap.port);
}

}  // namespace

void Stack::handleUDP(const Packet& p) {
  if (p.payload.size() < kUDPHeaderLen) {
    drops_.transport.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The UDP length field decides where the body ends, not the IP payload: with a payload of 30
  // bytes and a length of 20, the body is 12 bytes and the other 10 are ignored.
  const std::size_t len = Get16(p.payload, 4);
  if (len < kUDPHeaderLen || len > p.payload.size()) {
    drops_.transport.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const AddrPort src{p.src, Get16(p.payload, 0)}, dst{p.dst, Get16(p.payload, 2)};
  // The condition has to match the refusal branch of deliverUDP, which returns before it looks at
  // the buffer. Without handler_ in it, the null buffer would reach ToSocket, which dereferences
  // it.
  if (refuse_ipv6_ && !p.dst.v4 && handler_) {
    deliverUDP(p, src, dst, nullptr);
    return;
  }
  const auto body = p.payload.subspan(kUDPHeaderLen, len - kUDPHeaderLen);
  // An empty datagram is still delivered, so it gets a buffer too, asked for with at least one
  // byte.
  buf::BufferPtr b =
      buf::NewWithSize(static_cast<std::int32_t>(std::max<std::size_t>(body.size(), 1)));
  std::memcpy(b->Extend(static_cast<std::int32_t>(body.size())).data(), body.data(), body.size());
  deliverUDP(p, src, dst, std::move(b));
}

// Cuts a train into datagrams of segment bytes, the last one possibly shorter. segment must not be
// zero: it is a divisor below and the step of the loop.
void Stack::handleUDPTrain(ReadState& rs, const Packet& p, std::size_t segment) {
  if (p.payload.size() < kUDPHeaderLen) {
    drops_.transport.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The train's UDP length field covers the whole train, as the kernel
  // leaves it; the IP length decides, as when the kernel splits a train.
  const AddrPort src{p.src, Get16(p.payload, 0)}, dst{p.dst, Get16(p.payload, 2)};
  if (refuse_ipv6_ && !p.dst.v4 && handler_) {
    deliverUDP(p, src, dst, nullptr);  // one refusal for the train
    return;
  }
  // The datagrams lie in the first read buffer after the headers, then in
  // the next buffers; each is copied once, into a buffer of its own, as
  // every datagram the stack hands on is.
  const std::size_t size = static_cast<std::size_t>(buf::BufferSize);
  std::span<const std::uint8_t> runs[kReadParts];
  std::size_t n_runs = 0, total = 0;
  runs[n_runs++] = p.payload.subspan(kUDPHeaderLen);
  // Buffer 0 already holds p.payload, so the missing bytes start in buffer 1, and each buffer is
  // full before the next is used. With buffers of 8192 bytes, 10000 missing bytes give runs of
  // 8192 and 1808.
  for (std::size_t i = 1, extra = p.missing; i < kReadParts && extra > 0; ++i) {
    const std::size_t n = std::min(extra, size);
    runs[n_runs++] = rs.bufs[i]->Bytes().first(n);
    extra -= n;
  }
  for (std::size_t i = 0; i < n_runs; ++i) total += runs[i].size();
  // Counted before the hand-off: a reader that saw the datagrams arrive sees them counted.
  udp_trains_.fetch_add(1, std::memory_order_relaxed);
  // Rounds up to count a short last datagram: 3000 bytes in segments of 1200 give 4199 / 1200 = 3,
  // namely 1200, 1200 and 600. A train without a body counts no datagrams and delivers none.
  udp_split_.fetch_add((total + segment - 1) / segment, std::memory_order_relaxed);
  std::size_t run = 0, at = 0;
  for (std::size_t done = 0; done < total; done += segment) {
    const std::size_t n = std::min(segment, total - done);
    buf::BufferPtr b = buf::NewWithSize(static_cast<std::int32_t>(n));
    std::span<std::uint8_t> to = b->Extend(static_cast<std::int32_t>(n));
    // A datagram may straddle two runs, so it is filled piece by piece; run and at carry over to
    // the next datagram. The index stays within runs because the datagrams together take exactly
    // total bytes.
    for (std::size_t put = 0; put < n;) {
      if (at == runs[run].size()) {
        ++run;
        at = 0;
        continue;
      }
      const std::size_t c = std::min(n - put, runs[run].size() - at);
      std::memcpy(to.data() + put, runs[run].data() + at, c);
      put += c;
      at += c;
    }
    deliverUDP(p, src, dst, std::move(b));
  }
}

// Takes the first route that applies: a local socket when the stack has no handler, a refusal for
// unwanted IPv6, else the flow table. b may be null only on the refusal route, and the payload
// must hold a whole UDP header, as both callers have checked.
void Stack::deliverUDP(const Packet& p, const AddrPort& src, const AddrPort& dst,
                       buf::BufferPtr b) {
  if (!handler_) {
    ToSocket(src, dst, std::move(b));
    return;
  }
  if (refuse_ipv6_ && !p.dst.v4) {
    // The refusal quotes the IP header and the UDP header, whose ports let the sender match it to
    // a socket. Without a header to quote, the datagram is dropped in silence.
    if (!p.header.empty()) {
      std::vector<std::uint8_t> quote(p.header.begin(), p.header.end());
      quote.insert(quote.end(), p.payload.begin(), p.payload.begin() + kUDPHeaderLen);
      (void)unreachable(quote, p.dst, p.src);
    }
    return;
  }
  // q points into this local array, so the quote is valid only until HandleRefusablePacket
  // returns. For datagrams that do not qualify, q stays empty.
  std::array<std::uint8_t, kMaxQuotedHeader + kUDPHeaderLen> quote;
  std::span<const std::uint8_t> q;
  if (p.dst.v4 && dst.port == kQuotedPort && !p.header.empty() &&
      p.header.size() <= kMaxQuotedHeader) {
    std::memcpy(quote.data(), p.header.data(), p.header.size());
    std::memcpy(quote.data() + p.header.size(), p.payload.data(), kUDPHeaderLen);
    q = std::span(quote).first(p.header.size() + kUDPHeaderLen);
  }
  udp_->HandleRefusablePacket(src, dst, std::move(b), q);
}

// Builds an ICMP port unreachable (type 3 code 3, or type 1 code 4 for IPv6) that appears to come
// from the destination the application tried. The quote follows the 8 header bytes, of which the
// last four stay zero.
error Stack::unreachable(std::span<const std::uint8_t> quote, const IP& from, const IP& to) {
  if (from.v4 != to.v4)
    return errors::New("no refusal from ", from.String(), " to ", to.String());
  std::vector<std::uint8_t> msg(8 + quote.size());
  msg[0] = from.v4 ? 3 : 1;
  msg[1] = from.v4 ? 3 : 4;
  std::memcpy(msg.data() + 8, quote.data(), quote.size());
  std::array<std::uint8_t, kIPv6HeaderLen> h{};
  const std::size_t hl = PutIPHeader(h, from.v4 ? kProtoICMP : kProtoICMPv6, from, to);
  // Computed last, with the quote in place and the checksum field still zero. ICMPv6 also covers
  // the IP addresses, through a pseudo-header, hence the IP header passed in; ICMP for IPv4 covers
  // the message alone.
  Put16(msg, 2,
        from.v4 ? static_cast<std::uint16_t>(~Fold(Sum(msg)))
                : TransportChecksum(std::span(h).first(hl), kProtoICMPv6, {}, msg));
  if (error e = write(std::span(h).first(hl), msg))
    return errors::New("failed to write a refusal")->Base(e);
  return nullptr;
}

error Stack::sendUDP(std::span<const std::uint8_t> payload, AddrPort from, AddrPort to) {
  // Mapped addresses become plain IPv4 first (the last 4 of the 16 bytes), so that the family
  // check, the size limit and the header all see the real family.
  if (from.ip.IsMapped()) IP::From(from.ip.bytes().subspan(12), false, &from.ip);
  if (to.ip.IsMapped()) IP::From(to.ip.bytes().subspan(12), false, &to.ip);
  const std::size_t max = from.ip.v4 ? kMaxUDPPayloadV4 : kMaxUDPPayloadV6;
  if (from.ip.v4 != to.ip.v4 || payload.size() > max)
    return errors::New("failed to write udp packet of ", payload.size(), " bytes from ",
                       Text(from), " to ", Text(to));
  std::array<std::uint8_t, kIPv6HeaderLen + kUDPHeaderLen> b{};
  const std::size_t hl = PutIPHeader(b, kProtoUDP, from.ip, to.ip);
  std::span<std::uint8_t> udp = std::span(b).subspan(hl, kUDPHeaderLen);
  Put16(udp, 0, from.port);
  Put16(udp, 2, to.port);
  Put16(udp, 4, static_cast<std::uint16_t>(payload.size() + kUDPHeaderLen));
  std::uint16_t c = TransportChecksum(std::span(b).first(hl), kProtoUDP, udp, payload);
  // A computed checksum of 0 is sent as 0xffff, its equal in ones' complement, because 0 in this
  // field means that no checksum was made.
  Put16(udp, 6, c == 0 ? 0xffff : c);
  return write(std::span(b).first(hl + kUDPHeaderLen), payload);
}

error Stack::sendUDPTrain(std::span<const std::span<const std::uint8_t>> payloads, AddrPort from,
                          AddrPort to) {
  if (from.ip.IsMapped()) IP::From(from.ip.bytes().subspan(12), false, &from.ip);
  if (to.ip.IsMapped()) IP::From(to.ip.bytes().subspan(12), false, &to.ip);
  const std::size_t hl = from.ip.v4 ? kIPv4HeaderLen : kIPv6HeaderLen;
  // Counts the headers once, as the train is one IP packet to the device. Over IPv4 with an MTU of
  // 1500, a segment of 1472 just fits (20 + 8 + 1472), and 44 of them make 64796 bytes; a 45th
  // would pass 65535, and all would go one by one.
  std::size_t total = hl + kUDPHeaderLen;
  for (const auto& p : payloads) total += p.size();
  const std::size_t segment = payloads.empty() ? 0 : payloads[0].size();
  // Only datagrams that need no fragment and a train within one IP packet.
  if (payloads.size() < 2 || !segmenter_ || !segmenter_->SegmentsUDP() || from.ip.v4 != to.ip.v4 ||
      segment == 0 || hl + kUDPHeaderLen + segment > mtu_ || total > 65535) {
    // Stops at the first error; the datagrams before it have already been written.
    for (const auto& p : payloads)
      if (error e = sendUDP(p, from, to)) return e;
    return nullptr;
  }
  std::array<std::uint8_t, kIPv6HeaderLen + kUDPHeaderLen> b{};
  PutIPHeader(b, kProtoUDP, from.ip, to.ip);
  std::span<std::uint8_t> h = std::span(b).first(hl + kUDPHeaderLen);
  Put16(h, hl, from.port);
  Put16(h, hl + 2, to.port);
  // The kernel numbers the datagrams on from this identification.
  (void)stamp(h, static_cast<std::uint32_t>(payloads.size()));
  // Counted before the write: a reader that saw the train arrive sees it counted.
  udp_trains_written_.fetch_add(1, std::memory_order_relaxed);
  if (error e = segmenter_->WriteUDPTrain(h, payloads, static_cast<std::uint16_t>(segment))) {
    // A failed train is taken back from the count and reported, not retried one by one.
    udp_trains_written_.fetch_sub(1, std::memory_order_relaxed);
    return e;
  }
  return nullptr;
}

error Stack::writeUDP(std::span<const std::uint8_t> payload, const common::net::Destination& from,
                      const common::net::Destination& to) {
  AddrPort f, t;
  if (!DestinationIP(from, &f) || !DestinationIP(to, &t))
    return errors::New("failed to write udp packet of ", payload.size(), " bytes from ",
                       from.NetAddr(), " to ", to.NetAddr());
  return sendUDP(payload, f, t);
}

// src and dst are those of the refused datagram, so the refusal travels the other way, from dst to
// src.
error Stack::refuseUDP(std::span<const std::uint8_t> quote, const common::net::Destination& src,
                       const common::net::Destination& dst) {
  AddrPort s, d;
  if (!DestinationIP(src, &s) || !DestinationIP(dst, &d))
    return errors::New("no refusal from ", dst.NetAddr(), " to ", src.NetAddr());
  return unreachable(quote, d.ip, s.ip);
}

// A socket listed in the stack's table once for each of the stack's addresses, all with the same
// port. ToSocket fills queue_ and ReadFrom empties it.
class UDPSocket final : public common::net::PacketConn {
 public:
  explicit UDPSocket(Stack* s) : stack_(s) {}

  common::net::ReadFromResult ReadFrom(std::span<std::uint8_t> p) override {
    buf::BufferPtr b = queue_.pop();
    if (!b) return {0, {}, common::net::ErrClosed()};
    auto bytes = b->Bytes();
    const std::size_t n = std::min(bytes.size(), p.size());  // a longer datagram is cut
    std::memcpy(p.data(), bytes.data(), n);
    AddrPort from;
    // Relies on ToSocket having set the source on every buffer it queues.
    DestinationIP(*b->UDP, &from);
    return {n, common::net::IPSocketAddr(common::net::SocketAddr::Kind::UDP, from.ip.bytes(), from.port),
            nullptr};
  }

  io::IOResult WriteTo(std::span<const std::uint8_t> p, const common::net::SocketAddr& addr) override {
    AddrPort to;
    if (addr.kind() != common::net::SocketAddr::Kind::UDP || !IP::From(addr.IP(), true, &to.ip))
      return {0, errors::New("not a udp address: ", addr.String())};
    to.port = addr.Port();
    // The source address is chosen for each peer, so one socket can send from different addresses,
    // but from one port.
    auto from = stack_->local(to.ip);
    if (!from.ok()) return {0, from.err()};
    if (error e = stack_->sendUDP(p, {*from, port_}, to)) return {0, e};
    return {p.size(), nullptr};
  }

  error Close() override {
    {
      tivane::platform::sync::MutexLock lk(stack_->mu_);
      for (const IP& a : stack_->addresses_) {
        auto it = stack_->sockets_.find({a, port_});
        // Erases the entry only if it is still this socket: after a first Close the port may
        // belong to a newer one, which a second Close must leave alone.
        if (it != stack_->sockets_.end() && it->second.get() == this) stack_->sockets_.erase(it);
      }
    }
    queue_.close();
    return nullptr;
  }

  common::net::SocketAddr LocalAddr() const override {
    // Reports the first address even if the stack has several. The list is not empty, since
    // DialUDP hands out no socket without an address.
    return common::net::IPSocketAddr(common::net::SocketAddr::Kind::UDP,
                                     stack_->addresses_.front().bytes(), port_);
  }
  error SetDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(common::clock::TimePoint) override { return nullptr; }

  Stack* stack_;
  std::uint16_t port_ = 0;
  PacketQueue queue_{kUDPQueueLimit};
};

void Stack::ToSocket(const AddrPort& src, const AddrPort& dst, buf::BufferPtr b) {
  std::shared_ptr<UDPSocket> s;
  {
    tivane::platform::sync::MutexLock lk(mu_);
    auto it = sockets_.find(dst);
    // The copied pointer keeps the socket alive once the lock is released, even if it is closed
    // and erased before the push.
    if (it != sockets_.end()) s = it->second;
  }
  if (!s) {
    drops_.protocol.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  b->UDP = std::make_shared<const common::net::Destination>(UDPDestination(src));
  (void)s->queue_.push(b);  // a full or closed queue leaves the buffer here, released
}

void Stack::CloseSockets() {
  std::unordered_map<AddrPort, std::shared_ptr<UDPSocket>, AddrPortHash> taken;
  {
    tivane::platform::sync::MutexLock lk(mu_);
    // Empties the table under the lock, then closes the queues outside it. A socket with two
    // addresses is met twice. closed_ is not set here, and it is what keeps DialUDP from adding
    // more.
    taken.swap(sockets_);
  }
  for (auto& [a, s] : taken) s->queue_.close();
}

std::optional<std::uint16_t> Stack::ephemeral(const std::function<bool(std::uint16_t)>& is_free) const {
  const auto r = static_cast<std::uint32_t>(::korrin::common::RandomSeed());
  for (std::uint32_t i = 0; i < 32768; ++i) {
    // Keeps the low 15 bits and sets the top one, so the 32768 steps visit each port of the range
    // once and wrap at its end: from r = 0x7fff the first try is 65535 and the second 32768.
    const auto port = static_cast<std::uint16_t>(((r + i) & 0x7fff) | 0x8000);
    if (is_free(port)) return port;
  }
  return std::nullopt;
}

Result<std::shared_ptr<common::net::PacketConn>> Stack::DialUDP() {
  auto s = std::make_shared<UDPSocket>(this);
  // Held from the closed_ check to the insertion, so that neither a close nor another DialUDP can
  // come between finding a free port and taking it.
  tivane::platform::sync::MutexLock lk(mu_);
  if (closed_) return io::ErrClosedPipe();
  auto port = ephemeral([&](std::uint16_t p) {
    // Tells the lock analysis, which does not follow the lock into a lambda, that mu_ is held
    // here.
    mu_.AssertHeld();
    for (const IP& a : addresses_)
      if (sockets_.count({a, p})) return false;
    return true;
  });
  // Without addresses the check above accepts any port, so the empty list has to be tested
  // separately.
  if (!port || addresses_.empty()) {
    std::string list;
    for (const IP& a : addresses_) list += (list.empty() ? "" : ", ") + a.String();
    return errors::New("no port left on ", list);
  }
  // Set before the socket enters the table, since Close looks up its entries by port_.
  s->port_ = *port;
  for (const IP& a : addresses_) sockets_[{a, *port}] = s;
  return std::shared_ptr<common::net::PacketConn>(s);
}

}  // namespace korrin::proxy::tun
