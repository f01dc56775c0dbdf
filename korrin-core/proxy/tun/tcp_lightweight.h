#pragma once

// The stack's own TCP endpoint: it answers the application's handshake in the
// name of the destination, reassembles and acknowledges its byte stream, and
// sends the proxied answer back as segments through the device. To the core
// it is an ordinary stream (FlowConn). One lock per connection; one timer per
// connection on the stack's clock, ticking every 100 ms while there is work.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/signal/done/done.h"
#include "common/task/owned.h"
#include "platform/sync/sync.h"
#include "proxy/tun/stack.h"

namespace korrin::proxy::tun {

inline constexpr std::size_t kMaxHeld = 1024;      // out-of-order segments kept
inline constexpr std::size_t kMaxSacked = 1024;    // scoreboard ranges
inline constexpr std::size_t kMaxTCPTasks = 65536;  // handler tasks at once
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

// "connection reset", "connection timed out", "connection refused",
// "destination unreachable": compared by identity.
const error& ErrConnectionReset();
const error& ErrConnectionTimedOut();
const error& ErrConnectionRefused();
const error& ErrDestinationUnreachable();

// Wrapping sequence-number order.
inline bool SeqAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }
inline bool SeqAtOrAfter(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) >= 0;
}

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

// What the peer's SYN negotiates.
struct SynOptions {
  std::int64_t mss = 0;
  std::uint8_t snd_shift = 0, rcv_shift = 0;
  bool sack = false;
  bool stamps = false;
  std::uint32_t stamp = 0;  // the peer's TSval, when stamps
};
// Walks the options of a SYN; mss starts as our own largest payload. The
// timestamp option counts only when we use timestamps at all (allow_stamps);
// it then costs 12 bytes of every segment's payload.
SynOptions ParseSynOptions(std::span<const std::uint8_t> options, std::int64_t mss,
                           bool allow_stamps = false);
// The TSval of the timestamp option, walked as ParseSynOptions walks; false
// when there is none.
bool FindTimestamp(std::span<const std::uint8_t> options, std::uint32_t* tsval);
// Calls fn(left, right) for every block of every SACK option; stops at a
// malformed option.
template <class F>
void ForEachSackBlock(std::span<const std::uint8_t> o, F fn) {
  std::size_t i = 0;
  while (i < o.size()) {
    const std::uint8_t kind = o[i];
    if (kind == 0) return;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (o.size() - i < 2 || o[i + 1] < 2 || o[i + 1] > o.size() - i) return;
    const std::size_t len = o[i + 1];
    if (kind == 5)
      for (std::size_t b = i + 2; b + 8 <= i + len; b += 8) fn(Get32(o, b), Get32(o, b + 4));
    i += len;
  }
}

// A reported block counts when it lies within (una, nxt] and is not empty.
inline bool SackBlockValid(std::uint32_t l, std::uint32_t r, std::uint32_t una, std::uint32_t nxt) {
  return l != una && r - una > l - una && r - una <= nxt - una;
}

// The round-trip estimator: srtt and rttvar in nanoseconds; the timeout in
// ticks that follows from them.
struct RTTEstimator {
  std::int64_t srtt = 0, rttvar = 0;
  void Sample(std::int64_t r);
  std::int64_t TimeoutTicks() const;
};

// The SACK scoreboard: sorted, disjoint, bounded ranges.
struct Scoreboard {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  void Add(std::uint32_t left, std::uint32_t right);
  // Drops the ranges that start at or before una.
  void Acked(std::uint32_t una);
};

class TCPTasks;

class TCPConn final : public FlowConn,
                      public common::buf::DeadlineReader,
                      public TCPEndpoint,
                      public std::enable_shared_from_this<TCPConn> {
 public:
  // A passive connection for the application's SYN; sends the SYN-ACK.
  static std::shared_ptr<TCPConn> Accept(Stack& stack, TCPTasks* tasks, const TCPSegment& syn);
  ~TCPConn() override;

  // TCPEndpoint
  bool Deliver(const TCPSegment& seg) override;
  void Shrink(std::uint32_t seq, int path_mtu) override;
  void Unreachable(std::uint32_t seq) override;
  void ResetIfOpen() override;
  void Open() override;
  // The handshake has completed, also once the connection has ended.
  bool established() const override;

  // FlowConn
  common::buf::ReadResult ReadMultiBuffer() override;
  common::buf::ReadResult ReadMultiBufferWithin(common::clock::Duration timeout) override;
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  korrin::io::IOResult Read(std::span<std::uint8_t> p) override;
  korrin::io::IOResult Write(std::span<const std::uint8_t> p) override;
  error Close() override;
  // FIN now; the application may go on sending.
  error CloseWrite() override;
  error Reset() override;
  common::net::SocketAddr LocalAddr() const override;
  common::net::SocketAddr RemoteAddr() const override;
  error SetDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetReadDeadline(common::clock::TimePoint) override { return nullptr; }
  error SetWriteDeadline(common::clock::TimePoint) override { return nullptr; }

  // For tests on the fake clock.
  struct State {
    std::int64_t mss, retransmit_ticks, srtt, rttvar;
    std::uint32_t cwnd, ssthresh, snd_wnd, snd_una, snd_nxt, rcv_nxt;
    std::uint8_t snd_shift, rcv_shift;
    bool sack, stamps, recovering, blocked;
    std::uint32_t stamp;
    std::size_t sacked, held;
    error err;
    TCPState tcp;
  };
  State state();

 private:
  friend class Stack;  // DialTCP
  TCPConn(Stack& stack, TCPTasks* tasks, const Flow& flow, TCPState first);
  // An active open's record; Dial sends the SYN and waits for the outcome.
  static std::shared_ptr<TCPConn> Connect(Stack& stack, const Flow& flow);
  Result<std::shared_ptr<FlowConn>> Dial(const common::context::Context& ctx);

  struct Held {
    std::uint32_t seq;
    std::vector<std::uint8_t> data;
    std::uint32_t end() const { return seq + static_cast<std::uint32_t>(data.size()); }
  };

  // All below run with mu_ held.
  TCPState at() const { return state_.load(std::memory_order_relaxed); }
  // The state a closed connection ended in, else the present one.
  TCPState lived() const { return at() == TCPState::kClosed ? ended_in_ : at(); }
  void transition(TCPState to);
  void sendFin();
  std::size_t header(std::span<std::uint8_t> b, std::uint32_t seq, std::uint8_t flags,
                     std::span<const std::uint8_t> options, std::size_t payload);
  void write(std::span<std::uint8_t> header, std::span<const std::uint8_t> payload);
  void send(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> options = {},
            std::span<const std::uint8_t> payload = {});
  void synchronize(const TCPSegment& syn);
  void sendSyn();
  void stamped(const TCPSegment& seg);
  void reset();
  void abort(const error& e);
  void receive(const TCPSegment& seg);
  void sendAck();
  void hold(std::uint32_t seq, std::span<const std::uint8_t> bytes);
  void taken(std::int32_t n);
  bool readReady() const;
  bool wait(std::unique_lock<tivane::platform::sync::Mutex>& lk, error* out);
  common::buf::ReadResult takeAll(std::unique_lock<tivane::platform::sync::Mutex>& lk);
  std::span<const std::uint8_t> queued(std::uint32_t from, std::size_t limit);
  void release();
  void acknowledge(const TCPSegment& seg);
  void clocked();
  std::uint32_t flight() const;
  std::uint32_t space() const;
  void resend();
  void retransmit(std::uint32_t from, std::uint32_t to);
  void arm(common::clock::Duration d);
  void tick();
  void startRecovery(std::uint32_t outstanding);

  Stack& stack_;
  TCPTasks* const tasks_;
  common::clock::Clock& clock_;
  const Flow flow_;
  Segmenter* segmenter_ = nullptr;  // when the device segments
  std::uint8_t ip_[kIPv6HeaderLen] = {};
  std::size_t ip_size_ = 0;
  std::int64_t mss_ = 0;
  const std::int32_t window_;
  std::uint8_t snd_shift_ = 0, rcv_shift_ = 0;
  bool sack_ = false;
  bool stamps_ = false;
  const std::uint32_t stamp_base_;
  std::uint32_t stamp_sent_ = 0;

  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar readable_, writable_;
  // Written under mu_; established() reads it without.
  std::atomic<TCPState> state_;
  // Set once, before state_ becomes kClosed: whether the handshake had
  // completed and the peer had finished still count afterwards.
  TCPState ended_in_ = TCPState::kClosed;
  // Present in SYN-SENT; raised when it is left.
  std::shared_ptr<common::signal::done::Instance> opened_;
  // Our side called Close, whatever the state; not undone.
  bool closed_ = false;
  error err_;  // set exactly when the state is kClosed
  std::uint32_t rcv_nxt_ = 0, rcv_acked_ = 0;
  std::int32_t rcv_advertised_ = 0;
  common::buf::MultiBuffer rcv_queue_;
  std::int32_t rcv_len_ = 0;
  std::uint32_t rcv_end_ = 0;
  bool rcv_ends_ = false;  // an out-of-order FIN ends the stream at rcv_end_
  std::vector<Held> rcv_held_;
  std::uint32_t rcv_last_ = 0;
  std::uint32_t stamp_ = 0;  // the peer's TSval to echo
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, snd_wnd_ = 0;
  std::deque<common::buf::BufferPtr> snd_queue_;
  std::uint32_t snd_base_ = 0;
  std::size_t writing_ = 0;
  bool blocked_ = false, sending_ = false, ack_wanted_ = false;
  std::int64_t dup_acks_ = 0;
  std::uint32_t cwnd_ = 0, ssthresh_ = 0;
  Scoreboard sacked_;
  bool recovering_ = false;
  std::uint32_t recover_ = 0, lost_ = 0, resent_ = 0;
  common::clock::TimePoint head_at_{}, timed_at_{};
  std::uint32_t timed_ = 0;
  RTTEstimator rtt_;
  common::clock::TimerHandle timer_;
  bool armed_ = false;
  std::int64_t stalled_ = 0, retransmit_ticks_ = 3, retransmits_ = 0, lost_ticks_ = 0;
  bool lingered_ = false;
};

// The handler tasks of a stack's connections: joined before the stack goes.
class TCPTasks {
 public:
  ~TCPTasks();
  // Runs the handler for an established connection; false when at the bound.
  bool Spawn(ConnectionHandler* h, std::shared_ptr<TCPConn> conn, common::net::Destination dst);

 private:
  struct Task {
    common::task::Owned t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  tivane::platform::sync::Mutex mu_;
  std::vector<Task> tasks_;  // guarded by mu_; at most kMaxTCPTasks
};

// Plugs the endpoint into the stack.
void EnableTCP(Stack& stack);

}  // namespace korrin::proxy::tun
