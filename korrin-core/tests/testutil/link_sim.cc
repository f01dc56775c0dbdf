/*
 * Runs a congestion controller against a simulated bottleneck link in virtual time, without
 * sockets or sleeping. A queue of timed events drives it: try_send passes packets through the
 * bottleneck and schedules their arrivals, receive gathers arrivals into acknowledgements, and
 * acknowledgements and the loss timer update the RTT, the bytes in flight and the controller. Each
 * event on the sender's side ends with another try_send, which keeps the run going. Random losses
 * come from a seeded generator, and rates are measured over only the later part of the run.
 */
#include "testutil/link_sim.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <queue>
#include <random>
#include <vector>

namespace korrin::testutil {

namespace quic = tivane::platform::quic;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// Zero means "not set" in wake_at and ack_timer_pending, so no real instant may be zero.
constexpr std::int64_t kStart = 5 * kSecond;  // instants are never zero

class Stats final : public quic::RTTStatsProvider {
 public:
  quic::Duration MinRTT() const override { return min_; }
  quic::Duration SmoothedRTT() const override { return smoothed_; }
  void Add(quic::Duration sample) {
    if (min_ == 0 || sample < min_) min_ = sample;
    // The first sample is taken whole and later ones weigh one eighth: 80 ms smoothed and a 120 ms
    // sample give (560 + 120) / 8 = 85 ms.
    smoothed_ = smoothed_ == 0 ? sample : (7 * smoothed_ + sample) / 8;
  }

 private:
  quic::Duration min_ = 0;
  quic::Duration smoothed_ = 0;
};

// A packet's fate is settled when it is sent, but a dropped one stays outstanding and in flight
// until declare_lost finds it, as a real sender would not know yet.
struct Sent {
  quic::Instant time = 0;
  std::int64_t bytes = 0;
  bool dropped = false;
};

enum class Kind { kArrive, kAck, kWake, kLossTimer };

// For kArrive, acked holds the one packet arriving. For kAck it holds the packets acknowledged, or
// is empty when the receiver's delayed acknowledgement timer fires. Events at the same instant run
// in the order they were pushed, by seq, which keeps runs repeatable.
struct Event {
  quic::Instant at;
  std::uint64_t seq;
  Kind kind;
  std::vector<quic::PacketNumber> acked;
  bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

}  // namespace

LinkResult RunLink(const LinkProfile& link, quic::CongestionControl& cc,
                   const std::function<void(quic::Instant)>& observe) {
  // For example, 100 Mbit/s and 40 ms give a rate of 12,500,000 bytes/s, a one_way of 20,000,000
  // ns and a bdp of 500,000 bytes. With queue_bdp at 1 the queue also holds 500,000 bytes, unless
  // min_queue is larger.
  const double rate = link.mbit * 1e6 / 8;  // bytes per second
  const std::int64_t one_way = static_cast<std::int64_t>(link.rtt_ms * 1e6 / 2);
  const std::int64_t bdp = static_cast<std::int64_t>(rate * link.rtt_ms / 1000);
  const std::int64_t queue_limit = std::max<std::int64_t>(static_cast<std::int64_t>(link.queue_bdp * bdp), link.min_queue);
  const quic::Instant end = kStart + static_cast<std::int64_t>(link.seconds * kSecond);
  // measure_from is a fraction of the run: 0.5 of 10 s measures the last 5 s and leaves the
  // start-up out.
  const quic::Instant measure_at = kStart + static_cast<std::int64_t>(link.seconds * link.measure_from * kSecond);
  const double app_rate = link.app_mbit > 0 ? link.app_mbit * 1e6 / 8 : 0;

  Stats stats;
  cc.SetRTTStatsProvider(&stats);
  std::mt19937_64 rng(link.seed);
  std::uniform_real_distribution<double> coin(0, 1);

  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  std::uint64_t seq = 0;
  auto push = [&](quic::Instant at, Kind kind, std::vector<quic::PacketNumber> acked = {}) {
    events.push(Event{at, seq++, kind, std::move(acked)});
  };

  std::map<quic::PacketNumber, Sent> outstanding;
  quic::PacketNumber next_pn = 0;
  std::int64_t in_flight = 0;
  quic::Instant link_free_at = kStart;  // when the bottleneck finishes its queue
  // Time the bottleneck needs for one packet: 1250 bytes at 12,500,000 bytes/s take 100,000 ns.
  const quic::Duration tx = static_cast<quic::Duration>(static_cast<double>(link.packet) * kSecond / rate);
  std::vector<quic::PacketNumber> pending_ack;
  quic::Instant ack_timer_pending = 0;
  double app_credit = 0;
  quic::Instant app_last = kStart;
  quic::Instant wake_at = 0;

  LinkResult r;
  std::int64_t delivered = 0, sent_measured = 0, queue_samples = 0;
  double queue_sum = 0;

  auto receive = [&](quic::PacketNumber pn, quic::Instant arrival) {
    pending_ack.push_back(pn);
    if (static_cast<int>(pending_ack.size()) >= link.ack_every) {
      push(arrival + one_way, Kind::kAck, std::move(pending_ack));
      // A moved-from vector has no guaranteed contents, hence the clear. Zeroing the timer makes a
      // timer event already queued count as stale when it fires.
      pending_ack.clear();
      ack_timer_pending = 0;
    } else if (ack_timer_pending == 0) {
      // A lone packet is acknowledged after the usual 25 ms at most.
      ack_timer_pending = arrival + std::min<std::int64_t>(25'000'000, one_way);
      push(ack_timer_pending, Kind::kAck);
    }
  };

  auto try_send = [&](quic::Instant now) {
    if (app_rate > 0) {
      // Credit stops at ten packets, so an application held back by the window cannot save up an
      // unlimited burst.
      app_credit = std::min(app_credit + app_rate * static_cast<double>(now - app_last) / kSecond,
                            static_cast<double>(10 * link.packet));
      app_last = now;
    }
    while (now < end) {
      if (app_rate > 0 && app_credit < static_cast<double>(link.packet)) {
        // With 1250-byte packets, 250 bytes of credit and 1,000,000 bytes/s, the missing 1000
        // bytes take 1,000,000 ns. The extra nanosecond makes up for truncation, which could wake
        // the sender just short of a packet.
        auto need = (static_cast<double>(link.packet) - app_credit) / app_rate * kSecond;
        quic::Instant at = now + static_cast<std::int64_t>(need) + 1;
        if (wake_at == 0 || at < wake_at) {
          wake_at = at;
          push(at, Kind::kWake);
        }
        return;
      }
      // No wake is needed here: the acknowledgement or loss that lowers in_flight runs try_send
      // again.
      if (!cc.CanSend(in_flight)) return;
      if (!cc.HasPacingBudget(now)) {
        // At least 1 µs ahead, so a controller that names a past instant cannot keep the
        // simulation at the same time.
        quic::Instant at = std::max(cc.TimeUntilSend(in_flight), now + 1000);
        if (wake_at == 0 || at < wake_at) {
          wake_at = at;
          push(at, Kind::kWake);
        }
        return;
      }
      quic::PacketNumber pn = next_pn++;
      in_flight += link.packet;
      cc.OnPacketSent(now, in_flight, pn, link.packet, true);
      r.packets_sent++;
      if (app_rate > 0) app_credit -= static_cast<double>(link.packet);
      if (now >= measure_at) sent_measured += link.packet;
      Sent s{now, link.packet, false};
      quic::Instant start = std::max(now, link_free_at);
      // The backlog is derived from how long the link stays busy: 2 ms at 12,500,000 bytes/s is
      // 25,000 bytes ahead of this packet.
      double queued_bytes = static_cast<double>(start - now) * rate / kSecond;
      if (queued_bytes + static_cast<double>(link.packet) > static_cast<double>(queue_limit)) {
        s.dropped = true;
        r.queue_drops++;
      } else {
        // Random loss strikes after the queue, so such a packet still uses link time, while one
        // dropped at a full queue uses none.
        link_free_at = start + tx;
        if (coin(rng) < link.loss) {
          s.dropped = true;
          r.random_drops++;
        } else {
          auto arrival = link_free_at + one_way;
          push(arrival, Kind::kArrive, {pn});
          if (arrival >= measure_at + one_way) {
            double qd = static_cast<double>(start - now) / 1e6;
            queue_sum += qd;
            queue_samples++;
            r.max_queue_ms = std::max(r.max_queue_ms, qd);
          }
        }
      }
      outstanding[pn] = s;
      r.max_cwnd = std::max<std::int64_t>(r.max_cwnd, cc.GetCongestionWindow());
    }
  };

  // Lost packets are declared like a QUIC sender would: three packets later
  // than one acknowledged, or by the loss timer after 9/8 of the RTT.
  auto declare_lost = [&](quic::PacketNumber largest_acked, quic::Instant now, bool by_number_too,
                          std::vector<quic::LostPacketInfo>& lost) {
    // Before the first RTT sample the smoothed value is zero, and the empty link's round trip
    // stands in for it.
    quic::Duration srtt = std::max<quic::Duration>(stats.SmoothedRTT(), 2 * one_way);
    for (auto it = outstanding.begin(); it != outstanding.end();) {
      if (it->first >= largest_acked) break;
      // If 10 is the largest acknowledged, a dropped 7 is lost by number while 8 must wait for the
      // time rule. With an RTT of 40 ms that means more than 45 ms after sending. Only dropped
      // packets qualify, so no loss is declared by mistake.
      bool by_number = by_number_too && largest_acked - it->first >= 3;
      bool by_time = now - it->second.time > srtt * 9 / 8;
      if (it->second.dropped && (by_number || by_time)) {
        lost.push_back({it->first, it->second.bytes});
        it = outstanding.erase(it);
      } else {
        ++it;
      }
    }
  };

  push(kStart, Kind::kWake);
  push(kStart + 10 * one_way, Kind::kLossTimer);
  while (!events.empty()) {
    Event ev = events.top();
    events.pop();
    quic::Instant now = ev.at;
    // Two more round trips and 100 ms let late acknowledgements arrive after sending has ended.
    if (now > end + 4 * one_way + 100'000'000) break;
    switch (ev.kind) {
      case Kind::kArrive:
        receive(ev.acked.front(), now);
        continue;  // the receiver's side: nothing for the sender yet
      case Kind::kWake:
        if (now == wake_at) wake_at = 0;
        break;
      case Kind::kAck: {
        if (ev.acked.empty()) {
          // A timer that no longer matches was overtaken by a full batch of acknowledgements.
          if (now != ack_timer_pending) break;
          ack_timer_pending = 0;
          if (pending_ack.empty()) break;
          ev.acked = std::move(pending_ack);
          pending_ack.clear();
          // The timer fires at the receiver; the frame still has to travel.
          push(now + one_way, Kind::kAck, std::move(ev.acked));
          break;
        }
        std::vector<quic::AckedPacketInfo> acked;
        quic::PacketNumber largest = -1;
        quic::Instant largest_sent = 0;
        for (auto pn : ev.acked) {
          auto it = outstanding.find(pn);
          if (it == outstanding.end()) continue;
          acked.push_back({pn, it->second.bytes, 0});
          if (pn > largest) {
            largest = pn;
            largest_sent = it->second.time;
          }
          outstanding.erase(it);
        }
        if (acked.empty()) break;
        std::sort(acked.begin(), acked.end(),
                  [](const auto& a, const auto& b) { return a.packet_number < b.packet_number; });
        stats.Add(now - largest_sent);
        std::vector<quic::LostPacketInfo> lost;
        declare_lost(largest, now, true, lost);
        // Taken before anything is subtracted, so each controller call for this acknowledgement
        // sees the same earlier amount in flight.
        std::int64_t prior = in_flight;
        for (const auto& a : acked) {
          cc.OnPacketAcked(a.packet_number, a.bytes_acked, prior, now);
          in_flight -= a.bytes_acked;
          if (now >= measure_at && now < end) delivered += a.bytes_acked;
        }
        for (const auto& l : lost) in_flight -= l.bytes_lost;
        cc.MaybeExitSlowStart();
        for (const auto& l : lost) cc.OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
        cc.OnCongestionEventEx(prior, now, acked, lost);
        break;
      }
      case Kind::kLossTimer: {
        std::vector<quic::LostPacketInfo> lost;
        // next_pn lies above every packet sent, so all outstanding ones are checked, by age alone.
        // This finds losses at the tail, where no later packet is acknowledged to reveal them.
        declare_lost(next_pn, now, false, lost);
        if (!lost.empty()) {
          std::int64_t prior = in_flight;
          for (const auto& l : lost) {
            in_flight -= l.bytes_lost;
            cc.OnCongestionEvent(l.packet_number, l.bytes_lost, prior);
          }
          cc.OnCongestionEventEx(prior, now, {}, lost);
        }
        // Checks about four times per round trip, and stops rearming at the end so that the event
        // queue can drain.
        if (now < end) push(now + std::max<quic::Duration>(stats.SmoothedRTT(), 2 * one_way) / 4, Kind::kLossTimer);
        break;
      }
    }
    try_send(now);
    if (observe) observe(now);
  }

  // Goodput counts bytes acknowledged within the window, while the sent rate includes dropped
  // packets. For example, 62,500,000 bytes over 5 s are 100 Mbit/s.
  double measured = static_cast<double>(end - measure_at) / kSecond;
  r.goodput_mbit = static_cast<double>(delivered) * 8 / measured / 1e6;
  r.sent_mbit = static_cast<double>(sent_measured) * 8 / measured / 1e6;
  double offer = link.app_mbit > 0 ? std::min(link.app_mbit, link.mbit) : link.mbit;
  r.ideal_mbit = offer * (1 - link.loss);
  r.mean_queue_ms = queue_samples == 0 ? 0 : queue_sum / static_cast<double>(queue_samples);
  return r;
}

}  // namespace korrin::testutil
