#pragma once

// A discrete-event model of one bulk flow over a bottleneck link, driving a
// congestion controller through the QUIC connection's hook exactly as the
// connection would: OnPacketSent per packet, OnPacketAcked then
// OnCongestionEventEx per acknowledgement frame, loss-only events from a
// loss timer, RTT statistics from the acknowledgements.
#include <cstdint>
#include <functional>

#include "platform/quic/congestion.h"

namespace korrin::testutil {

struct LinkProfile {
  double mbit = 20;             // bottleneck rate
  double rtt_ms = 40;           // round-trip propagation delay
  double loss = 0;              // random loss after the bottleneck, 0..1
  double queue_bdp = 1;         // drop-tail queue in bandwidth-delay products
  std::int64_t min_queue = 64 * 1500;  // bytes, for tiny BDPs
  std::int64_t packet = 1280;   // datagram size
  int ack_every = 2;            // the receiver acknowledges every n-th packet
  double seconds = 10;          // simulated time
  double measure_from = 0.5;    // share of the run before measuring starts
  double app_mbit = 0;          // >0: the application offers only this rate
  std::uint64_t seed = 1;
};

struct LinkResult {
  double goodput_mbit = 0;      // delivered bytes in the measured part
  double ideal_mbit = 0;        // the bottleneck (or the offer) less random loss
  double mean_queue_ms = 0;     // queueing delay of delivered packets
  double max_queue_ms = 0;
  double sent_mbit = 0;         // what the sender put on the link
  std::int64_t queue_drops = 0;
  std::int64_t random_drops = 0;
  std::int64_t packets_sent = 0;
  std::int64_t max_cwnd = 0;
};

// observe, when given, runs after every event the controller saw.
LinkResult RunLink(const LinkProfile& link, tivane::platform::quic::CongestionControl& cc,
                   const std::function<void(tivane::platform::quic::Instant)>& observe = nullptr);

}  // namespace korrin::testutil
