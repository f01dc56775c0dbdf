#include "proxy/tun/tcp_lightweight.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include "common/base/random_seed.h"
#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/signal/waitable.h"
#include "common/task/fault.h"
#include "platform/sync/sync.h"

namespace korrin::proxy::tun {

namespace errors = common::errors;
namespace buf = common::buf;
namespace net = common::net;
namespace io = korrin::io;
using common::clock::Duration;
using common::clock::TimePoint;

const error& ErrConnectionReset() {
  static const error e = errors::New("connection reset");
  return e;
}
const error& ErrConnectionTimedOut() {
  static const error e = errors::New("connection timed out");
  return e;
}
const error& ErrConnectionRefused() {
  static const error e = errors::New("connection refused");
  return e;
}
const error& ErrDestinationUnreachable() {
  static const error e = errors::New("destination unreachable");
  return e;
}

namespace {

constexpr std::uint8_t kTCPPsh = 0x08;
constexpr std::int64_t kMinMSS = 48;

std::uint32_t Random32() {
  static tivane::platform::sync::Mutex mu;
  static std::mt19937_64 rng{::korrin::common::RandomSeed()};
  std::lock_guard lk(mu);
  return static_cast<std::uint32_t>(rng() >> 32);
}

std::uint32_t Scaled(std::uint16_t field, std::uint8_t shift) {
  return shift >= 32 ? 0 : static_cast<std::uint32_t>(std::uint64_t{field} << shift);
}

std::int64_t Ticks(std::int64_t srtt, std::int64_t rttvar) {
  const std::int64_t tick = std::chrono::nanoseconds(kTick).count();
  return std::max<std::int64_t>((srtt + 4 * rttvar) / tick + 2, 3);
}

// Calls fn(kind, start, len) for each well-formed option; the walk stops at
// the end-of-list option or the first one that does not fit.
template <class Fn>
void ForEachOption(std::span<const std::uint8_t> o, Fn fn) {
  std::size_t i = 0;
  while (i < o.size()) {
    const std::uint8_t kind = o[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (o.size() - i < 2 || o[i + 1] < 2 || o[i + 1] > o.size() - i) break;
    const std::size_t len = o[i + 1];
    fn(kind, i, len);
    i += len;
  }
}

// The handshake is still under way.
bool Opening(TCPState s) { return s == TCPState::kSynSent || s == TCPState::kSynReceived; }
// The peer's FIN is in (counted in rcv_nxt_).
bool PeerFinished(TCPState s) {
  return s == TCPState::kCloseWait || s == TCPState::kClosing || s == TCPState::kLastAck ||
         s == TCPState::kTimeWait;
}
// Our FIN has been sent (counted in snd_nxt_).
bool FinSent(TCPState s) {
  return s == TCPState::kFinWait1 || s == TCPState::kFinWait2 || s == TCPState::kClosing ||
         s == TCPState::kTimeWait || s == TCPState::kLastAck;
}

// Checked by transition() in builds with assertions.
[[maybe_unused]] bool Legal(TCPState from, TCPState to) {
  using S = TCPState;
  if (to == S::kClosed) return from != S::kClosed;
  switch (from) {
    case S::kSynSent:
    case S::kSynReceived:
      return to == S::kEstablished;
    case S::kEstablished:
      return to == S::kFinWait1 || to == S::kCloseWait;
    case S::kFinWait1:
      return to == S::kFinWait2 || to == S::kClosing;
    case S::kFinWait2:
    case S::kClosing:
      return to == S::kTimeWait;
    case S::kCloseWait:
      return to == S::kLastAck;
    case S::kTimeWait:
    case S::kLastAck:
    case S::kClosed:
      return false;
  }
  return false;
}

}  // namespace

const char* TCPStateName(TCPState s) {
  switch (s) {
    case TCPState::kSynSent:
      return "SYN-SENT";
    case TCPState::kSynReceived:
      return "SYN-RECEIVED";
    case TCPState::kEstablished:
      return "ESTABLISHED";
    case TCPState::kFinWait1:
      return "FIN-WAIT-1";
    case TCPState::kFinWait2:
      return "FIN-WAIT-2";
    case TCPState::kClosing:
      return "CLOSING";
    case TCPState::kTimeWait:
      return "TIME-WAIT";
    case TCPState::kCloseWait:
      return "CLOSE-WAIT";
    case TCPState::kLastAck:
      return "LAST-ACK";
    case TCPState::kClosed:
      return "CLOSED";
  }
  return "?";
}

SynOptions ParseSynOptions(std::span<const std::uint8_t> o, std::int64_t mss, bool allow_stamps) {
  SynOptions r;
  r.mss = mss;
  ForEachOption(o, [&](std::uint8_t kind, std::size_t i, std::size_t len) {
    if (kind == 2 && len == 4) r.mss = std::min<std::int64_t>(Get16(o, i + 2), r.mss);
    if (kind == 3 && len == 3) {
      r.snd_shift = std::min<std::uint8_t>(o[i + 2], 14);
      r.rcv_shift = 5;
    }
    if (kind == 4) r.sack = true;
    if (kind == 8 && len == 10 && allow_stamps) {
      r.stamps = true;
      r.stamp = Get32(o, i + 2);
    }
  });
  if (r.stamps) r.mss -= 12;
  r.mss = std::max(r.mss, kMinMSS);
  return r;
}

bool FindTimestamp(std::span<const std::uint8_t> o, std::uint32_t* tsval) {
  // The same walk as a SYN's: the last well-formed option before the walk
  // stops counts.
  bool found = false;
  ForEachOption(o, [&](std::uint8_t kind, std::size_t i, std::size_t len) {
    if (kind == 8 && len == 10) {
      *tsval = Get32(o, i + 2);
      found = true;
    }
  });
  return found;
}

void RTTEstimator::Sample(std::int64_t r) {
  if (srtt == 0) {
    srtt = r;
    rttvar = r / 2;
    return;
  }
  std::int64_t d = srtt - r;
  d = d < 0 ? (d == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                              : -d)
            : d;
  rttvar += (d - rttvar) / 4;
  srtt += (r - srtt) / 8;
}

std::int64_t RTTEstimator::TimeoutTicks() const { return Ticks(srtt, rttvar); }

void Scoreboard::Add(std::uint32_t left, std::uint32_t right) {
  std::size_t j = 0;
  while (j < ranges.size() && SeqAfter(left, ranges[j].second)) ++j;
  std::size_t i = j;
  for (; i < ranges.size() && SeqAtOrAfter(right, ranges[i].first); ++i) {
    if (SeqAfter(left, ranges[i].first)) left = ranges[i].first;
    if (SeqAfter(ranges[i].second, right)) right = ranges[i].second;
  }
  if (i == j && ranges.size() >= kMaxSacked) return;
  ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(j), ranges.begin() + static_cast<std::ptrdiff_t>(i));
  ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(j), {left, right});
}

void Scoreboard::Acked(std::uint32_t una) {
  std::size_t n = 0;
  while (n < ranges.size() && SeqAtOrAfter(una, ranges[n].first)) ++n;
  ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(n));
}

// --- creation and handshake ---

TCPConn::TCPConn(Stack& stack, TCPTasks* tasks, const Flow& flow, TCPState first)
    : stack_(stack),
      tasks_(tasks),
      clock_(stack.clock()),
      flow_(flow),
      window_(stack.window()),
      stamp_base_(Random32()),
      state_(first) {
  if (Segmenter* seg = stack.device().segmenter(); seg && seg->Segments()) segmenter_ = seg;
  ip_size_ = PutIPHeader(ip_, kProtoTCP, flow.dst.ip, flow.src.ip);
  mss_ = static_cast<std::int64_t>(stack.mtu() - ip_size_ - 20);
  ssthresh_ = static_cast<std::uint32_t>(window_);
  timed_at_ = clock_.Now();
  snd_una_ = Random32();
  snd_nxt_ = snd_una_ + 1;
}

TCPConn::~TCPConn() = default;

bool TCPConn::established() const {
  TCPState s = state_.load(std::memory_order_acquire);
  if (s == TCPState::kClosed) s = ended_in_;
  return !Opening(s);
}

void TCPConn::transition(TCPState to) {
  const TCPState from = at();
  assert(Legal(from, to) && "no such move between TCP states");
  if (to == TCPState::kClosed) ended_in_ = from;
  state_.store(to, std::memory_order_release);
  if (common::log::GetSeverity() >= common::log::Debug) {
    auto end = [](const AddrPort& a) {
      return net::Destination{a.ip.ToAddress(), net::Port(a.port), net::TCP}.NetAddr();
    };
    errors::LogDebug(common::context::Background(), "[tun] tcp ", end(flow_.src), " ",
                     end(flow_.dst), " ", TCPStateName(from), " -> ", TCPStateName(to));
  }
}

std::shared_ptr<TCPConn> TCPConn::Accept(Stack& stack, TCPTasks* tasks, const TCPSegment& syn) {
  std::shared_ptr<TCPConn> c(new TCPConn(stack, tasks, syn.flow, TCPState::kSynReceived));
  std::lock_guard lk(c->mu_);
  c->synchronize(syn);
  return c;
}

void TCPConn::Open() {
  std::lock_guard lk(mu_);
  if (err_) return;
  sendSyn();
  arm(kTick);
}

std::shared_ptr<TCPConn> TCPConn::Connect(Stack& stack, const Flow& flow) {
  std::shared_ptr<TCPConn> c(new TCPConn(stack, nullptr, flow, TCPState::kSynSent));
  c->sack_ = true;
  c->stamps_ = stack.stamps();
  c->rcv_shift_ = 5;
  c->opened_ = common::signal::done::New();
  return c;
}

Result<std::shared_ptr<FlowConn>> TCPConn::Dial(const common::context::Context& ctx) {
  std::shared_ptr<common::signal::done::Instance> opened;
  {
    std::lock_guard lk(mu_);
    opened = opened_;
    if (!err_) {
      // Armed before the SYN leaves: whoever sees it may count on the timer.
      arm(kTick);
      sendSyn();
    }
  }
  if (opened) common::signal::Select({&ctx.Done(), &opened->Wait()});
  std::lock_guard lk(mu_);
  if (established()) return std::shared_ptr<FlowConn>(shared_from_this());
  if (!err_) abort(ctx.Err());
  return err_;
}

Result<std::shared_ptr<FlowConn>> Stack::DialTCP(const common::context::Context& ctx,
                                                 AddrPort remote) {
  const IP given = remote.ip;
  IP::From(given.bytes(), true, &remote.ip);
  auto local = this->local(remote.ip);
  if (!local.ok()) return local.err();
  std::shared_ptr<TCPConn> c;
  {
    std::lock_guard lk(mu_);
    if (closed_) return io::ErrClosedPipe();
    auto port = ephemeral([&](std::uint16_t p) {
      return conns_.count(Flow{remote, {local.value(), p}}) == 0;
    });
    if (!port) {
      return errors::New(
          "no port left to reach ",
          net::Destination{remote.ip.ToAddress(), net::Port(remote.port), net::TCP}.NetAddr(),
          " from");
    }
    const Flow flow{remote, {local.value(), *port}};
    c = TCPConn::Connect(*this, flow);
    conns_[flow] = c;
    opening_.fetch_add(1);
  }
  return c->Dial(ctx);
}

void TCPConn::synchronize(const TCPSegment& syn) {
  rcv_nxt_ = syn.seq + 1;
  snd_wnd_ = syn.window;
  SynOptions o = ParseSynOptions(syn.options, mss_, stack_.stamps());
  mss_ = o.mss;
  snd_shift_ = o.snd_shift;
  rcv_shift_ = o.rcv_shift;
  sack_ = o.sack;
  stamps_ = o.stamps;
  if (stamps_) stamp_ = o.stamp;
  cwnd_ = static_cast<std::uint32_t>(10 * mss_);
}

void TCPConn::sendSyn() {
  std::array<std::uint8_t, 12> o{};
  std::size_t n = 0;
  const auto own = static_cast<std::uint16_t>(stack_.mtu() - ip_size_ - 20);
  o[n++] = 2;
  o[n++] = 4;
  Put16(o, n, own);
  n += 2;
  if (sack_) {
    for (std::uint8_t b : {1, 1, 4, 2}) o[n++] = b;
  }
  if (rcv_shift_ != 0) {
    for (std::uint8_t b : {std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{3}, rcv_shift_}) o[n++] = b;
  }
  send(snd_una_, at() == TCPState::kSynSent ? kTCPSyn : (kTCPSyn | kTCPAck), std::span(o).first(n));
}

void TCPConn::stamped(const TCPSegment& seg) {
  // Only a segment that does not lie beyond what we acknowledged may move
  // the echoed value, so that a later segment does not echo ahead.
  std::uint32_t v;
  if (!SeqAfter(seg.seq, rcv_acked_) && FindTimestamp(seg.options, &v) && SeqAfter(v, stamp_))
    stamp_ = v;
}

// --- segment construction ---

std::size_t TCPConn::header(std::span<std::uint8_t> b, std::uint32_t seq, std::uint8_t flags,
                            std::span<const std::uint8_t> options, std::size_t payload) {
  std::memcpy(b.data(), ip_, ip_size_);
  const std::size_t hl = 20 + (stamps_ ? 12 : 0) + options.size();
  std::span<std::uint8_t> t = b.subspan(ip_size_, hl);
  std::memset(t.data(), 0, 20);
  Put16(t, 0, flow_.dst.port);
  Put16(t, 2, flow_.src.port);
  Put32(t, 4, seq);
  Put32(t, 8, rcv_nxt_);
  t[12] = static_cast<std::uint8_t>(hl / 4 << 4);
  t[13] = flags;
  const std::int32_t free = std::max(window_ - rcv_len_, 0);
  const std::int64_t field = (flags & kTCPSyn) ? free : (free >> rcv_shift_);
  Put16(t, 14, static_cast<std::uint16_t>(std::min<std::int64_t>(field, 65535)));
  std::size_t at = 20;
  if (stamps_) {
    // A writer that let go of mu_ to send keeps its value: a segment built
    // meanwhile must not overtake it with a newer one.
    if (!sending_) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch());
      stamp_sent_ = stamp_base_ + static_cast<std::uint32_t>(ms.count());
    }
    for (std::uint8_t v : {1, 1, 8, 10}) t[at++] = v;
    Put32(t, at, stamp_sent_);
    Put32(t, at + 4, stamp_);
    at += 8;
  }
  if (!options.empty()) std::memcpy(t.data() + at, options.data(), options.size());
  SetIPLength(b.first(ip_size_), ip_size_ + hl + payload);
  rcv_acked_ = rcv_nxt_;
  rcv_advertised_ = free;
  return ip_size_ + hl;
}

void TCPConn::write(std::span<std::uint8_t> h, std::span<const std::uint8_t> payload) {
  std::span<std::uint8_t> t = h.subspan(ip_size_);
  Put16(t, 16, TransportChecksum(h.first(ip_size_), kProtoTCP, t, payload));
  (void)stack_.device().WritePacket(h, payload);
}

void TCPConn::send(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> options,
                   std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, 100> b;
  const std::size_t n = header(b, seq, flags, options, payload.size());
  write(std::span(b).first(n), payload);
}

// --- dispatch ---

bool TCPConn::Deliver(const TCPSegment& seg) {
  std::lock_guard lk(mu_);
  const std::uint8_t f = seg.flags;
  if (err_) return (f & (kTCPSyn | kTCPRst | kTCPAck)) != kTCPSyn;
  const TCPState s = at();
  if (s == TCPState::kSynSent) {
    if (!(f & kTCPAck)) return true;
    // Not about our SYN: the stack answers it with a reset, unless it is one.
    if (seg.ack != snd_nxt_) return (f & kTCPRst) != 0;
    if (f & kTCPRst) {
      abort(ErrConnectionRefused());
    } else if (f & kTCPSyn) {
      synchronize(seg);
      transition(TCPState::kEstablished);
      snd_una_ = snd_base_ = seg.ack;
      stalled_ = 0;
      retransmits_ = 0;
      if (timed_at_ != TimePoint{}) clocked();
      stack_.opened();
      opened_->Close();
      opened_.reset();
      sendAck();
    }
    return true;
  }
  if (f & kTCPRst) {
    if (seg.seq - rcv_nxt_ <= static_cast<std::uint32_t>(window_) ||
        (PeerFinished(s) && seg.seq + 1 == rcv_nxt_))
      abort(ErrConnectionReset());
    return true;
  }
  if (f & kTCPSyn) {
    if (s == TCPState::kSynReceived && rcv_nxt_ == seg.seq + 1) {
      sendSyn();
      timed_at_ = {};
      return true;
    }
    if (closed_ && !(f & kTCPAck) && !stack_.verify()) {
      abort(ErrConnectionReset());
      return false;
    }
    sendAck();
    return true;
  }
  if (!(f & kTCPAck)) return true;
  if (stamps_) stamped(seg);
  if (s != TCPState::kSynReceived) {
    acknowledge(seg);
  } else {
    if (seg.ack != snd_nxt_) return true;
    snd_una_ = snd_base_ = seg.ack;
    snd_wnd_ = Scaled(seg.window, snd_shift_);
    stalled_ = 0;
    retransmits_ = 0;
    if (timed_at_ != TimePoint{}) clocked();
    transition(TCPState::kEstablished);
    stack_.opened();
    ConnectionHandler* h = stack_.handler();
    net::Destination dst{flow_.dst.ip.ToAddress(), net::Port(flow_.dst.port), net::TCP};
    if (!h || !tasks_ || !tasks_->Spawn(h, shared_from_this(), dst)) {
      common::errors::LogWarning(common::context::Background(),
                                 "[tun] cannot start a task for the connection to ", dst.NetAddr(),
                                 ", reset");
      reset();
      return true;
    }
  }
  receive(seg);
  // Both FINs are in and acknowledged; the end waits until this segment is
  // answered.
  if (at() == TCPState::kTimeWait || (at() == TCPState::kLastAck && snd_una_ == snd_nxt_))
    abort(io::ErrClosedPipe());
  return true;
}

void TCPConn::Unreachable(std::uint32_t seq) {
  // Only our own SYN gives up on an ICMP error; an established connection
  // rides out a transient one.
  std::lock_guard lk(mu_);
  if (!err_ && at() == TCPState::kSynSent && seq == snd_una_) abort(ErrDestinationUnreachable());
}

void TCPConn::ResetIfOpen() {
  std::lock_guard lk(mu_);
  if (!err_) reset();
}

void TCPConn::reset() {
  send(snd_nxt_, kTCPRst | kTCPAck);
  abort(io::ErrClosedPipe());
}

void TCPConn::abort(const error& e) {
  if (err_) return;
  err_ = e;
  transition(TCPState::kClosed);
  if (timer_) clock_.Disarm(timer_);  // a tick waiting for mu_ finds err_ set
  armed_ = false;
  if (opened_) {
    opened_->Close();
    opened_.reset();
  }
  rcv_held_.clear();
  while (snd_queue_.size() > writing_) snd_queue_.pop_front();
  readable_.notify_all();
  writable_.notify_all();
  stack_.remove(this, flow_);
}

error TCPConn::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  const bool unread = rcv_len_ > 0;
  buf::ReleaseMulti(rcv_queue_);
  rcv_len_ = 0;
  if (err_) return nullptr;
  if (unread || writing_ != 0) {
    reset();
    return nullptr;
  }
  readable_.notify_all();
  if (!FinSent(at())) sendFin();
  arm(kTick);
  return nullptr;
}

error TCPConn::CloseWrite() {
  std::lock_guard lk(mu_);
  if (err_ || FinSent(at())) return nullptr;
  // The FIN follows the last byte sent; a write still under way has no last byte yet.
  if (writing_ != 0) {
    reset();
    return nullptr;
  }
  sendFin();
  arm(kTick);
  return nullptr;
}

void TCPConn::sendFin() {
  send(snd_nxt_, kTCPFin | kTCPAck);
  transition(at() == TCPState::kCloseWait ? TCPState::kLastAck : TCPState::kFinWait1);
  snd_nxt_ += 1;
}

error TCPConn::Reset() {
  std::lock_guard lk(mu_);
  if (!err_) reset();
  return nullptr;
}

net::SocketAddr TCPConn::LocalAddr() const {
  return net::IPSocketAddr(net::SocketAddr::Kind::TCP, flow_.dst.ip.bytes(), flow_.dst.port);
}
net::SocketAddr TCPConn::RemoteAddr() const {
  return net::IPSocketAddr(net::SocketAddr::Kind::TCP, flow_.src.ip.bytes(), flow_.src.port);
}

// --- receiving ---

void TCPConn::sendAck() {
  if (sending_) {
    ack_wanted_ = true;
    return;
  }
  if (!sack_ || rcv_held_.empty()) {
    send(snd_nxt_, kTCPAck);
    return;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  std::size_t first = SIZE_MAX;
  for (const Held& h : rcv_held_) {
    if (runs.empty() || runs.back().second != h.seq) {
      runs.push_back({h.seq, h.end()});
    } else {
      runs.back().second = h.end();
    }
    if (h.seq == rcv_last_) first = runs.size() - 1;
  }
  std::array<std::uint8_t, 36> o{};
  o[0] = 1;
  o[1] = 1;
  o[2] = 5;
  std::size_t n = 0;
  auto put = [&](const std::pair<std::uint32_t, std::uint32_t>& r) {
    Put32(o, 4 + 8 * n, r.first);
    Put32(o, 8 + 8 * n, r.second);
    ++n;
  };
  // The timestamp option leaves room for one block less.
  const std::size_t limit = (first == SIZE_MAX ? 3 : 4) - (stamps_ ? 1 : 0);
  if (first != SIZE_MAX) put(runs[first]);
  for (std::size_t i = 0; i < runs.size() && n < limit; ++i)
    if (i != first) put(runs[i]);
  o[3] = static_cast<std::uint8_t>(2 + 8 * n);
  send(snd_nxt_, kTCPAck, std::span(o).first(4 + 8 * n));
}

void TCPConn::hold(std::uint32_t seq, std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < rcv_held_.size() && SeqAfter(seq, rcv_held_[at].seq)) ++at;
  if (at > 0) {
    const std::uint32_t prev_end = rcv_held_[at - 1].end();
    if (SeqAfter(prev_end, seq)) {
      const std::uint32_t cut = prev_end - seq;
      if (cut >= bytes.size()) return;
      bytes = bytes.subspan(cut);
      seq = prev_end;
    }
  }
  if (at < rcv_held_.size()) {
    const std::uint32_t next = rcv_held_[at].seq;
    if (SeqAfter(seq + static_cast<std::uint32_t>(bytes.size()), next)) {
      const std::uint32_t keep = next - seq;
      if (static_cast<std::int32_t>(keep) <= 0) return;
      bytes = bytes.first(keep);
    }
  }
  if (bytes.empty() || rcv_held_.size() >= kMaxHeld) return;
  rcv_held_.insert(rcv_held_.begin() + static_cast<std::ptrdiff_t>(at),
                   Held{seq, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  rcv_last_ = seq;
}

void TCPConn::receive(const TCPSegment& seg) {
  std::span<const std::uint8_t> payload = seg.payload;
  std::uint32_t seq = seg.seq;
  bool fin = seg.flags & kTCPFin;
  // A large in-order segment that fits the window moves into the queue in
  // the reader's own buffers; anything else is joined and copied.
  const std::size_t total = payload.size() + seg.missing;
  const bool kept =
      seg.missing > 0 && stack_.segments() && total >= 4096 && seq == rcv_nxt_ &&
      static_cast<std::int64_t>(window_) - rcv_len_ >= static_cast<std::int64_t>(total);
  if (seg.missing > 0 && !kept) payload = stack_.whole(*seg.read, payload, seg.missing);
  if (payload.empty() && !fin) {
    if (SeqAfter(rcv_nxt_, seq)) sendAck();
    return;
  }
  if (SeqAfter(rcv_nxt_, seq)) {
    const std::uint32_t d = rcv_nxt_ - seq;
    if (d > payload.size() || (d == payload.size() && !fin)) {
      sendAck();
      return;
    }
    payload = payload.subspan(d);
    seq = rcv_nxt_;
  }
  if (PeerFinished(at())) {
    sendAck();
    return;
  }
  if (closed_ && !payload.empty()) {
    reset();
    return;
  }
  bool immediate = !rcv_held_.empty();
  const std::int64_t room = static_cast<std::int32_t>(rcv_nxt_ + static_cast<std::uint32_t>(window_) -
                                                      static_cast<std::uint32_t>(rcv_len_) - seq);
  if (static_cast<std::int64_t>(payload.size()) > room) {
    payload = payload.first(static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
    fin = false;
    immediate = true;
  }
  if (seq != rcv_nxt_) {
    hold(seq, payload);
    if (fin) {
      rcv_end_ = seq + static_cast<std::uint32_t>(payload.size());
      rcv_ends_ = true;
    }
    sendAck();
    return;
  }
  const std::size_t n = kept ? total : payload.size();
  if (kept) {
    stack_.keep(*seg.read, rcv_queue_, payload, seg.missing);
  } else {
    buf::MergeBytes(rcv_queue_, payload);
  }
  rcv_len_ += static_cast<std::int32_t>(n);
  rcv_nxt_ += static_cast<std::uint32_t>(n);
  if (!fin) {
    while (!rcv_held_.empty() && SeqAtOrAfter(rcv_nxt_, rcv_held_.front().seq)) {
      Held& h = rcv_held_.front();
      if (SeqAfter(h.end(), rcv_nxt_)) {
        auto rest = std::span<const std::uint8_t>(h.data).subspan(rcv_nxt_ - h.seq);
        buf::MergeBytes(rcv_queue_, rest);
        rcv_len_ += static_cast<std::int32_t>(rest.size());
        rcv_nxt_ = h.end();
      }
      rcv_held_.erase(rcv_held_.begin());
    }
  }
  fin = fin || (rcv_ends_ && rcv_nxt_ == rcv_end_);
  if (fin) {
    transition(at() == TCPState::kEstablished ? TCPState::kCloseWait
               : at() == TCPState::kFinWait1  ? TCPState::kClosing
                                              : TCPState::kTimeWait);
    rcv_nxt_ += 1;
  }
  readable_.notify_all();
  if (fin || immediate) {
    sendAck();
  } else if (rcv_nxt_ - rcv_acked_ < static_cast<std::uint32_t>(window_ / 4)) {
    arm(kTick);
  } else {
    sendAck();
  }
}

// --- reading ---

bool TCPConn::readReady() const { return rcv_len_ > 0 || PeerFinished(at()) || closed_ || err_; }

bool TCPConn::wait(std::unique_lock<tivane::platform::sync::Mutex>& lk, error* out) {
  readable_.wait(lk, [&] { return readReady(); });
  if (rcv_len_ > 0) return true;
  // A stream the peer had finished ended there, whatever came after.
  *out = err_ && !PeerFinished(lived()) ? err_ : io::ErrEOF();
  return false;
}

void TCPConn::taken(std::int32_t n) {
  rcv_len_ -= n;
  if (!err_ && (rcv_nxt_ != rcv_acked_ || rcv_advertised_ < window_ / 2)) sendAck();
}

buf::ReadResult TCPConn::ReadMultiBuffer() {
  std::unique_lock lk(mu_);
  return takeAll(lk);
}

buf::ReadResult TCPConn::ReadMultiBufferWithin(common::clock::Duration timeout) {
  std::unique_lock lk(mu_);
  if (!readable_.wait_for(lk, timeout, [&] { return readReady(); })) return {};
  return takeAll(lk);
}

buf::ReadResult TCPConn::takeAll(std::unique_lock<tivane::platform::sync::Mutex>& lk) {
  error e;
  if (!wait(lk, &e)) return {{}, e};
  buf::MultiBuffer mb = std::move(rcv_queue_);
  rcv_queue_ = {};
  taken(rcv_len_);
  return {std::move(mb), nullptr};
}

io::IOResult TCPConn::Read(std::span<std::uint8_t> p) {
  if (p.empty()) return {0, nullptr};
  std::unique_lock lk(mu_);
  error e;
  if (!wait(lk, &e)) return {0, e};
  const std::int32_t n = buf::SplitBytes(rcv_queue_, p);
  taken(n);
  return {static_cast<std::size_t>(n), nullptr};
}

// --- sending ---

std::span<const std::uint8_t> TCPConn::queued(std::uint32_t from, std::size_t limit) {
  std::size_t off = from - snd_base_;
  for (auto& b : snd_queue_) {
    const auto len = static_cast<std::size_t>(b->Len());
    if (off >= len) {
      off -= len;
      continue;
    }
    return b->Bytes().subspan(off, std::min(len - off, limit));
  }
  return {};
}

void TCPConn::release() {
  while (snd_queue_.size() > writing_) {
    const auto len = static_cast<std::uint32_t>(snd_queue_.front()->Len());
    if (SeqAfter(snd_base_ + len, snd_una_)) break;
    snd_base_ += len;
    snd_queue_.pop_front();
  }
}

error TCPConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  std::unique_lock lk(mu_);
  std::uint32_t total = 0;
  std::size_t count = 0;
  if (err_ || closed_) {
    buf::ReleaseMulti(mb);
    return io::ErrClosedPipe();
  }
  for (auto& b : mb) {
    if (!b || b->IsEmpty()) continue;
    total += static_cast<std::uint32_t>(b->Len());
    snd_queue_.push_back(std::move(b));
    ++count;
  }
  buf::ReleaseMulti(mb);
  writing_ = count;
  const std::uint32_t end = snd_nxt_ + total;
  while (snd_nxt_ != end) {
    while (!err_) {
      const std::uint32_t s = space();
      if (s >= std::min<std::uint32_t>(static_cast<std::uint32_t>(mss_), end - snd_nxt_) ||
          (s > 0 && snd_una_ == snd_nxt_))
        break;
      blocked_ = true;
      arm(kTick);
      writable_.wait(lk);
      blocked_ = false;
    }
    if (err_) break;
    const auto mss = static_cast<std::size_t>(mss_);
    std::size_t a = std::min<std::size_t>(space(), segmenter_ ? kMaxSegment : mss);
    if (a > mss) a -= a % mss;
    std::array<std::span<const std::uint8_t>, kMaxPieces> pieces;
    std::size_t count_pieces = 0;
    std::uint32_t n = 0;
    for (std::size_t left = std::min<std::size_t>(a, end - snd_nxt_);
         left > 0 && count_pieces < (segmenter_ ? kMaxPieces : 1);) {
      auto piece = queued(snd_nxt_ + n, left);
      if (piece.empty()) break;
      pieces[count_pieces++] = piece;
      n += static_cast<std::uint32_t>(piece.size());
      left -= piece.size();
    }
    if (n == 0) break;
    std::array<std::uint8_t, 72> h;
    const std::size_t hl = header(h, snd_nxt_, snd_nxt_ + n == end ? (kTCPPsh | kTCPAck) : kTCPAck, {}, n);
    if (snd_una_ == snd_nxt_) stalled_ = 0;
    snd_nxt_ += n;
    if (timed_at_ == TimePoint{}) {
      timed_ = snd_nxt_;
      timed_at_ = clock_.Now();
    }
    arm(kTick);
    sending_ = true;
    lk.unlock();
    if (count_pieces == 1 && n <= mss) {
      write(std::span(h).first(hl), pieces[0]);
    } else {
      // The device cuts it into segments of mss and completes each checksum.
      (void)segmenter_->WriteSegment(std::span(h).first(hl), std::span(pieces).first(count_pieces),
                                     static_cast<std::uint16_t>(mss));
    }
    lk.lock();
    sending_ = false;
    if (ack_wanted_ && !err_) sendAck();
    ack_wanted_ = false;
  }
  const std::size_t mine = writing_;
  writing_ = 0;
  if (err_) {
    // abort left our buffers at the tail of the queue
    for (std::size_t i = 0; i < mine && !snd_queue_.empty(); ++i) snd_queue_.pop_back();
    return io::ErrClosedPipe();
  }
  release();
  return nullptr;
}

io::IOResult TCPConn::Write(std::span<const std::uint8_t> p) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, p);
  if (error e = WriteMultiBuffer(std::move(mb))) return {0, e};
  return {p.size(), nullptr};
}

// --- acknowledgements, recovery, congestion ---

void TCPConn::clocked() {
  rtt_.Sample((clock_.Now() - timed_at_).count());
  timed_at_ = {};
  retransmit_ticks_ = rtt_.TimeoutTicks();
}

void TCPConn::startRecovery(std::uint32_t outstanding) {
  const auto two = static_cast<std::uint32_t>(2 * mss_);
  ssthresh_ = cwnd_ = std::max(std::min(cwnd_, outstanding) / 2, two);
  recovering_ = true;
  recover_ = snd_nxt_;
  resent_ = snd_una_;
  timed_at_ = head_at_ = {};
  lost_ = snd_una_ + std::min(static_cast<std::uint32_t>(mss_), outstanding);
}

void TCPConn::acknowledge(const TCPSegment& seg) {
  std::uint32_t acked = seg.ack - snd_una_;
  const std::uint32_t outstanding = snd_nxt_ - snd_una_;
  if (acked > outstanding) return;
  const std::uint32_t new_wnd = Scaled(seg.window, snd_shift_);
  const auto mss = static_cast<std::uint32_t>(mss_);
  if (acked == 0) {
    if (outstanding != 0 && new_wnd == snd_wnd_ && seg.payload.empty() && !(seg.flags & kTCPFin))
      dup_acks_ += 1;
  } else {
    snd_una_ = seg.ack;
    if (snd_una_ == snd_nxt_) {
      // Our FIN is acknowledged; LAST-ACK ends in Deliver.
      if (at() == TCPState::kFinWait1) transition(TCPState::kFinWait2);
      if (at() == TCPState::kClosing) transition(TCPState::kTimeWait);
    }
    dup_acks_ = 0;
    stalled_ = 0;
    retransmits_ = 0;
    release();
    sacked_.Acked(snd_una_);
    if (SeqAfter(snd_una_, resent_)) resent_ = snd_una_;
    if (timed_at_ != TimePoint{} && SeqAtOrAfter(snd_una_, timed_)) clocked();
    const bool was_recovering = recovering_;
    if (recovering_) {
      if (SeqAtOrAfter(snd_una_, recover_)) {
        recovering_ = false;
      } else {
        const std::uint32_t to = snd_una_ + std::min(mss, recover_ - snd_una_);
        if (SeqAfter(to, lost_)) lost_ = to;
        head_at_ = clock_.Now();
      }
    }
    if (outstanding >= cwnd_ / 2) {
      if (cwnd_ < ssthresh_) {
        std::uint32_t inc = acked;
        if (was_recovering) inc = std::min(inc, 2 * mss);
        cwnd_ = std::min(cwnd_ + inc, ssthresh_);
      } else if (!recovering_) {
        const auto inc = std::max<std::uint32_t>(
            static_cast<std::uint32_t>(std::uint64_t{mss} * acked / cwnd_), 1);
        cwnd_ = std::min<std::uint32_t>(cwnd_ + inc, static_cast<std::uint32_t>(window_));
      }
    }
  }
  if (sack_) {
    ForEachSackBlock(seg.options, [&](std::uint32_t l, std::uint32_t r) {
      if (SackBlockValid(l, r, snd_una_, snd_nxt_)) sacked_.Add(l, r);
    });
  }
  if (!recovering_ && snd_una_ != snd_nxt_ && (!sacked_.ranges.empty() || (!sack_ && dup_acks_ >= 3))) {
    startRecovery(snd_nxt_ - snd_una_);
  }
  if (recovering_) {
    if (acked == 0 && rtt_.srtt != 0 && head_at_ != TimePoint{}) {
      const std::int64_t limit = std::max<std::int64_t>(
          rtt_.srtt + std::max(rtt_.srtt / 4, 4 * rtt_.rttvar), std::chrono::nanoseconds(std::chrono::milliseconds(25)).count());
      if ((clock_.Now() - head_at_).count() > limit) {
        std::uint32_t cursor = snd_una_, hole_end = 0;
        bool found = false;
        for (auto& [s, e] : sacked_.ranges) {
          if (SeqAfter(s, cursor)) {
            hole_end = s;
            found = true;
            break;
          }
          if (SeqAfter(e, cursor)) cursor = e;
        }
        if (!found) hole_end = SeqAfter(lost_, cursor) ? lost_ : cursor;
        if (cursor == snd_una_ && hole_end != cursor) {
          retransmit(snd_una_, snd_una_ + std::min(mss, hole_end - cursor));
          head_at_ = {};
          stalled_ = 0;
        }
      }
    }
    resend();
  }
  snd_wnd_ = new_wnd;
  if (blocked_) {
    const std::uint32_t eff = std::min(snd_wnd_, static_cast<std::uint32_t>(window_));
    const std::uint32_t threshold = eff > cwnd_ ? mss : eff / 2;
    if (snd_una_ == snd_nxt_ || space() >= threshold) writable_.notify_all();
  }
}

std::uint32_t TCPConn::flight() const {
  std::uint32_t p = snd_nxt_ - snd_una_;
  if (!recovering_) return p;
  std::uint32_t cursor = resent_;
  for (auto& [s, e] : sacked_.ranges) {
    p -= SeqAfter(s, cursor) ? e - cursor : e - s;
    if (SeqAfter(e, cursor)) cursor = e;
  }
  if (SeqAfter(lost_, cursor)) p -= lost_ - cursor;
  return p;
}

std::uint32_t TCPConn::space() const {
  const std::uint32_t eff = std::min(snd_wnd_, static_cast<std::uint32_t>(window_));
  const std::uint32_t out = snd_nxt_ - snd_una_;
  const std::uint32_t fl = flight();
  if (eff <= out || fl >= cwnd_) return 0;
  return std::min(cwnd_ - fl, eff - out);
}

void TCPConn::resend() {
  const auto mss = static_cast<std::uint32_t>(mss_);
  for (;;) {
    std::uint32_t cursor = resent_, hole_end = 0;
    bool found = false;
    for (auto& [s, e] : sacked_.ranges) {
      if (SeqAfter(s, cursor)) {
        hole_end = s;
        found = true;
        break;
      }
      if (SeqAfter(e, cursor)) cursor = e;
    }
    if (!found) hole_end = lost_;
    if (!SeqAfter(hole_end, cursor)) return;
    std::uint32_t allowance = mss;
    if (cursor != snd_una_) {
      const std::uint32_t pipe = flight();
      if (cwnd_ < mss + pipe) return;
      allowance = cwnd_ - pipe;
    }
    const std::uint32_t end = cursor + std::min(allowance, hole_end - cursor);
    if (cursor == snd_una_) {
      head_at_ = clock_.Now();
      stalled_ = 0;
    }
    retransmit(cursor, end);
    resent_ = end;
  }
}

void TCPConn::retransmit(std::uint32_t from, std::uint32_t to) {
  bool fin = false;
  if (SeqAtOrAfter(to, snd_nxt_)) {
    fin = FinSent(at());
    to = fin ? snd_nxt_ - 1 : snd_nxt_;
  }
  while (SeqAfter(to, from)) {
    auto piece = queued(from, std::min<std::size_t>(to - from, static_cast<std::size_t>(mss_)));
    if (piece.empty()) break;
    send(from, kTCPAck, {}, piece);
    from += static_cast<std::uint32_t>(piece.size());
  }
  if (fin && from == to) send(to, kTCPFin | kTCPAck);
}

// --- the timer ---

void TCPConn::arm(Duration d) {
  if (armed_ || err_) return;
  armed_ = true;
  if (timer_ && clock_.Rearm(timer_, d)) return;
  std::weak_ptr<TCPConn> self = weak_from_this();
  timer_ = clock_.Arm(d, [self] {
    if (auto c = self.lock()) c->tick();
  });
  if (!timer_) armed_ = false;  // the timer table is full
}

void TCPConn::tick() {
  std::lock_guard lk(mu_);
  armed_ = false;
  if (err_) return;
  if (rcv_nxt_ != rcv_acked_) sendAck();
  if (snd_una_ != snd_nxt_) {
    stalled_ += 1;
    bool due = stalled_ >= retransmit_ticks_;
    const bool opening = Opening(at());
    if (!opening && retransmits_ > 0) {
      const std::int64_t floor = std::max<std::int64_t>(rtt_.TimeoutTicks(), 20) << std::min<std::int64_t>(lost_ticks_ / 600, 32);
      due = due || stalled_ >= floor;
    }
    if (due) {
      retransmits_ += 1;
      lost_ticks_ = retransmits_ == 1 ? 0 : lost_ticks_ + stalled_;
      if ((!opening && lost_ticks_ > kLostTicksLimit) || (opening && retransmits_ > kSynRetries)) {
        abort(ErrConnectionTimedOut());
        return;
      }
      stalled_ = 0;
      retransmit_ticks_ = std::min(2 * retransmit_ticks_, kMaxBackoffTicks);
      if (!opening) {
        const std::uint32_t outstanding = snd_nxt_ - snd_una_;
        if (!recovering_)
          ssthresh_ = std::max(std::min(cwnd_, outstanding) / 2, static_cast<std::uint32_t>(2 * mss_));
        recovering_ = true;
        recover_ = snd_nxt_;
        resent_ = snd_una_;
        timed_at_ = head_at_ = {};
        cwnd_ = static_cast<std::uint32_t>(mss_);
        lost_ = snd_nxt_;
        resend();
      } else {
        sendSyn();
        timed_at_ = {};
      }
    }
    arm(kTick);
  } else if (blocked_) {
    stalled_ += 1;
    if (stalled_ % 10 == 0) send(snd_una_ - 1, kTCPAck);
    arm(kTick);
  } else if (closed_) {
    // FIN-WAIT-2 after Close: a peer that never finishes gets 30 s.
    if (!lingered_) {
      lingered_ = true;
      arm(kLinger);
    } else {
      reset();
    }
  }
}

void TCPConn::Shrink(std::uint32_t seq, int path_mtu) {
  std::lock_guard lk(mu_);
  const std::int64_t nmss = std::max<std::int64_t>(
      path_mtu - static_cast<std::int64_t>(ip_size_) - (stamps_ ? 32 : 20), kMinMSS);
  const std::uint32_t outstanding = snd_nxt_ - snd_una_;
  if (err_ || Opening(at()) || seq - snd_una_ >= outstanding || nmss >= mss_) return;
  mss_ = nmss;
  recovering_ = true;
  recover_ = lost_ = snd_nxt_;
  timed_at_ = {};
  resent_ = snd_una_ + std::min(static_cast<std::uint32_t>(nmss), outstanding);
  head_at_ = clock_.Now();
  retransmit(snd_una_, resent_);
}

TCPConn::State TCPConn::state() {
  std::lock_guard lk(mu_);
  return {mss_,
          retransmit_ticks_,
          rtt_.srtt,
          rtt_.rttvar,
          cwnd_,
          ssthresh_,
          snd_wnd_,
          snd_una_,
          snd_nxt_,
          rcv_nxt_,
          snd_shift_,
          rcv_shift_,
          sack_,
          stamps_,
          recovering_,
          blocked_,
          stamp_,
          sacked_.ranges.size(),
          rcv_held_.size(),
          err_,
          at()};
}

// --- handler tasks ---

TCPTasks::~TCPTasks() {
  std::vector<Task> all;
  {
    std::lock_guard lk(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.t.join();
}

bool TCPTasks::Spawn(ConnectionHandler* h, std::shared_ptr<TCPConn> conn, net::Destination dst) {
  std::lock_guard lk(mu_);
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.t.join();
    return true;
  });
  if (tasks_.size() >= kMaxTCPTasks) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  common::task::Owned t;
  try {
    t = common::task::Owned([h, conn = std::move(conn), dst = std::move(dst), done]() mutable {
      try {
        h->HandleConnection(conn, dst);
      } catch (const std::system_error&) {
        // A task of the flow's own could not start: this flow ends, the rest go on.
        common::errors::LogWarning(common::context::Background(),
                                   "[tun] cannot start a task for the connection to ",
                                   dst.NetAddr(), ", reset");
        (void)conn->Reset();
      } catch (...) {
        // Any other fault of the flow ends it alone: its connection is reset
        // and the stack and every other flow go on.
        common::errors::LogWarning(common::context::Background(), "[tun] the connection to ",
                                   dst.NetAddr(), " failed: ", common::task::CurrentExceptionText(),
                                   ", reset");
        (void)conn->Reset();
      }
      conn->Close();
      conn.reset();
      done->store(true);
    });
  } catch (const std::system_error&) {
    return false;  // out of threads: the caller refuses the connection
  }
  tasks_.push_back({std::move(t), done});
  return true;
}

void EnableTCP(Stack& stack) {
  auto tasks = std::make_shared<TCPTasks>();
  stack.SetTCPEndpointFactory([tasks](Stack& s, const TCPSegment& syn) -> std::shared_ptr<TCPEndpoint> {
    return TCPConn::Accept(s, tasks.get(), syn);
  });
}

}  // namespace korrin::proxy::tun
