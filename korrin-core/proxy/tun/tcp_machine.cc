/*
 * Runs one TCP connection as a state machine that does no I/O itself: each public event clears one
 * shared action record, updates sequence, window and timer state, and returns that record for the
 * caller to carry out. Step takes incoming segments through the handshake, then acknowledge for
 * the sending side and receive for the reading side. A write goes Queue, then Next and Sent in
 * turn, then Finish, while Tick drives delayed ACKs, retransmission, window probes and the linger.
 * Everything that ends the connection goes through abort, which sets err_, and later events check
 * err_ first. All sequence arithmetic is modulo 2^32, so differences and the Seq helpers stand in
 * for plain comparisons.
 */
#include "proxy/tun/tcp_machine.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "common/errors/errors.h"

namespace korrin::proxy::tun {

namespace errors = common::errors;
namespace buf = common::buf;
using common::clock::Duration;
using common::clock::TimePoint;

// A function-local static is built on the first call and shared by later ones, which is what lets
// callers compare these errors by identity.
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

// The shift is done in 64 bits and a count of 32 or more gives 0, so an odd shift from the peer is
// not undefined behaviour. A field of 1000 with shift 7 means 128000 bytes.
std::uint32_t ScaledWindow(std::uint16_t field, std::uint8_t shift) {
  return shift >= 32 ? 0 : static_cast<std::uint32_t>(std::uint64_t{field} << shift);
}

// The handshake is still under way.
bool Opening(TCPState s) { return s == TCPState::kSynSent || s == TCPState::kSynReceived; }
// The peer's FIN is in (counted in rcv_nxt_).
bool PeerFinished(TCPState s) {
  // kClosed is not in this set nor in FinSent's, so code that asks after the end has to pass
  // lived() rather than state_.
  return s == TCPState::kCloseWait || s == TCPState::kClosing || s == TCPState::kLastAck ||
         s == TCPState::kTimeWait;
}
// Our FIN has been sent (counted in snd_nxt_).
bool FinSent(TCPState s) {
  return s == TCPState::kFinWait1 || s == TCPState::kFinWait2 || s == TCPState::kClosing ||
         s == TCPState::kTimeWait || s == TCPState::kLastAck;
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

bool TCPLegal(TCPState from, TCPState to) {
  using S = TCPState;
  // Any live state may end, but CLOSED has no way out, not even to itself. FIN-WAIT-1 has no
  // direct step to TIME-WAIT because acknowledge goes through FIN-WAIT-2 before receive sees the
  // peer's FIN.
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

// One record is reused for each event, so whatever the caller still needs from the last one must
// be consumed before the next call. handled starts as true, and the few cases meant for the stack
// clear it.
void TCPActions::Clear() {
  timer = Timer::kNone;
  delay = {};
  out.clear();
  data.reset();
  held.clear();
  readable = writable = accepted = connected = false;
  ended = nullptr;
  moves.clear();
  handled = true;
  send.reset();
  wait = false;
}

// --- creation and handshake ---

TCPMachine::TCPMachine(const TCPConfig& cfg, TCPState first, std::uint32_t isn, TimePoint now)
    : cfg_(cfg), state_(first) {
  opt_.mss = cfg.own_mss;
  // Starting the threshold at the full window lets slow start run until the first loss or until
  // the window is filled.
  ssthresh_ = static_cast<std::uint32_t>(cfg.window);
  timed_at_ = now;
  snd_una_ = isn;
  // The SYN takes one sequence number. Until it is acknowledged snd_una_ stays at isn, which is
  // also the number sendSyn repeats.
  snd_nxt_ = isn + 1;
}

TCPMachine TCPMachine::Accept(const TCPConfig& cfg, const TCPSegment& syn, std::uint32_t isn,
                              TimePoint now) {
  TCPMachine m(cfg, TCPState::kSynReceived, isn, now);
  m.synchronize(syn);
  return m;
}

TCPMachine TCPMachine::Dial(const TCPConfig& cfg, std::uint32_t isn, TimePoint now) {
  TCPMachine m(cfg, TCPState::kSynSent, isn, now);
  m.opt_.sack = true;
  m.opt_.stamps = cfg.allow_stamps;
  // A shift of 5 lets the 16-bit field announce up to 65535 * 32 = 2097120 bytes. These are
  // offers: synchronize replaces opt_ with what the SYN-ACK settles.
  m.opt_.rcv_shift = 5;
  return m;
}

TCPActions& TCPMachine::begin() {
  act_.Clear();
  return act_;
}

// Uses lived(), so a connection that completed its handshake still counts as established after it
// has closed.
bool TCPMachine::established() const { return !Opening(lived()); }
bool TCPMachine::finSent() const { return FinSent(state_); }
bool TCPMachine::peerFinished() const { return PeerFinished(state_); }

void TCPMachine::move(TCPState to) {
  assert(TCPLegal(state_, to) && "no such move between TCP states");
  // The old state must be saved before state_ is overwritten, since ReadEnd and established ask
  // about it after the end.
  if (to == TCPState::kClosed) ended_in_ = state_;
  act_.moves.emplace_back(state_, to);
  state_ = to;
}

void TCPMachine::arm(Duration d) {
  // A pending timer keeps its earlier deadline, so arming again neither postpones nor shortens it.
  // Tick marks the timer idle first, which is why it can arm the next one.
  if (timer_ == TCPTimer::kPending || err_) return;
  timer_ = TCPTimer::kPending;
  act_.timer = TCPActions::Timer::kArm;
  act_.delay = d;
}

void TCPMachine::synchronize(const TCPSegment& syn) {
  rcv_nxt_ = syn.seq + 1;
  // The window in a SYN is not scaled. The peer's shift applies from the first segment after it.
  snd_wnd_ = syn.window;
  const std::uint32_t stamp = opt_.stamp;
  opt_ = ParseSynOptions(syn.options, opt_.mss, cfg_.allow_stamps);
  // Parsing replaces the whole of opt_, so the previous echo value is put back when timestamps
  // were not agreed.
  if (!opt_.stamps) opt_.stamp = stamp;
  // The initial congestion window is ten segments, 14600 bytes with an MSS of 1460. It has to
  // follow the parsing, which settles the MSS.
  cwnd_ = static_cast<std::uint32_t>(10 * opt_.mss);
}

void TCPMachine::sendSyn() {
  // Twelve bytes hold all three options: MSS takes 4, SACK-permitted 4 with its two padding NOPs,
  // and window scale 4 with one. Each group stays a multiple of four, as the TCP header length
  // requires.
  std::array<std::uint8_t, 12> o{};
  std::size_t n = 0;
  o[n++] = 2;
  o[n++] = 4;
  Put16(o, n, static_cast<std::uint16_t>(cfg_.own_mss));
  n += 2;
  if (opt_.sack) {
    for (std::uint8_t b : {1, 1, 4, 2}) o[n++] = b;
  }
  if (opt_.rcv_shift != 0) {
    for (std::uint8_t b : {std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{3}, opt_.rcv_shift})
      o[n++] = b;
  }
  emit(snd_una_, state_ == TCPState::kSynSent ? kTCPSyn : (kTCPSyn | kTCPAck),
       std::span(o).first(n));
}

void TCPMachine::stamped(const TCPSegment& seg) {
  // Only a segment that does not lie beyond what we acknowledged may move
  // the echoed value, so that a later segment does not echo ahead.
  std::uint32_t v;
  if (!SeqAfter(seg.seq, rcv_acked_) && FindTimestamp(seg.options, &v) && SeqAfter(v, opt_.stamp))
    opt_.stamp = v;
}

// --- segments out ---

TCPOut TCPMachine::head(std::uint32_t seq, std::uint8_t flags) {
  // Every segment built here carries the current ACK, so making one settles the delayed-ACK state
  // as well. A caller that drops the result would leave the peer unacknowledged.
  TCPOut o;
  o.seq = seq;
  o.ack = rcv_nxt_;
  o.flags = flags;
  const std::int32_t free = std::max(cfg_.window - rcv_len_, 0);
  // The window in a SYN goes out unscaled. Later ones are shifted down, so 1000000 free bytes with
  // shift 5 are sent as 31250, and anything too big for the field is capped at 65535.
  const std::int64_t field = (flags & kTCPSyn) ? free : (free >> opt_.rcv_shift);
  o.window = static_cast<std::uint16_t>(std::min<std::int64_t>(field, 65535));
  o.echo = opt_.stamp;
  rcv_acked_ = rcv_nxt_;
  rcv_owed_ = 0;
  rcv_advertised_ = free;
  return o;
}

void TCPMachine::emit(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> options,
                      std::span<const std::uint8_t> payload) {
  TCPOut& o = act_.out.emplace_back(head(seq, flags));
  o.options_len = static_cast<std::uint8_t>(options.size());
  if (!options.empty()) std::memcpy(o.options.data(), options.data(), options.size());
  o.payload = payload;
}

// --- dispatch ---

const TCPActions& TCPMachine::Step(const TCPSegment& seg, TimePoint now) {
  TCPActions& a = begin();
  const std::uint8_t f = seg.flags;
  if (err_) {
    // After the end, a bare SYN is left to the stack, as it may open a new connection on the same
    // addresses. Everything else is swallowed here.
    a.handled = (f & (kTCPSyn | kTCPRst | kTCPAck)) != kTCPSyn;
    return a;
  }
  if (state_ == TCPState::kSynSent) {
    if (!(f & kTCPAck)) return a;
    // Not about our SYN: the stack answers it with a reset, unless it is one.
    if (seg.ack != snd_nxt_) {
      a.handled = (f & kTCPRst) != 0;
      return a;
    }
    if (f & kTCPRst) {
      abort(ErrConnectionRefused());
    } else if (f & kTCPSyn) {
      synchronize(seg);
      move(TCPState::kEstablished);
      // snd_base_ is the sequence number of the send queue's first byte, so it starts just past
      // the SYN.
      snd_una_ = snd_base_ = seg.ack;
      stalled_ = 0;
      retransmits_ = 0;
      // timed_at_ is cleared when the SYN is repeated, because its answer could belong to either
      // copy and would give a false round trip.
      if (timed_at_ != TimePoint{}) clocked(now);
      a.connected = true;
      sendAck();
    }
    return a;
  }
  if (f & kTCPRst) {
    // The subtraction is unsigned, so a number before rcv_nxt_ wraps to a huge value and fails the
    // window test. After the peer's FIN, a reset that does not count the FIN is one short of
    // rcv_nxt_ and is accepted too.
    if (seg.seq - rcv_nxt_ <= static_cast<std::uint32_t>(cfg_.window) ||
        (peerFinished() && seg.seq + 1 == rcv_nxt_))
      abort(ErrConnectionReset());
    return a;
  }
  if (f & kTCPSyn) {
    // The same SYN again means our SYN-ACK was lost or late, so it is repeated and the round-trip
    // sample given up.
    if (state_ == TCPState::kSynReceived && rcv_nxt_ == seg.seq + 1) {
      sendSyn();
      timed_at_ = {};
      return a;
    }
    // Once the application has closed, a fresh SYN ends this connection and is handed back to the
    // stack. Otherwise an unexpected SYN just gets an ACK with our current numbers.
    if (closed() && !(f & kTCPAck) && !cfg_.verify) {
      abort(ErrConnectionReset());
      a.handled = false;
      return a;
    }
    sendAck();
    return a;
  }
  if (!(f & kTCPAck)) return a;
  if (opt_.stamps) stamped(seg);
  if (state_ != TCPState::kSynReceived) {
    acknowledge(seg, now);
  } else {
    // An ACK of anything but our SYN does not complete the handshake, and the segment's data is
    // not taken either.
    if (seg.ack != snd_nxt_) return a;
    snd_una_ = snd_base_ = seg.ack;
    snd_wnd_ = ScaledWindow(seg.window, opt_.snd_shift);
    stalled_ = 0;
    retransmits_ = 0;
    if (timed_at_ != TimePoint{}) clocked(now);
    move(TCPState::kEstablished);
    a.accepted = true;
  }
  // This runs after acknowledge, so one segment that acknowledges our FIN and carries the peer's
  // passes through both moves. It also takes data that came with the handshake's last ACK.
  receive(seg);
  // Both FINs are in and acknowledged; the end waits until this segment is
  // answered.
  if (state_ == TCPState::kTimeWait || (state_ == TCPState::kLastAck && snd_una_ == snd_nxt_))
    abort(io::ErrClosedPipe());
  return a;
}

const TCPActions& TCPMachine::Open() {
  TCPActions& a = begin();
  if (err_) return a;
  // The tick is what repeats the SYN when no answer comes.
  arm(kTick);
  sendSyn();
  return a;
}

const TCPActions& TCPMachine::Unreachable(std::uint32_t seq) {
  // Only our own SYN gives up on an ICMP error; an established connection
  // rides out a transient one.
  TCPActions& a = begin();
  if (!err_ && state_ == TCPState::kSynSent && seq == snd_una_) abort(ErrDestinationUnreachable());
  return a;
}

const TCPActions& TCPMachine::Abandon(const error& why) {
  TCPActions& a = begin();
  if (!err_ && !established()) abort(why);
  return a;
}

const TCPActions& TCPMachine::Reset() {
  TCPActions& a = begin();
  if (!err_) reset();
  return a;
}

void TCPMachine::reset() {
  emit(snd_nxt_, kTCPRst | kTCPAck);
  abort(io::ErrClosedPipe());
}

void TCPMachine::abort(const error& e) {
  if (err_) return;
  // err_ is set before the move so that the two change together, and the check above makes a
  // second abort harmless: the first error stays.
  err_ = e;
  move(TCPState::kClosed);
  act_.timer = TCPActions::Timer::kStop;  // a tick waiting for the lock finds err_ set
  timer_ = TCPTimer::kIdle;
  // Buffers of a running write stay in the queue because the device may be reading them outside
  // the lock. Finish removes them later.
  rcv_held_.clear();
  while (snd_queue_.size() > writing_) snd_queue_.pop_front();
  act_.readable = act_.writable = true;
  act_.ended = e;
}

const TCPActions& TCPMachine::Close() {
  TCPActions& a = begin();
  if (local_ != TCPLocal::kOpen) return a;
  local_ = TCPLocal::kClosed;
  // Closing with unread data, or during a write, ends with a reset rather than a FIN, since a FIN
  // would tell the peer that its data was taken and ours was complete.
  const bool unread = rcv_len_ > 0;
  rcv_len_ = 0;
  if (err_) return a;
  if (unread || writing_ != 0) {
    reset();
    return a;
  }
  // Wakes a reader that is waiting, as ReadReady holds once the local side has closed.
  a.readable = true;
  if (!finSent()) sendFin();
  arm(kTick);
  return a;
}

const TCPActions& TCPMachine::CloseWrite() {
  TCPActions& a = begin();
  if (err_ || finSent()) return a;
  // The FIN follows the last byte sent; a write still under way has no last byte yet.
  if (writing_ != 0) {
    reset();
    return a;
  }
  sendFin();
  arm(kTick);
  return a;
}

void TCPMachine::sendFin() {
  // The FIN carries the old snd_nxt_ and takes one sequence number itself, so the counter moves on
  // after it is emitted.
  emit(snd_nxt_, kTCPFin | kTCPAck);
  move(state_ == TCPState::kCloseWait ? TCPState::kLastAck : TCPState::kFinWait1);
  snd_nxt_ += 1;
}

// --- receiving ---

void TCPMachine::sendAck() {
  // While a data segment is with the device, an ACK sent now could overtake it. The wish is noted
  // in the stage instead, and Sent carries it out.
  if (sending()) {
    writer_ = TCPWriteStage::kSendingAckWanted;
    return;
  }
  if (!opt_.sack || rcv_held_.empty()) {
    emit(snd_nxt_, kTCPAck);
    return;
  }
  // Runs of contiguous held segments; the one holding the latest arrival first.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  std::size_t first = SIZE_MAX;
  // Held segments are sorted and do not overlap, so equal borders are enough to join them. With
  // 2000-3000, 3000-4000 and 5000-6000 held, the runs are 2000-4000 and 5000-6000, and the latter
  // is reported first if it came last.
  for (const Held& h : rcv_held_) {
    if (runs.empty() || runs.back().second != h.seq) {
      runs.push_back({h.seq, h.end()});
    } else {
      runs.back().second = h.end();
    }
    if (h.seq == rcv_last_) first = runs.size() - 1;
  }
  // Room for two NOPs, kind and length, then four blocks of 8 bytes: 4 + 32 = 36.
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
  const std::size_t limit = (first == SIZE_MAX ? 3 : 4) - (opt_.stamps ? 1 : 0);
  if (first != SIZE_MAX) put(runs[first]);
  for (std::size_t i = 0; i < runs.size() && n < limit; ++i)
    if (i != first) put(runs[i]);
  // The length counts kind, length and blocks but not the two NOPs: two blocks give 18, in 20
  // bytes of options.
  o[3] = static_cast<std::uint8_t>(2 + 8 * n);
  emit(snd_nxt_, kTCPAck, std::span(o).first(4 + 8 * n));
}

// Keeps rcv_held_ sorted and free of overlap by trimming the new bytes at both neighbours. With
// 100-200 held, 100 bytes from 150 are stored as 200-250.
void TCPMachine::hold(std::uint32_t seq, std::span<const std::uint8_t> bytes) {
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
      // Bytes from the next held segment on are dropped even if they reach past its end, so the
      // peer has to send that tail again.
      const std::uint32_t keep = next - seq;
      if (static_cast<std::int32_t>(keep) <= 0) return;
      bytes = bytes.first(keep);
    }
  }
  // A full list drops the new segment, which is allowed because held bytes have not been
  // cumulatively acknowledged.
  if (bytes.empty() || rcv_held_.size() >= kMaxHeld) return;
  rcv_held_.insert(rcv_held_.begin() + static_cast<std::ptrdiff_t>(at),
                   Held{seq, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  rcv_last_ = seq;
}

bool TCPMachine::Keeps(const TCPSegment& seg) const {
  // A large in-order segment that fits the window moves into the queue in
  // the reader's own buffers; anything else is joined and copied.
  const std::size_t total = seg.payload.size() + seg.missing;
  // receive asks this again for the same segment, so the caller's decision must be made against
  // the same queue length and rcv_nxt_ that Step will find.
  return seg.missing > 0 && cfg_.split_reads && total >= 4096 && seg.seq == rcv_nxt_ &&
         static_cast<std::int64_t>(cfg_.window) - rcv_len_ >= static_cast<std::int64_t>(total);
}

void TCPMachine::receive(const TCPSegment& seg) {
  std::span<const std::uint8_t> payload = seg.payload;
  std::uint32_t seq = seg.seq;
  bool fin = seg.flags & kTCPFin;
  // Extra bytes the machine does not keep were joined into the payload by
  // the caller.
  const bool kept = Keeps(seg);
  const std::size_t total = payload.size() + seg.missing;
  if (payload.empty() && !fin) {
    // An empty segment below rcv_nxt_ is a keep-alive or window probe and wants an answer. Other
    // pure ACKs get none, or two endpoints would acknowledge each other without end.
    if (SeqAfter(rcv_nxt_, seq)) sendAck();
    return;
  }
  if (SeqAfter(rcv_nxt_, seq)) {
    // Bytes already received are cut off the front. With rcv_nxt_ at 1500, 800 bytes from 1000
    // leave 300 new ones. A wholly old segment is acknowledged again, since our earlier ACK may
    // have been lost, but a new FIN right after old bytes still counts.
    const std::uint32_t d = rcv_nxt_ - seq;
    if (d > payload.size() || (d == payload.size() && !fin)) {
      sendAck();
      return;
    }
    payload = payload.subspan(d);
    seq = rcv_nxt_;
  }
  if (peerFinished()) {
    sendAck();
    return;
  }
  // Nobody is left to read these bytes, so the peer is told with a reset. A FIN without data goes
  // on to the normal close.
  if (closed() && !payload.empty()) {
    reset();
    return;
  }
  bool immediate = !rcv_held_.empty();
  // Bytes from seq up to the right edge of the window. With a window of 65536 and 60000 unread, an
  // in-order segment has 5536, and 8000 bytes are cut to that. The FIN goes with the cut tail,
  // because accepting it would hide the missing bytes.
  const std::int64_t room =
      static_cast<std::int32_t>(rcv_nxt_ + static_cast<std::uint32_t>(cfg_.window) -
                                static_cast<std::uint32_t>(rcv_len_) - seq);
  if (static_cast<std::int64_t>(payload.size()) > room) {
    payload = payload.first(static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
    fin = false;
    immediate = true;
  }
  // A gap precedes this segment. Its bytes are held, the place of its FIN is remembered for when
  // the gap closes, and the immediate ACK tells the peer what is missing.
  if (seq != rcv_nxt_) {
    hold(seq, payload);
    if (fin) rcv_end_ = seq + static_cast<std::uint32_t>(payload.size());
    sendAck();
    return;
  }
  const std::size_t n = kept ? total : payload.size();
  if (n > 0)
    act_.data = TCPData{static_cast<std::size_t>(payload.data() - seg.payload.data()), n, kept};
  rcv_len_ += static_cast<std::int32_t>(n);
  rcv_nxt_ += static_cast<std::uint32_t>(n);
  if (!fin) {
    // Drains what the new bytes have reached. With rcv_nxt_ at 300 and 250-400 held, the first 50
    // bytes are skipped, 100 are added and rcv_nxt_ becomes 400. Segments already covered are
    // erased without being delivered.
    while (!rcv_held_.empty() && SeqAtOrAfter(rcv_nxt_, rcv_held_.front().seq)) {
      Held& h = rcv_held_.front();
      if (SeqAfter(h.end(), rcv_nxt_)) {
        const std::size_t from = rcv_nxt_ - h.seq;
        rcv_len_ += static_cast<std::int32_t>(h.data.size() - from);
        rcv_nxt_ = h.end();
        act_.held.emplace_back(std::move(h.data), from);
      }
      rcv_held_.erase(rcv_held_.begin());
    }
  }
  fin = fin || (rcv_end_ && rcv_nxt_ == *rcv_end_);
  if (fin) {
    // FIN-WAIT-1 here means that our FIN is still unacknowledged, as acknowledge has already run,
    // so both sides are closing at once. FIN-WAIT-2 goes to TIME-WAIT.
    move(state_ == TCPState::kEstablished ? TCPState::kCloseWait
         : state_ == TCPState::kFinWait1  ? TCPState::kClosing
                                          : TCPState::kTimeWait);
    rcv_nxt_ += 1;
  }
  act_.readable = true;
  // Every second segment is acknowledged at once: a sender with two in
  // flight probes for loss after twice its round trip, which through the
  // device is short. A lone one waits a tick for what follows to carry its
  // ACK: the answer, or our FIN after the peer's.
  rcv_owed_ += 1;
  const bool lone = rcv_owed_ == 1;
  const bool our_fin_may_follow = state_ == TCPState::kCloseWait && local_ == TCPLocal::kOpen;
  if (immediate || !lone || (fin && !our_fin_may_follow) ||
      rcv_nxt_ - rcv_acked_ >= static_cast<std::uint32_t>(cfg_.window / 4)) {
    sendAck();
  } else {
    arm(kTick);
  }
}

// --- reading ---

bool TCPMachine::ReadReady() const { return rcv_len_ > 0 || peerFinished() || closed() || err_; }

error TCPMachine::ReadEnd() const {
  // A stream the peer had finished ended there, whatever came after.
  return err_ && !PeerFinished(lived()) ? err_ : io::ErrEOF();
}

const TCPActions& TCPMachine::Taken(std::int32_t n) {
  TCPActions& a = begin();
  // The count drops before any ACK is built, so that the ACK announces the space just freed.
  rcv_len_ -= n;
  if (err_) return a;
  // What was read is acknowledged by the answer, when one leaves within the
  // tick; at once only when the peer's window needs it or more than a full
  // segment waits for it (a large read of the device is several).
  if (rcv_advertised_ < cfg_.window / 2 ||
      rcv_nxt_ - rcv_acked_ > static_cast<std::uint32_t>(opt_.mss)) {
    sendAck();
  } else if (rcv_nxt_ != rcv_acked_) {
    arm(kTick);
  }
  return a;
}

// --- sending ---

std::span<const std::uint8_t> TCPMachine::queued(std::uint32_t from, std::size_t limit) const {
  // Turns a sequence number into a place in the queue and returns a slice of a single buffer, so
  // callers loop for more. With snd_base_ 1000 and two buffers of 8192, number 10000 is offset
  // 9000, byte 808 of the second.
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

void TCPMachine::release() {
  // Frees buffers that are acknowledged to their last byte. Those of the running write stay even
  // then, because writing_ counts them at the tail and the device may still hold them.
  while (snd_queue_.size() > writing_) {
    const auto len = static_cast<std::uint32_t>(snd_queue_.front()->Len());
    if (SeqAfter(snd_base_ + len, snd_una_)) break;
    snd_base_ += len;
    snd_queue_.pop_front();
  }
}

std::uint32_t TCPMachine::Queue(buf::MultiBuffer& mb) {
  std::uint32_t total = 0;
  std::size_t count = 0;
  for (auto& b : mb) {
    if (!b || b->IsEmpty()) continue;
    total += static_cast<std::uint32_t>(b->Len());
    snd_queue_.push_back(std::move(b));
    ++count;
  }
  buf::ReleaseMulti(mb);
  // This overwrites the count, so a write must be finished before the next is queued. Null and
  // empty buffers are left out, and a write of nothing ends at snd_nxt_, where Next has nothing to
  // do.
  writing_ = count;
  return snd_nxt_ + total;
}

const TCPActions& TCPMachine::Next(std::uint32_t end, TimePoint now) {
  TCPActions& a = begin();
  if (snd_nxt_ == end || err_) return a;
  const auto mss = static_cast<std::size_t>(opt_.mss);
  const std::uint32_t s = space();
  // Waits rather than send a small piece while data is in flight: with an MSS of 1460, 1000 bytes
  // of space and 5000 left, it blocks. With nothing in flight any space is used, since no ACK
  // would come to open more.
  if (s < std::min<std::uint32_t>(static_cast<std::uint32_t>(mss), end - snd_nxt_) &&
      !(s > 0 && snd_una_ == snd_nxt_)) {
    writer_ = TCPWriteStage::kBlocked;
    arm(kTick);
    a.wait = true;
    return a;
  }
  std::size_t allowance = std::min<std::size_t>(s, cfg_.segmenter ? kMaxSegment : mss);
  // Whole segments only, so the device's cut leaves no short one in the middle: 65475 with an MSS
  // of 1460 becomes 44 * 1460 = 64240.
  if (allowance > mss) allowance -= allowance % mss;
  TCPBurst& b = a.send.emplace();
  std::uint32_t n = 0;
  for (std::size_t left = std::min<std::size_t>(allowance, end - snd_nxt_);
       left > 0 && b.count < (cfg_.segmenter ? kMaxPieces : 1);) {
    auto piece = queued(snd_nxt_ + n, left);
    if (piece.empty()) break;
    b.pieces[b.count++] = piece;
    n += static_cast<std::uint32_t>(piece.size());
    left -= piece.size();
  }
  if (n == 0) {
    a.send.reset();
    return a;
  }
  b.head = head(snd_nxt_, snd_nxt_ + n == end ? (kTCPPsh | kTCPAck) : kTCPAck);
  b.len = n;
  b.segmented = b.count > 1 || n > mss;
  // Ticks counted while blocked on the window must not count towards the retransmission timeout of
  // fresh data.
  if (snd_una_ == snd_nxt_) stalled_ = 0;
  snd_nxt_ += n;
  // One sample runs at a time, ending when timed_ is acknowledged.
  if (timed_at_ == TimePoint{}) {
    timed_ = snd_nxt_;
    timed_at_ = now;
  }
  arm(kTick);
  writer_ = TCPWriteStage::kSending;
  return a;
}

const TCPActions& TCPMachine::Sent() {
  TCPActions& a = begin();
  const bool wanted = writer_ == TCPWriteStage::kSendingAckWanted;
  // The stage must leave sending first, otherwise sendAck would only note the wish again.
  writer_ = TCPWriteStage::kIdle;
  if (wanted && !err_) sendAck();
  return a;
}

error TCPMachine::Finish() {
  const std::size_t mine = writing_;
  // Clearing the count first lets release free buffers that were acknowledged during the write.
  writing_ = 0;
  if (err_) {
    // abort left our buffers at the tail of the queue
    for (std::size_t i = 0; i < mine && !snd_queue_.empty(); ++i) snd_queue_.pop_back();
    return io::ErrClosedPipe();
  }
  release();
  return nullptr;
}

// --- acknowledgements, recovery, congestion ---

void TCPMachine::clocked(TimePoint now) {
  rtt_.Sample((now - timed_at_).count());
  timed_at_ = {};
  // A fresh sample also undoes the backoff that earlier timeouts built up.
  retransmit_ticks_ = rtt_.TimeoutTicks();
}

void TCPMachine::startRecovery(std::uint32_t outstanding) {
  const auto two = static_cast<std::uint32_t>(2 * opt_.mss);
  // Halves the window, but not below two segments: cwnd 40000 with 30000 outstanding gives 15000.
  // From here resent_ marks how far lost data was sent again, and lost_ how far it is presumed
  // lost, at first one segment.
  ssthresh_ = cwnd_ = std::max(std::min(cwnd_, outstanding) / 2, two);
  recovery_ = TCPRecovery::kRecovering;
  recover_ = snd_nxt_;
  resent_ = snd_una_;
  timed_at_ = head_at_ = {};
  lost_ = snd_una_ + std::min(static_cast<std::uint32_t>(opt_.mss), outstanding);
}

void TCPMachine::acknowledge(const TCPSegment& seg, TimePoint now) {
  std::uint32_t acked = seg.ack - snd_una_;
  const std::uint32_t outstanding = snd_nxt_ - snd_una_;
  // An old ACK wraps to a huge difference and fails here together with one for data not yet sent.
  // Neither changes the window.
  if (acked > outstanding) return;
  const std::uint32_t new_wnd = ScaledWindow(seg.window, opt_.snd_shift);
  const auto mss = static_cast<std::uint32_t>(opt_.mss);
  if (acked == 0) {
    // Repeats that bring a new window, data or a FIN say nothing about loss and are not counted.
    if (outstanding != 0 && new_wnd == snd_wnd_ && seg.payload.empty() && !(seg.flags & kTCPFin))
      dup_acks_ += 1;
  } else {
    snd_una_ = seg.ack;
    if (snd_una_ == snd_nxt_) {
      // Our FIN is acknowledged; LAST-ACK ends in Step.
      if (state_ == TCPState::kFinWait1) move(TCPState::kFinWait2);
      if (state_ == TCPState::kClosing) move(TCPState::kTimeWait);
    }
    dup_acks_ = 0;
    stalled_ = 0;
    retransmits_ = 0;
    release();
    sacked_.Acked(snd_una_);
    if (SeqAfter(snd_una_, resent_)) resent_ = snd_una_;
    if (timed_at_ != TimePoint{} && SeqAtOrAfter(snd_una_, timed_)) clocked(now);
    const bool was_recovering = recovering();
    if (recovering()) {
      if (SeqAtOrAfter(snd_una_, recover_)) {
        recovery_ = TCPRecovery::kOpen;
      } else {
        // A partial ACK shows that the next segment is missing too. With snd_una_ at 4000, an MSS
        // of 1460 and recover_ at 10000, lost_ moves up to 5460.
        const std::uint32_t to = snd_una_ + std::min(mss, recover_ - snd_una_);
        if (SeqAfter(to, lost_)) lost_ = to;
        head_at_ = now;
      }
    }
    // The window grows when at least half of it was in use, so an idle sender does not build up an
    // untested one. Slow start adds the bytes acknowledged; after that about one MSS per window:
    // 1460 * 2920 / 29200 = 146.
    if (outstanding >= cwnd_ / 2) {
      if (cwnd_ < ssthresh_) {
        std::uint32_t inc = acked;
        if (was_recovering) inc = std::min(inc, 2 * mss);
        cwnd_ = std::min(cwnd_ + inc, ssthresh_);
      } else if (!recovering()) {
        const auto inc = std::max<std::uint32_t>(
            static_cast<std::uint32_t>(std::uint64_t{mss} * acked / cwnd_), 1);
        cwnd_ = std::min<std::uint32_t>(cwnd_ + inc, static_cast<std::uint32_t>(cfg_.window));
      }
    }
  }
  if (opt_.sack) {
    ForEachSackBlock(seg.options, [&](std::uint32_t l, std::uint32_t r) {
      if (SackBlockValid(l, r, snd_una_, snd_nxt_)) sacked_.Add(l, r);
    });
  }
  if (!recovering() && snd_una_ != snd_nxt_ &&
      (!sacked_.ranges.empty() || (!opt_.sack && dup_acks_ >= 3))) {
    startRecovery(snd_nxt_ - snd_una_);
  }
  if (recovering()) {
    if (acked == 0 && rtt_.srtt != 0 && head_at_ != TimePoint{}) {
      // The first lost segment may be lost again. Without progress for this long it goes out once
      // more: a smoothed round trip of 40 ms with a deviation of 2 ms gives 50 ms. Clearing
      // head_at_ stops further repeats until it is set again.
      const std::int64_t limit =
          std::max<std::int64_t>(rtt_.srtt + std::max(rtt_.srtt / 4, 4 * rtt_.rttvar),
                                 std::chrono::nanoseconds(std::chrono::milliseconds(25)).count());
      if ((now - head_at_).count() > limit) {
        const Scoreboard::Hole hole = sacked_.FirstHole(snd_una_, lost_);
        if (hole.from == snd_una_ && hole.to != hole.from) {
          retransmit(snd_una_, snd_una_ + std::min(mss, hole.to - hole.from));
          head_at_ = {};
          stalled_ = 0;
        }
      }
    }
    resend(now);
  }
  // Stored late, because the duplicate test above compares against the previous window.
  snd_wnd_ = new_wnd;
  if (blocked()) {
    const std::uint32_t eff = std::min(snd_wnd_, static_cast<std::uint32_t>(cfg_.window));
    // The writer is woken when a useful amount fits, not for each few bytes. If the peer's window
    // is the tighter limit, that is half of it.
    const std::uint32_t threshold = eff > cwnd_ ? mss : eff / 2;
    if (snd_una_ == snd_nxt_ || space() >= threshold) act_.writable = true;
  }
}

std::uint32_t TCPMachine::flight() const {
  const std::uint32_t p = snd_nxt_ - snd_una_;
  return recovering() ? sacked_.Pipe(p, resent_, lost_) : p;
}

std::uint32_t TCPMachine::space() const {
  const std::uint32_t eff = std::min(snd_wnd_, static_cast<std::uint32_t>(cfg_.window));
  const std::uint32_t out = snd_nxt_ - snd_una_;
  const std::uint32_t fl = flight();
  // The peer's window limits all unacknowledged bytes, the congestion window just those thought to
  // be in flight. With cwnd 14600, a window of 10000 and 2920 in both counts, 7080 may go.
  if (eff <= out || fl >= cwnd_) return 0;
  return std::min(cwnd_ - fl, eff - out);
}

void TCPMachine::resend(TimePoint now) {
  const auto mss = static_cast<std::uint32_t>(opt_.mss);
  for (;;) {
    const Scoreboard::Hole hole = sacked_.FirstHole(resent_, lost_);
    if (!SeqAfter(hole.to, hole.from)) return;
    std::uint32_t allowance = mss;
    // The first unacknowledged segment goes out whatever the congestion window says, since
    // recovery cannot advance without it. Later holes wait until a whole segment fits, and the
    // next ACK calls this again.
    if (hole.from != snd_una_) {
      const std::uint32_t pipe = flight();
      if (cwnd_ < mss + pipe) return;
      allowance = cwnd_ - pipe;
    }
    const std::uint32_t end = hole.from + std::min(allowance, hole.to - hole.from);
    if (hole.from == snd_una_) {
      head_at_ = now;
      stalled_ = 0;
    }
    retransmit(hole.from, end);
    resent_ = end;
  }
}

void TCPMachine::retransmit(std::uint32_t from, std::uint32_t to) {
  bool fin = false;
  if (SeqAtOrAfter(to, snd_nxt_)) {
    fin = finSent();
    // The FIN has a sequence number but no byte in the queue, so the byte range stops one short of
    // it. If only the FIN is left, it is sent alone at the end.
    to = fin ? snd_nxt_ - 1 : snd_nxt_;
  }
  while (SeqAfter(to, from)) {
    auto piece = queued(from, std::min<std::size_t>(to - from, static_cast<std::size_t>(opt_.mss)));
    if (piece.empty()) break;
    // The FIN rides on the last byte before it.
    const bool last = fin && from + piece.size() == to;
    emit(from, last ? (kTCPFin | kTCPAck) : kTCPAck, {}, piece);
    from += static_cast<std::uint32_t>(piece.size());
    if (last) return;
  }
  if (fin && from == to) emit(to, kTCPFin | kTCPAck);
}

// --- the timer ---

const TCPActions& TCPMachine::Tick(TimePoint now) {
  TCPActions& a = begin();
  // The timer has fired, so it must read as idle before anything below arms it again.
  timer_ = TCPTimer::kIdle;
  if (err_) return a;
  if (rcv_nxt_ != rcv_acked_) sendAck();
  if (snd_una_ != snd_nxt_) {
    stalled_ += 1;
    bool due = stalled_ >= retransmit_ticks_;
    const bool opening = Opening(state_);
    if (!opening && retransmits_ > 0) {
      // Once something was resent, this bounds the wait despite the doubling: 20 ticks or 2 s at
      // least, twice that after 600 lost ticks, and so on. It can bring a retry forward but not
      // delay one.
      const std::int64_t floor = std::max<std::int64_t>(rtt_.TimeoutTicks(), 20)
                                 << std::min<std::int64_t>(lost_ticks_ / 600, 32);
      due = due || stalled_ >= floor;
    }
    if (due) {
      retransmits_ += 1;
      lost_ticks_ = retransmits_ == 1 ? 0 : lost_ticks_ + stalled_;
      // An open connection gives up after 2400 ticks, four minutes, without progress. A SYN waits
      // 3, 6, 12, 24, 48 and 96 ticks and is repeated five times, so it ends after about 19 s.
      if ((!opening && lost_ticks_ > kLostTicksLimit) || (opening && retransmits_ > kSynRetries)) {
        abort(ErrConnectionTimedOut());
        return a;
      }
      stalled_ = 0;
      retransmit_ticks_ = std::min(2 * retransmit_ticks_, kMaxBackoffTicks);
      if (!opening) {
        const std::uint32_t outstanding = snd_nxt_ - snd_una_;
        // A repeated timeout in the same recovery must not halve the threshold again.
        if (!recovering())
          ssthresh_ =
              std::max(std::min(cwnd_, outstanding) / 2, static_cast<std::uint32_t>(2 * opt_.mss));
        recovery_ = TCPRecovery::kRecovering;
        recover_ = snd_nxt_;
        resent_ = snd_una_;
        timed_at_ = head_at_ = {};
        cwnd_ = static_cast<std::uint32_t>(opt_.mss);
        // After a timeout everything in flight is presumed lost. With a window of one segment,
        // resend sends the first now and the rest as ACKs make room.
        lost_ = snd_nxt_;
        resend(now);
      } else {
        sendSyn();
        timed_at_ = {};
      }
    }
    arm(kTick);
  } else if (blocked()) {
    stalled_ += 1;
    // Once a second, an empty segment with an already acknowledged number makes the peer answer
    // with its present window. Without it, a lost window update would leave the writer blocked for
    // good.
    if (stalled_ % 10 == 0) emit(snd_una_ - 1, kTCPAck);
    arm(kTick);
  } else if (local_ == TCPLocal::kClosed) {
    // FIN-WAIT-2 after Close: a peer that never finishes gets 30 s.
    local_ = TCPLocal::kLingering;
    arm(kLinger);
  } else if (local_ == TCPLocal::kLingering) {
    reset();
  }
  return a;
}

const TCPActions& TCPMachine::Shrink(std::uint32_t seq, int path_mtu, TimePoint now) {
  TCPActions& a = begin();
  // The TCP header takes 20 bytes, or 32 with timestamps: a path MTU of 1400 and a 20-byte IP
  // header leave 1348.
  const std::int64_t nmss = std::max<std::int64_t>(
      path_mtu - static_cast<std::int64_t>(cfg_.ip_size) - (opt_.stamps ? 32 : 20), kMinMSS);
  const std::uint32_t outstanding = snd_nxt_ - snd_una_;
  // The report must quote a byte still in flight and mean a smaller MSS, so stale or repeated
  // reports change nothing.
  if (err_ || Opening(state_) || seq - snd_una_ >= outstanding || nmss >= opt_.mss) return a;
  // A smaller path is no congestion signal: cwnd and ssthresh stay.
  opt_.mss = nmss;
  recovery_ = TCPRecovery::kRecovering;
  // Everything in flight was cut for the larger size, so all of it is presumed lost. One segment
  // of the new size goes out now, and the ACKs that follow draw out the rest.
  recover_ = lost_ = snd_nxt_;
  timed_at_ = {};
  resent_ = snd_una_ + std::min(static_cast<std::uint32_t>(nmss), outstanding);
  head_at_ = now;
  retransmit(snd_una_, resent_);
  return a;
}

}  // namespace korrin::proxy::tun
