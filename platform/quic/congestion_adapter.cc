/*
 * Translates ngtcp2's per-packet controller hooks into batched calls on a CongestionControl and
 * writes the resulting window and pacing rate back into ngtcp2's statistics. The static hooks find
 * their adapter through the table's ccb pointer. Acknowledged and lost packets gather in acked_
 * and lost_ until OnAckReceived or Flush hands them over through Report; Publish follows, so that
 * ngtcp2 sees the window that came out of it. prior_in_flight_ belongs to the batch being
 * gathered, and -1 means that no batch has begun.
 */
#include "platform/quic/congestion_adapter.h"

#include <algorithm>

namespace tivane::platform::quic {

CongestionAdapter::CongestionAdapter(ngtcp2_conn* conn, std::unique_ptr<CongestionControl> control)
    : conn_(conn), control_(std::move(control)) {
  // The hooks are handed the table and not the adapter, so the way back to it must be in place
  // before the table is installed.
  base_.self = this;
  table_.ccb = &base_.base;
  table_.on_pkt_acked = OnPacketAcked;
  table_.on_pkt_lost = OnPacketLost;
  table_.on_ack_recv = OnAckReceived;
  table_.on_pkt_sent = OnPacketSent;
  table_.new_rtt_sample = OnRttSample;
  table_.reset = Reset;
  // ngtcp2 calls these two without checking them: a loss detected from an
  // acknowledgement would jump to null. The packets lost reach the
  // controller one by one through on_pkt_lost, and neither sender reacts
  // to persistent congestion.
  table_.congestion_event = [](ngtcp2_cc*, ngtcp2_conn_stat*, ngtcp2_tstamp, ngtcp2_tstamp) {};
  table_.on_persistent_congestion = [](ngtcp2_cc*, ngtcp2_conn_stat*, ngtcp2_tstamp) {};
  control_->SetRTTStatsProvider(this);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  control_->SetMaxDatagramSize(static_cast<ByteCount>(st.max_tx_udp_payload_size));
  ngtcp2_conn_install_cc(conn_, &table_);
}

Duration CongestionAdapter::MinRTT() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // UINT64_MAX is ngtcp2's mark for no sample yet; the controller is given 0 instead.
  return st.min_rtt == UINT64_MAX ? 0 : static_cast<Duration>(st.min_rtt);
}

Duration CongestionAdapter::SmoothedRTT() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // smoothed_rtt starts out as an assumed initial value, so it cannot tell whether anything was
  // measured; the time of the first sample can.
  return st.first_rtt_sample_ts == UINT64_MAX ? 0 : static_cast<Duration>(st.smoothed_rtt);
}

// The cast holds because base is the first member of Base; a member placed ahead of it would break
// the hooks that call this.
CongestionAdapter& CongestionAdapter::Of(ngtcp2_cc* cc) { return *reinterpret_cast<Base*>(cc->ccb)->self; }

void CongestionAdapter::OnPacketSent(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt) {
  auto& a = Of(cc);
  a.cstat_ = cstat;
  a.control_->OnPacketSent(static_cast<Instant>(pkt->sent_ts), static_cast<ByteCount>(cstat->bytes_in_flight),
                           pkt->pkt_num, static_cast<ByteCount>(pkt->pktlen), true);
  a.Publish(cstat, static_cast<Instant>(pkt->sent_ts));
}

void CongestionAdapter::OnPacketAcked(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt,
                                      ngtcp2_tstamp ts) {
  auto& a = Of(cc);
  a.cstat_ = cstat;
  ByteCount bytes = static_cast<ByteCount>(pkt->pktlen);
  // The batch's first packet sets the figure by adding its own bytes back: 10800 in flight and a
  // 1200-byte packet give 12000. Later packets leave it alone.
  if (a.prior_in_flight_ < 0) a.prior_in_flight_ = static_cast<ByteCount>(cstat->bytes_in_flight) + bytes;
  a.acked_.push_back({pkt->pkt_num, bytes, 0});
  a.control_->OnPacketAcked(pkt->pkt_num, bytes, a.prior_in_flight_, static_cast<Instant>(ts));
}

void CongestionAdapter::OnPacketLost(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_pkt* pkt,
                                     ngtcp2_tstamp) {
  auto& a = Of(cc);
  a.cstat_ = cstat;
  ByteCount bytes = static_cast<ByteCount>(pkt->pktlen);
  // Worked out anew for each loss, while prior_in_flight_ keeps the figure of the batch's first
  // packet.
  ByteCount prior = static_cast<ByteCount>(cstat->bytes_in_flight) + bytes;
  if (a.prior_in_flight_ < 0) a.prior_in_flight_ = prior;
  a.lost_.push_back({pkt->pkt_num, bytes});
  a.control_->OnCongestionEvent(pkt->pkt_num, bytes, prior);
}

void CongestionAdapter::OnAckReceived(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, const ngtcp2_cc_ack* ack,
                                      ngtcp2_tstamp ts) {
  auto& a = Of(cc);
  a.cstat_ = cstat;
  // ngtcp2's own figure for the whole acknowledgement replaces the one derived from single
  // packets.
  a.prior_in_flight_ = static_cast<ByteCount>(ack->prior_bytes_in_flight);
  a.Report(a.prior_in_flight_, static_cast<Instant>(ts));
  a.Publish(cstat, static_cast<Instant>(ts));
}

void CongestionAdapter::OnRttSample(ngtcp2_cc* cc, ngtcp2_conn_stat* cstat, ngtcp2_tstamp) {
  auto& a = Of(cc);
  a.cstat_ = cstat;
  // Nothing is published here: a window changed by this call reaches ngtcp2 with the next Publish.
  a.control_->MaybeExitSlowStart();
}

void CongestionAdapter::Reset(ngtcp2_cc*, ngtcp2_conn_stat*, ngtcp2_tstamp) {}

void CongestionAdapter::Flush(Instant now) {
  // Before the first hook has run there is no statistics block to write to and nothing gathered.
  if (cstat_ == nullptr) return;
  Report(prior_in_flight_ < 0 ? static_cast<ByteCount>(cstat_->bytes_in_flight) : prior_in_flight_, now);
  Publish(cstat_, now);
}

void CongestionAdapter::Report(ByteCount prior_in_flight, Instant now) {
  if (!acked_.empty() || !lost_.empty()) {
    auto by_number = [](const auto& x, const auto& y) { return x.packet_number < y.packet_number; };
    // The controller gets both lists in ascending packet number, whatever order the hooks came in:
    // 7, 5, 6 becomes 5, 6, 7.
    std::sort(acked_.begin(), acked_.end(), by_number);
    std::sort(lost_.begin(), lost_.end(), by_number);
    control_->OnCongestionEventEx(prior_in_flight, now, acked_, lost_);
  }
  acked_.clear();
  lost_.clear();
  // Cleared even when nothing was gathered, or the next batch would start from this one's figure.
  prior_in_flight_ = -1;
}

void CongestionAdapter::Publish(ngtcp2_conn_stat* cstat, Instant) {
  ByteCount cwnd = control_->GetCongestionWindow();
  // The window is held at two full datagrams or more: with 1200-byte payloads, a controller's 1000
  // becomes 2400.
  cstat->cwnd = static_cast<uint64_t>(std::max<ByteCount>(cwnd, 2 * static_cast<ByteCount>(cstat->max_tx_udp_payload_size)));
  // ngtcp2 spaces each burst by its bytes over this rate (bytes per
  // nanosecond); zero lets it pace by the window over the smoothed RTT.
  // Deriving the rate from the gap before the next send instead would pin
  // it to one packet per millisecond whenever the bucket ran dry.
  cstat->pacing_rate = static_cast<double>(control_->PacingRateBytes()) / 1e9;
}

}  // namespace tivane::platform::quic
