/*
 * Carries packets between a TUN device and the proxy's TCP and UDP handling. Each queue's reader
 * hands its packets to input, which filters addresses, checks sums, joins fragments and passes the
 * result on by protocol. TCP goes to the endpoint that conns_ holds for the flow or to a new one
 * from tcp_factory_, and ICMP is answered or turned into a report to an endpoint. mu_ guards
 * conns_ and closed_, while buffers sit in a ReadState per queue and need no lock. Close resets
 * the endpoints and closes the UDP flows; the destructor joins the readers.
 */
#include "proxy/tun/stack.h"

#include <array>
#include <cstring>
#include <random>

#include "common/base/random_seed.h"
#include "common/errors/errors.h"
#include "common/task/pool.h"
#include "platform/sync/sync.h"

namespace korrin::proxy::tun {

namespace errors = common::errors;

std::size_t FlowHash::operator()(const Flow& f) const { return HashEnds(f.src, f.dst); }

namespace {
std::uint32_t Random32() {
  static tivane::platform::sync::Mutex mu;
  static std::mt19937_64 rng{::korrin::common::RandomSeed()};
  // The generator is shared by all callers in the process, so each draw takes the lock.
  std::lock_guard lk(mu);
  return static_cast<std::uint32_t>(rng() >> 32);
}
}  // namespace

std::unique_ptr<Stack> Stack::NewStack(const common::context::Context& ctx, Tun& dev,
                                       StackOptions opts) {
  return std::unique_ptr<Stack>(new Stack(ctx, dev, std::move(opts)));
}

Stack::Stack(const common::context::Context& ctx, Tun& dev, StackOptions opts)
    : ctx_(ctx),
      tun_(dev),
      mtu_(opts.mtu),
      verify_(opts.verify),
      refuse_ipv6_(opts.refuse_ipv6),
      handler_(opts.handler),
      clock_(opts.clock ? *opts.clock : common::clock::System()),
      addresses_(std::move(opts.addresses)),
      fragments_(clock_) {
  // Input works on the first state, so it has to exist even when Start is not called.
  reads_.push_back(std::make_unique<ReadState>());
  if (Segmenter* s = dev.segmenter(); s && s->Segments()) {
    segmenter_ = s;
    window_ = kLargeWindow;
  }
  if (verify_) window_ = kLargeWindow;
  max_opening_ = opts.max_opening;
  for (auto& c : identification_) c.store(Random32());
  if (handler_) {
    // The callbacks hold a bare this, so the handler must be gone before the stack's other members
    // are; the destructor resets it explicitly.
    udp_ = std::make_unique<UDPConnectionHandler>(
        handler_,
        [this](std::span<const std::uint8_t> p, const common::net::Destination& from,
               const common::net::Destination& to) { return writeUDP(p, from, to); },
        [this](std::span<const std::uint8_t> q, const common::net::Destination& src,
               const common::net::Destination& dst) { return refuseUDP(q, src, dst); },
        clock_, opts.max_udp_flows);
    if (segmenter_ && segmenter_->SegmentsUDP())
      udp_->SetTrainSender([this](std::span<const std::span<const std::uint8_t>> p,
                                  const common::net::Destination& from,
                                  const common::net::Destination& to) -> error {
        AddrPort f, t;
        if (!DestinationIP(from, &f) || !DestinationIP(to, &t))
          return errors::New("failed to write ", p.size(), " udp packets from ", from.NetAddr(),
                             " to ", to.NetAddr());
        return sendUDPTrain(p, f, t);
      });
  }
}

Stack::~Stack() {
  // A reader ends only when its read fails, so the device must be made to fail its reads
  // beforehand or these joins wait forever.
  for (auto& f : reader_fibers_) f.Join();
  for (auto& t : reader_threads_) t.join();
  tcp_factory_ = nullptr;  // joins the TCP handler tasks, which still use the stack
  udp_.reset();  // waits for the flow tasks, which may still write
}

error Stack::Start() {
  std::call_once(started_, [&] {
    // A reader per worker, each on a queue of its own: a flow starts on the
    // worker that read its first packet, its packets out leave on that
    // worker's queue, and the kernel brings its packets in on the same one,
    // so no packet crosses threads to reach its flow.
    common::fiber::Runtime* rt = common::task::RuntimeForCaller();
    const std::size_t n = std::max<std::size_t>(tun_.Queues(), 1);
    while (reads_.size() < n) reads_.push_back(std::make_unique<ReadState>());
    for (std::size_t q = 0; q < n; ++q) {
      // A lone queue, a caller without a runtime or a failed spawn falls through to a thread of
      // its own.
      if (n > 1 && rt != nullptr) {
        auto f = rt->SpawnOn(q % rt->Workers(), [this, q] { ReadLoop(q); });
        if (f.ok()) {
          reader_fibers_.push_back(std::move(f.value()));
          continue;
        }
      }
      // Every queue needs its reader, or the flows the kernel sends there stall.
      reader_threads_.emplace_back([this, q] { ReadLoop(q); });
    }
  });
  return nullptr;
}

error Stack::ReadSegments(std::size_t queue, ReadState& rs) {
  const std::size_t size = static_cast<std::size_t>(common::buf::BufferSize);
  for (;;) {
    std::span<std::uint8_t> parts[kReadParts];
    for (std::size_t i = 0; i < kReadParts; ++i) {
      // A slot is empty at first and again after keep has moved its buffer into a queue; the other
      // buffers are reused for the next read.
      if (!rs.bufs[i]) {
        rs.bufs[i] = common::buf::New();
        // Only what the read fills is ever looked at (keep, whole).
        rs.bufs[i]->ExtendUninitialized(common::buf::BufferSize);
      }
      parts[i] = rs.bufs[i]->Bytes();
    }
    PartsRead what;
    auto n = segmenter_->ReadPartsFrom(queue, parts, &what);
    if (!n.ok()) {
      for (auto& b : rs.bufs) b.reset();
      return n.err();
    }
    if (what.refused) {
      refusedOffload(what.refused);
      continue;
    }
    // input sees only the first buffer, and extra counts what went into the later ones: a read 500
    // bytes larger than one buffer gives a full first part and an extra of 500.
    input(rs, parts[0].first(std::min(*n, size)), *n > size ? *n - size : 0, what.udp_segment,
          what.partial_checksum);
  }
}

void Stack::refusedOffload(const char* why) {
  const std::uint64_t n = drops_.offload.fetch_add(1, std::memory_order_relaxed) + 1;
  // A stream of them logs ever more rarely: 1, 2, 4, 8, ...
  if ((n & (n - 1)) == 0)
    errors::LogWarning(ctx_, "[tun] dropped a packet whose offload header does not hold: ", why,
                       " (", n, " so far)");
}

// Copies the first part and then extra bytes from the later buffers into rs.joined. The result is
// valid until the next join on the same state.
std::span<const std::uint8_t> Stack::whole(ReadState& rs, std::span<const std::uint8_t> payload,
                                           std::size_t extra) {
  const std::size_t size = static_cast<std::size_t>(common::buf::BufferSize);
  rs.joined.assign(payload.begin(), payload.end());
  for (std::size_t i = 1; i < kReadParts && extra > 0; ++i) {
    const std::size_t n = std::min(extra, size);
    auto b = rs.bufs[i]->Bytes().first(n);
    rs.joined.insert(rs.joined.end(), b.begin(), b.end());
    extra -= n;
  }
  return rs.joined;
}

// Only the payload moves to the joined bytes; the header view still points into the first buffer.
void Stack::whole(ReadState& rs, Packet& p) {
  auto all = whole(rs, p.payload, p.missing);
  p.payload = std::span(rs.joined.data(), all.size());
  p.missing = 0;
}

// Hands the read buffers themselves over instead of copying. The payload must lie in the first
// buffer, which is trimmed to it: 1000 bytes behind 40 bytes of headers become the range 40 to
// 1040. The moved slots stay empty until the next read refills them.
void Stack::keep(ReadState& rs, common::buf::MultiBuffer& queue,
                 std::span<const std::uint8_t> payload, std::size_t extra) {
  const std::size_t size = static_cast<std::size_t>(common::buf::BufferSize);
  const auto from = static_cast<std::int32_t>(payload.data() - rs.bufs[0]->Bytes().data());
  rs.bufs[0]->Resize(from, from + static_cast<std::int32_t>(payload.size()));
  queue.push_back(std::move(rs.bufs[0]));
  for (std::size_t i = 1; i < kReadParts && extra > 0; ++i) {
    const std::size_t n = std::min(extra, size);
    rs.bufs[i]->Resize(0, static_cast<std::int32_t>(n));
    queue.push_back(std::move(rs.bufs[i]));
    extra -= n;
  }
  kept_.fetch_add(1, std::memory_order_relaxed);
}

void Stack::ReadLoop(std::size_t queue) {
  ReadState& rs = *reads_[queue];
  // With a segmenter this call returns only on failure, and the loop below is then skipped.
  error failure = segmenter_ ? ReadSegments(queue, rs) : nullptr;
  std::vector<std::uint8_t> buf(segmenter_ ? 0 : kReadBufferSize);
  for (; !segmenter_;) {
    auto r = tun_.ReadPacketFrom(queue, buf);
    if (!r.ok()) {
      failure = r.err();
      break;
    }
    input(rs, *r, 0);
  }
  {
    tivane::platform::sync::MutexLock lk(mu_);
    // A failed read after Close is the expected end and is not logged.
    if (closed_) return;
  }
  errors::LogErrorInner(ctx_, failure, "[tun] failed to read a packet, no more are read");
}

// Uses queue 0's buffers without a lock, so a call must not overlap that queue's reader or another
// call.
void Stack::Input(std::span<std::uint8_t> packet, std::uint16_t udp_segment) {
  input(*reads_[0], packet, 0, udp_segment);
}

void Stack::input(ReadState& rs, std::span<std::uint8_t> data, std::size_t extra,
                  std::uint16_t udp_segment, bool partial_checksum) {
  Packet p;
  if (!ParsePacket(data, extra, &p)) {
    drops_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A mapped address is refused here because it would name an IPv4 host in an IPv6 packet, and the
  // code further in relies on never seeing one.
  if (p.src.IsMapped() || p.dst.IsMapped() || p.src.IsLoopback() || p.dst.IsLoopback() ||
      p.dst.IsUnspecified() || p.src.IsMulticast()) {
    drops_.address.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The header's own checksum is part of the sum, so an intact header, options included, folds to
  // 0xffff. IPv6 has no header checksum.
  if (verify_ && p.src.v4 && Fold(Sum(p.header)) != 0xffff) {
    drops_.checksum.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (udp_segment > 0) {
    // A train carries no checksum of its datagrams (the kernel left it
    // partial), so there is nothing to verify; it is never a fragment.
    if (p.proto != kProtoUDP || p.fragment) {
      refusedOffload("udp train that is no udp packet");
      return;
    }
    handleUDPTrain(rs, p, udp_segment);
    return;
  }
  // Fragments are verified even when verify_ is off. The value is fixed here because a completed
  // datagram no longer has its fragment flag set when it reaches the check below.
  const bool check = (verify_ && !partial_checksum) || p.fragment;
  // A TCP segment that is not checked stays in the read buffers: its
  // endpoint joins it or keeps the buffers themselves.
  if (p.missing > 0 && (check || p.proto != kProtoTCP)) whole(rs, p);
  if (p.fragment) {
    Packet whole;
    Reassembled r;
    {
      // Fragments of one datagram may come in through different readers, so the table is shared
      // under a lock. The result lands in this reader's own storage and stays valid after the
      // unlock.
      tivane::platform::sync::MutexLock lk(fragments_mu_);
      r = fragments_.Add(p, &whole, &rs.reassembled);
    }
    switch (r) {
      case Reassembled::held:
        return;
      case Reassembled::dropped:
        drops_.fragment.fetch_add(1, std::memory_order_relaxed);
        return;
      case Reassembled::complete:
        p = whole;
        break;
    }
  }
  if (check && !Verified(p)) {
    drops_.checksum.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (p.proto) {
    case kProtoICMP:
    case kProtoICMPv6:
      handleICMP(p);
      return;
    case kProtoTCP:
      handleTCP(rs, p);
      return;
    case kProtoUDP:
      handleUDP(p);
      return;
    default:
      drops_.protocol.fetch_add(1, std::memory_order_relaxed);
  }
}

void Stack::handleTCP(ReadState& rs, const Packet& p) {
  std::span<const std::uint8_t> t = p.payload;
  // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes. A segment too short for
  // the fixed header gets 0 and fails the next test.
  const std::size_t off = t.size() < 20 ? 0 : std::size_t{t[12]} / 16 * 4;
  if (off < 20 || off > t.size()) {
    drops_.transport.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  TCPSegment seg;
  seg.flow = {{p.src, Get16(t, 0)}, {p.dst, Get16(t, 2)}};
  seg.seq = Get32(t, 4);
  seg.ack = Get32(t, 8);
  seg.flags = t[13];
  seg.window = Get16(t, 14);
  seg.options = t.subspan(20, off - 20);
  seg.payload = t.subspan(off);
  seg.missing = p.missing;
  // Lets the endpoint take over the read buffers of a large segment in place of copying it.
  seg.read = &rs;
  std::shared_ptr<TCPEndpoint> ep;
  {
    // The shared pointer keeps the endpoint alive after the unlock, even if remove takes it out of
    // the table meanwhile.
    tivane::platform::sync::MutexLock lk(mu_);
    auto it = conns_.find(seg.flow);
    if (it != conns_.end()) ep = it->second;
  }
  // When the endpoint does not take the segment, it is treated as one without a connection, so a
  // SYN may open a new endpoint on the same flow.
  if (ep && ep->Deliver(seg)) return;
  // The mask covers SYN, RST and ACK. A SYN with ECN bits, 0xc2, still counts as pure, while a
  // SYN-ACK, 0x12, does not.
  const bool pure_syn = (seg.flags & 0x16) == kTCPSyn;
  if (!pure_syn || !handler_ || !tcp_factory_ || (refuse_ipv6_ && !p.dst.v4)) {
    // A reset is never answered with a reset, or two stacks could go on answering each other.
    if (!(seg.flags & kTCPRst)) refuse(p, seg);
    return;
  }
  // Above the limit the SYN is dropped without an answer, so the sender's retransmission gets
  // another chance, where a reset would end the attempt.
  if (opening_.load() >= max_opening_) return;
  ep = tcp_factory_(*this, seg);
  if (!ep) {
    refuse(p, seg);
    return;
  }
  {
    tivane::platform::sync::MutexLock lk(mu_);
    // Close sets the flag under this lock before it lists the endpoints, so a new endpoint is
    // either in that list or never enters the table.
    if (closed_) return;
    conns_[seg.flow] = ep;
  }
  // Counted before Open, because remove subtracts an endpoint that was never established.
  opening_.fetch_add(1);
  ep->Open();
}

void Stack::remove(TCPEndpoint* ep, const Flow& flow) {
  if (!ep->established()) opening_.fetch_sub(1);
  tivane::platform::sync::MutexLock lk(mu_);
  auto it = conns_.find(flow);
  // A newer endpoint may already hold the same flow, so only an entry that still points to ep is
  // erased.
  if (it != conns_.end() && it->second.get() == ep) conns_.erase(it);
}

// Answers with a reset the peer will accept, with addresses and ports swapped. If the segment had
// an ACK, the reset takes its sequence number from it. Otherwise the reset acknowledges what the
// segment occupied, where SYN or FIN counts as one: a bare SYN with sequence 1000 gets 1001. Bytes
// still in later read buffers count as well.
void Stack::refuse(const Packet& p, const TCPSegment& seg) {
  std::array<std::uint8_t, 60> b{};
  const std::size_t h = PutIPHeader(b, kProtoTCP, p.dst, p.src);
  std::span<std::uint8_t> tcp = std::span(b).subspan(h, 20);
  Put16(tcp, 0, seg.flow.dst.port);
  Put16(tcp, 2, seg.flow.src.port);
  if (seg.flags & kTCPAck) {
    Put32(tcp, 4, seg.ack);
    tcp[13] = kTCPRst;
  } else {
    const std::uint32_t syn_fin = (seg.flags & (kTCPSyn | kTCPFin)) ? 1 : 0;
    Put32(tcp, 8, seg.seq + static_cast<std::uint32_t>(seg.payload.size() + seg.missing) + syn_fin);
    tcp[13] = kTCPRst | kTCPAck;
  }
  tcp[12] = 5 << 4;
  SetIPLength(std::span(b).first(h), h + 20);
  // The buffer started out zeroed, so the checksum field is still zero as the computation
  // requires.
  Put16(tcp, 16, TransportChecksum(std::span(b).first(h), kProtoTCP, tcp, {}));
  (void)tun_.WritePacket(std::span(b).first(h + 20), {});
}

void Stack::handleICMP(Packet& p) {
  std::span<std::uint8_t> m = p.payload;
  if (m.size() < 8) {
    drops_.transport.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool v4 = p.proto == kProtoICMP;
  const std::uint8_t type = m[0], code = m[1];
  if (v4 && type == 3) {
    int mtu = 0;
    // Code 4 means fragmentation was needed. A router that reports 0 or a tiny MTU is taken to
    // mean 576, which also keeps the value apart from the 0 that stands for unreachable.
    if (code == 4) mtu = std::max<int>(Get16(m, 6), 576);
    undelivered(m.subspan(8), mtu);
    return;
  }
  if (!v4 && type == 2) {
    undelivered(m.subspan(8), static_cast<int>(std::max<std::uint32_t>(Get32(m, 4), 1280)));
    return;
  }
  if (!v4 && type == 1) {
    undelivered(m.subspan(8), 0);
    return;
  }
  if (type == (v4 ? 8 : 128) && code == 0) {
    // Without a handler only the stack's own addresses answer an echo; with one, any destination
    // that passed the filters does.
    if (!handler_) {
      bool ours = false;
      for (const IP& a : addresses_) ours |= a == p.dst;
      if (!ours) return;
    }
    std::array<std::uint8_t, kIPv6HeaderLen> h{};
    const std::size_t hl = PutIPHeader(h, p.proto, p.dst, p.src);
    // The request is turned into the reply in place, so its identifier, sequence number and data
    // go back unchanged.
    m[0] = v4 ? 0 : 129;
    Put16(m, 2, 0);
    if (v4) {
      // The ICMPv4 checksum covers the message alone, while ICMPv6 adds the pseudo-header and so
      // needs the reply's addresses.
      Put16(m, 2, static_cast<std::uint16_t>(~Fold(Sum(m))));
    } else {
      SetIPLength(std::span(h).first(hl), hl + m.size());
      Put16(m, 2, TransportChecksum(std::span(h).first(hl), kProtoICMPv6, {}, m));
    }
    (void)write(std::span(h).first(hl), m);
    return;
  }
  drops_.protocol.fetch_add(1, std::memory_order_relaxed);
}

// Finds the connection from the quoted start of a packet sent earlier. A path_mtu of 0 reports the
// destination as unreachable, a larger value the size that fits.
void Stack::undelivered(std::span<const std::uint8_t> q, int path_mtu) {
  std::uint8_t proto;
  std::size_t hl;
  IP src, dst;
  if (q.size() >= kIPv4HeaderLen && (q[0] >> 4) == 4) {
    proto = q[9];
    hl = std::min<std::size_t>(std::size_t{q[0] & 0x0fu} * 4, q.size());
    src = IP::V4(q.subspan(12, 4));
    dst = IP::V4(q.subspan(16, 4));
  } else if (q.size() >= kIPv6HeaderLen && (q[0] >> 4) == 6) {
    proto = q[6];
    hl = kIPv6HeaderLen;
    src = IP::V6(q.subspan(8, 16));
    dst = IP::V6(q.subspan(24, 16));
  } else {
    return;
  }
  // Eight bytes past the IP header are enough for both ports and the sequence number, and an ICMP
  // error may quote no more TCP than that.
  if (proto != kProtoTCP || q.size() < hl + 8) return;
  std::span<const std::uint8_t> t = q.subspan(hl);
  // We sent the quoted segment, so its destination is the application.
  Flow f{{dst, Get16(t, 2)}, {src, Get16(t, 0)}};
  std::shared_ptr<TCPEndpoint> ep;
  {
    tivane::platform::sync::MutexLock lk(mu_);
    auto it = conns_.find(f);
    if (it == conns_.end()) return;
    ep = it->second;
  }
  if (path_mtu > 0) {
    ep->Shrink(Get32(t, 4), path_mtu);
  } else {
    ep->Unreachable(Get32(t, 4));
  }
}

// Picks the first configured address of the peer's family.
Result<IP> Stack::local(const IP& peer) const {
  for (const IP& a : addresses_)
    if (a.v4 == peer.v4) return a;
  return errors::New("no address to reach ", peer.String(), " from");
}

// Reserves n consecutive identifications and returns the first: with the counter at 41 and n = 3
// the caller owns 42 to 44. An IPv6 header has no field for it, so there the value is only
// returned.
std::uint32_t Stack::stamp(std::span<std::uint8_t> header, std::uint32_t n) {
  const bool v4 = (header[0] >> 4) == 4;
  const std::size_t last = v4 ? 19 : 39;
  const std::size_t idx = (header[last] ^ (header[last - 1] * 8u)) & (kIdentificationCounters - 1);
  const std::uint32_t id = identification_[idx].fetch_add(n, std::memory_order_relaxed) + 1;
  if (v4) Put16(header, 4, static_cast<std::uint16_t>(id));
  return id;
}

error Stack::write(std::span<std::uint8_t> header, std::span<const std::uint8_t> payload) {
  const bool v4 = (header[0] >> 4) == 4;
  // Stamping comes first, because the IPv4 header checksum covers the identification and
  // WriteFragments copies it from the header.
  const std::uint32_t id = stamp(header);
  if (mtu_ < header.size() + payload.size()) return WriteFragments(tun_, mtu_, id, header, payload);
  SetIPLength(header.first(v4 ? kIPv4HeaderLen : kIPv6HeaderLen), header.size() + payload.size());
  return tun_.WritePacket(header, payload);
}

error Stack::Close() {
  std::vector<std::shared_ptr<TCPEndpoint>> eps;
  {
    tivane::platform::sync::MutexLock lk(mu_);
    closed_ = true;
    for (auto& [f, ep] : conns_) eps.push_back(ep);
  }
  // The endpoints are reset from a copy with mu_ released, since remove takes the same lock and
  // changes the table.
  for (auto& ep : eps) ep->ResetIfOpen();
  CloseSockets();
  if (udp_) udp_->closeAll();
  return nullptr;
}

}  // namespace korrin::proxy::tun
