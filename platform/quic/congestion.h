#pragma once

// The congestion-control hook a QUIC connection offers: a controller answers
// these operations and the connection calls them, under its congestion lock,
// for every send decision. Installing one replaces the connection's own
// controller; SetRTTStatsProvider comes first, once, before anything else.
//
// Units: byte counts are signed 64-bit; instants are nanoseconds on the
// connection's monotonic clock, zero meaning unset; durations are
// nanoseconds; packet numbers are signed 64-bit, -1 meaning none.
#include <cstdint>
#include <span>
#include <string>

namespace tivane::platform::quic {

using ByteCount = std::int64_t;
using Instant = std::int64_t;
using Duration = std::int64_t;
using PacketNumber = std::int64_t;

inline constexpr PacketNumber kInvalidPacketNumber = -1;

// The connection's RTT statistics; both are zero before the first sample.
class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual Duration MinRTT() const = 0;
  virtual Duration SmoothedRTT() const = 0;
};

struct AckedPacketInfo {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes_acked = 0;
  Instant receive_time = 0;  // always zero; no controller reads it
};

struct LostPacketInfo {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes_lost = 0;
};

// Listed in the order of the connection's dispatch table.
class CongestionControl {
 public:
  virtual ~CongestionControl() = default;

  // Before each send decision.
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  // For metrics and for choosing the packet-number length.
  virtual ByteCount GetCongestionWindow() const = 0;
  // After CanSend said yes; false means the sender is limited by pacing.
  virtual bool HasPacingBudget(Instant now) = 0;
  virtual bool InRecovery() const = 0;
  virtual bool InSlowStart() const = 0;
  // After each RTT update from an acknowledgement.
  virtual void MaybeExitSlowStart() = 0;
  // Once per lost packet other than a path-MTU probe; lost_bytes is 0 when
  // ECN marks signalled congestion.
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lost_bytes,
                                 ByteCount prior_in_flight) = 0;
  // Once per acknowledgement frame and per loss-timer expiry, only when at
  // least one list is non-empty; both lists are in packet-number order.
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, Instant event_time,
                                   std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
  // Per newly acknowledged in-flight packet, before OnCongestionEventEx.
  virtual void OnPacketAcked(PacketNumber number, ByteCount acked_bytes,
                             ByteCount prior_in_flight, Instant event_time) = 0;
  // Per packet sent; bytes_in_flight already includes it when ack-eliciting.
  virtual void OnPacketSent(Instant sent_time, ByteCount bytes_in_flight,
                            PacketNumber number, ByteCount bytes,
                            bool ack_eliciting) = 0;
  // Never called by our connections; kept for the table's shape.
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  // Sizes only grow (path-MTU discovery).
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // The provider outlives the controller; the connection owns both.
  virtual void SetRTTStatsProvider(const RTTStatsProvider* stats) = 0;
  // Instant at which the next packet may leave; zero means now.
  virtual Instant TimeUntilSend(ByteCount bytes_in_flight) = 0;
  // What the connection reports as its controller ("bbr", "brutal").
  virtual std::string Name() const { return "custom"; }
  // The rate its pacer spaces packets at, in bytes per second; 0 when it
  // has none. The connection paces at it.
  virtual std::uint64_t PacingRateBytes() const { return 0; }
};

}  // namespace tivane::platform::quic
