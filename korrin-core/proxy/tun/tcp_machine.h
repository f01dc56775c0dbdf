#pragma once

// The TCP endpoint's protocol as a pure state machine: each call takes one
// event (a segment, a tick, a local close, a read, a write's next piece) with
// the time it happens at, and says what follows from it: the segments to
// send, what to do with the timer, the bytes that became readable, whether
// readers or writers should wake, and the error the connection ended with.
// It takes no lock, touches no device and reads no clock; TCPConn holds the
// lock, the device and the timer and carries the actions out.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/base/error_value.h"
#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "proxy/tun/send_queue.h"
#include "proxy/tun/stack.h"
#include "proxy/tun/tcp_options.h"
#include "proxy/tun/tcp_rtt.h"
#include "proxy/tun/tcp_scoreboard.h"
#include "proxy/tun/tcp_seq.h"

namespace korrin::proxy::tun {

inline constexpr std::size_t kMaxHeld = 1024;  // out-of-order segments kept
inline constexpr std::int64_t kMaxBackoffTicks = 600;
// One send to a segmenting device: bytes (below 64 KiB with the headers) and
// pieces of the send queue. Those are mostly 8 KiB pool buffers, and a full
// segment may start inside one: with fewer pieces than ten, a download went
// out as 56 KiB writes and a short one, each a wake-up of the reader.
inline constexpr std::size_t kMaxSegment = 65475;
inline constexpr std::size_t kMaxPieces = 10;
inline constexpr std::int64_t kSynRetries = 5;
inline constexpr std::int64_t kLostTicksLimit = 2400;
constexpr common::clock::Duration kTick = std::chrono::milliseconds(100);
constexpr common::clock::Duration kLinger = std::chrono::seconds(30);
inline constexpr std::uint8_t kTCPPsh = 0x08;

// "connection reset", "connection timed out", "connection refused",
// "destination unreachable": compared by identity.
const error& ErrConnectionReset();
const error& ErrConnectionTimedOut();
const error& ErrConnectionRefused();
const error& ErrDestinationUnreachable();

// The connection's state, by RFC 9293's names. A passive open starts in
// SYN-RECEIVED, DialTCP's in SYN-SENT; CLOSED comes with the connection's
// error and is final. TIME-WAIT lasts no time here: the connection ends with
// the segment that brought it there, and the stack resets whatever comes late.
enum class TCPState : std::uint8_t {
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kClosing,
  kTimeWait,
  kCloseWait,
  kLastAck,
  kClosed,
};
// "SYN-SENT", "FIN-WAIT-1", …
const char* TCPStateName(TCPState s);
// Whether the machine ever moves from one state to the other.
bool TCPLegal(TCPState from, TCPState to);

// Orthogonal to the TCP state:
// the application's own side: open, closed (Close called, whatever the
// state), or closed and in the 30-second linger once its FIN is acknowledged;
enum class TCPLocal : std::uint8_t { kOpen, kClosed, kLingering };
// the running write: none or between segments, waiting for send space, or
// handing a segment to the device without the lock (with an acknowledgement
// asked for meanwhile, which it sends when it comes back);
enum class TCPWriteStage : std::uint8_t { kIdle, kBlocked, kSending, kSendingAckWanted };
// the send side: open, or recovering lost data until snd_una reaches recover;
enum class TCPRecovery : std::uint8_t { kOpen, kRecovering };
// the timer: idle or pending.
enum class TCPTimer : std::uint8_t { kIdle, kPending };

// What the stack settles for every connection.
struct TCPConfig {
  std::int64_t own_mss = 0;   // the MTU less the IP header and 20
  std::size_t ip_size = 20;   // the IP header of every segment
  std::int32_t window = 0;    // the receive buffer
  bool allow_stamps = false;  // the stack offers and accepts timestamps
  bool verify = false;        // the stack verifies checksums
  bool split_reads = false;   // the reader reads into several buffers
  bool segmenter = false;     // the device cuts large segments itself
};

// One segment to send. Its header takes the acknowledgement number and the
// window field as they were when the segment was made.
struct TCPOut {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint32_t echo = 0;  // TSecr, when timestamps are in use
  std::uint8_t options_len = 0;
  std::array<std::uint8_t, 36> options{};  // after the timestamp option
  std::span<const std::uint8_t> payload;   // a slice of the send queue
  std::span<const std::uint8_t> extra() const { return std::span(options).first(options_len); }
};

// Bytes of a segment now readable: from skip on, len of them; kept: the
// stack's read buffers themselves hold them (len counts the extra bytes).
struct TCPData {
  std::size_t skip = 0, len = 0;
  bool kept = false;
};

// A data segment of the writer: one piece, or up to kMaxPieces for the
// device's segmenter.
struct TCPBurst {
  TCPOut head;
  std::array<std::span<const std::uint8_t>, kMaxPieces> pieces{};
  std::size_t count = 0;
  std::uint32_t len = 0;
  bool segmented = false;  // to the device's segmenter
};

// What one call asks of the connection, in this order: the timer, the bytes
// for the reader, the segments, the wake-ups.
struct TCPActions {
  enum class Timer : std::uint8_t { kNone, kArm, kStop };
  Timer timer = Timer::kNone;
  common::clock::Duration delay{};
  std::vector<TCPOut> out;
  std::optional<TCPData> data;
  // Held bytes now in order, after the segment's.
  std::vector<std::pair<std::vector<std::uint8_t>, std::size_t>> held;
  bool readable = false, writable = false;
  // The handshake completed: the handler's task (passive) or the dialler
  // (active open) takes over.
  bool accepted = false, connected = false;
  // The connection ended with this error in this call.
  error ended;
  // Moves between states, in order.
  std::vector<std::pair<TCPState, TCPState>> moves;
  // Deliver's answer: false leaves the segment to the stack.
  bool handled = true;
  // The writer's next data segment, when there is one.
  std::optional<TCPBurst> send;
  // The writer must wait for send space.
  bool wait = false;

  void Clear();
};

class TCPMachine {
 public:
  // A passive open for the application's SYN: SYN-RECEIVED, its options
  // taken. isn is our first sequence number; now starts the handshake's
  // round-trip sample.
  static TCPMachine Accept(const TCPConfig& cfg, const TCPSegment& syn, std::uint32_t isn,
                           common::clock::TimePoint now);
  // An active open: SYN-SENT, offering SACK, window scaling and timestamps
  // when the stack uses them.
  static TCPMachine Dial(const TCPConfig& cfg, std::uint32_t isn, common::clock::TimePoint now);

  // Events. Each returns the actions of that event, valid until the next call.
  const TCPActions& Step(const TCPSegment& seg, common::clock::TimePoint now);
  const TCPActions& Tick(common::clock::TimePoint now);
  // The SYN (or SYN-ACK) and the timer.
  const TCPActions& Open();
  const TCPActions& Shrink(std::uint32_t seq, int path_mtu, common::clock::TimePoint now);
  const TCPActions& Unreachable(std::uint32_t seq);
  // A dial that gave up (its context ended) before the handshake completed.
  const TCPActions& Abandon(const error& why);
  // RST and the end, unless the connection already ended.
  const TCPActions& Reset();
  // Close drops what was received and unread; CloseWrite sends FIN only.
  const TCPActions& Close();
  const TCPActions& CloseWrite();
  // The reader took n bytes.
  const TCPActions& Taken(std::int32_t n);
  // The timer could not be armed.
  void TimerLost() { timer_ = TCPTimer::kIdle; }

  // The writer: Queue takes the buffers and returns the sequence number the
  // write ends at; Next gives its next data segment (send), asks it to wait
  // (wait) or neither when it is done or the connection ended; Unblocked
  // after a wait; Sent once the segment is out; Finish ends the write.
  bool Writable() const { return !err_ && local_ == TCPLocal::kOpen; }
  std::uint32_t Queue(common::buf::MultiBuffer& mb);
  const TCPActions& Next(std::uint32_t end, common::clock::TimePoint now);
  void Unblocked() { writer_ = TCPWriteStage::kIdle; }
  const TCPActions& Sent();
  // The write's error: the closed-pipe error when the connection ended.
  error Finish();

  // What the reader sees.
  bool ReadReady() const;
  // With nothing buffered: end of stream, or the connection's error.
  error ReadEnd() const;
  // Whether a segment with extra bytes in the reader's buffers goes into the
  // receive queue as those buffers (otherwise the caller joins it first).
  bool Keeps(const TCPSegment& seg) const;

  TCPState state() const { return state_; }
  // The state a closed connection ended in, else the present one.
  TCPState lived() const { return state_ == TCPState::kClosed ? ended_in_ : state_; }
  bool established() const;
  bool closed() const { return local_ != TCPLocal::kOpen; }
  bool sending() const {
    return writer_ == TCPWriteStage::kSending || writer_ == TCPWriteStage::kSendingAckWanted;
  }
  bool blocked() const { return writer_ == TCPWriteStage::kBlocked; }
  bool recovering() const { return recovery_ == TCPRecovery::kRecovering; }
  bool pending() const { return timer_ == TCPTimer::kPending; }
  const error& err() const { return err_; }
  const SynOptions& negotiated() const { return opt_; }
  std::int64_t mss() const { return opt_.mss; }
  std::uint32_t snd_una() const { return snd_una_; }
  std::uint32_t snd_nxt() const { return snd_nxt_; }
  std::uint32_t snd_wnd() const { return snd_wnd_; }
  std::uint32_t rcv_nxt() const { return rcv_nxt_; }
  std::uint32_t rcv_acked() const { return rcv_acked_; }  // in the last segment sent
  std::uint32_t cwnd() const { return cwnd_; }
  std::uint32_t ssthresh() const { return ssthresh_; }
  std::int32_t window() const { return cfg_.window; }
  std::int32_t rcv_len() const { return rcv_len_; }
  std::int64_t retransmit_ticks() const { return retransmit_ticks_; }
  const RTTEstimator& rtt() const { return rtt_; }
  std::size_t sacked() const { return sacked_.ranges.size(); }
  std::size_t held() const { return rcv_held_.size(); }

 private:
  TCPMachine(const TCPConfig& cfg, TCPState first, std::uint32_t isn, common::clock::TimePoint now);

  struct Held {
    std::uint32_t seq;
    std::vector<std::uint8_t> data;
    std::uint32_t end() const { return seq + static_cast<std::uint32_t>(data.size()); }
  };

  TCPActions& begin();
  void move(TCPState to);
  void arm(common::clock::Duration d);
  void emit(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> options = {},
            std::span<const std::uint8_t> payload = {});
  TCPOut head(std::uint32_t seq, std::uint8_t flags);
  void synchronize(const TCPSegment& syn);
  void sendSyn();
  void sendFin();
  void stamped(const TCPSegment& seg);
  void reset();
  void abort(const error& e);
  void receive(const TCPSegment& seg);
  void sendAck();
  void hold(std::uint32_t seq, std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> queued(std::uint32_t from, std::size_t limit) const;
  void release();
  void acknowledge(const TCPSegment& seg, common::clock::TimePoint now);
  void clocked(common::clock::TimePoint now);
  std::uint32_t flight() const;
  std::uint32_t space() const;
  void resend(common::clock::TimePoint now);
  void retransmit(std::uint32_t from, std::uint32_t to);
  void startRecovery(std::uint32_t outstanding);
  bool finSent() const;
  bool peerFinished() const;

  TCPActions act_;
  TCPConfig cfg_;
  SynOptions opt_;  // what the SYNs settled: mss, scaling, SACK, timestamps

  TCPState state_;
  // Set once, with the move to CLOSED: whether the handshake had completed
  // and the peer had finished still count afterwards.
  TCPState ended_in_ = TCPState::kClosed;
  TCPLocal local_ = TCPLocal::kOpen;
  TCPWriteStage writer_ = TCPWriteStage::kIdle;
  TCPRecovery recovery_ = TCPRecovery::kOpen;
  TCPTimer timer_ = TCPTimer::kIdle;
  error err_;  // set exactly when the state is kClosed

  std::uint32_t rcv_nxt_ = 0, rcv_acked_ = 0;
  std::uint32_t rcv_owed_ = 0;  // in-order segments since the last ACK sent
  std::int32_t rcv_advertised_ = 0;
  std::int32_t rcv_len_ = 0;              // bytes in the reader's queue
  std::optional<std::uint32_t> rcv_end_;  // where an out-of-order FIN ends the stream
  std::vector<Held> rcv_held_;
  std::uint32_t rcv_last_ = 0;

  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, snd_wnd_ = 0;
  SendQueue<common::buf::BufferPtr> snd_queue_;
  std::uint32_t snd_base_ = 0;
  std::size_t writing_ = 0;  // buffers of the running write, at the queue's tail
  std::int64_t dup_acks_ = 0;
  std::uint32_t cwnd_ = 0, ssthresh_ = 0;
  Scoreboard sacked_;
  std::uint32_t recover_ = 0, lost_ = 0, resent_ = 0;
  common::clock::TimePoint head_at_{}, timed_at_{};
  std::uint32_t timed_ = 0;
  RTTEstimator rtt_;
  std::int64_t stalled_ = 0, retransmit_ticks_ = 3, retransmits_ = 0, lost_ticks_ = 0;
};

}  // namespace korrin::proxy::tun
