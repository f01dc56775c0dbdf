#pragma once

// Puts a CongestionControl (congestion.h) behind ngtcp2's controller hook
// table (ngtcp2_conn_install_cc, our patch of the library). ngtcp2 reports
// packets one by one; the adapter gathers an acknowledgement's packets into
// the lists of OnCongestionEventEx, and after every event hands the
// controller's window and its pacing back to the connection's statistics.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2_cc.h>

#include <memory>
#include <vector>

#include "platform/quic/congestion.h"

namespace tivane::platform::quic {

class CongestionAdapter final : public RTTStatsProvider {
 public:
  // Installs `control` on `conn`; the adapter must outlive `conn`'s use of it.
  CongestionAdapter(ngtcp2_conn* conn, std::unique_ptr<CongestionControl> control);
  CongestionAdapter(const CongestionAdapter&) = delete;
  CongestionAdapter& operator=(const CongestionAdapter&) = delete;

  Duration MinRTT() const override;
  Duration SmoothedRTT() const override;

  // Reports losses found outside an acknowledgement (loss timer).
  void Flush(Instant now);
  CongestionControl& control() { return *control_; }

 private:
  struct Base {
    ngtcp2_cc_base base;
    CongestionAdapter* self;
  };
  static CongestionAdapter& Of(ngtcp2_cc* cc);
  static void OnPacketSent(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt);
  static void OnPacketAcked(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp ts);
  static void OnPacketLost(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt, ngtcp2_tstamp ts);
  static void OnAckReceived(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_ack* ack, ngtcp2_tstamp ts);
  static void OnRttSample(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts);
  static void Reset(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts);
  void Report(ByteCount prior_in_flight, Instant now);
  void Publish(ngtcp2_conn_stat* cstat, Instant now);

  ngtcp2_conn* conn_;
  std::unique_ptr<CongestionControl> control_;
  Base base_{};
  ngtcp2_cc table_{};
  ngtcp2_conn_stat* cstat_ = nullptr;
  ByteCount prior_in_flight_ = -1;
  std::vector<AckedPacketInfo> acked_;
  std::vector<LostPacketInfo> lost_;
};

}  // namespace tivane::platform::quic
