/*
 * Keeps a byte budget that grows with time at the current rate and shrinks with each packet sent.
 * SentPacket settles the budget at the send time, and Budget and TimeUntilSend both work forward
 * from that stored pair.
 */
#include "transport/internet/hysteria/congestion/common/pacer.h"

#include <algorithm>

namespace korrin::transport::internet::hysteria::congestion::common {

Pacer::Pacer(BandwidthFunc bandwidth) : get_bandwidth_(std::move(bandwidth)) {}

ByteCount Pacer::maxBurstSize() const {
  auto rate = static_cast<std::int64_t>(get_bandwidth_());
  // At 10,000,000 bytes per second 4 ms give 40,000 bytes; at 1,000,000 they give only 4,000, so
  // ten datagrams of 1280, or 12,800, apply.
  return std::max<ByteCount>(rate * kBurstTime / 1'000'000'000, kBurstPackets * max_datagram_size_);
}

ByteCount Pacer::Budget(Instant now) const {
  if (last_sent_time_ == 0) return maxBurstSize();
  auto rate = static_cast<std::int64_t>(get_bandwidth_());
  // After a long idle gap the accrual overflows. A wrapped product can come
  // out small, which would stall the sender; any overflow means "plenty".
  std::int64_t product = 0, budget = 0;
  if (__builtin_mul_overflow(rate, now - last_sent_time_, &product) ||
      __builtin_add_overflow(budget_at_last_sent_, product / 1'000'000'000, &budget) || budget < 0) {
    budget = kBudgetCap;
  }
  return std::min(budget, maxBurstSize());
}

void Pacer::SentPacket(Instant send_time, ByteCount size) {
  auto budget = Budget(send_time);
  // A packet larger than the budget leaves zero and no debt.
  budget_at_last_sent_ = size > budget ? 0 : budget - size;
  last_sent_time_ = send_time;
}

Instant Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  auto rate = get_bandwidth_();
  auto need = static_cast<std::uint64_t>(max_datagram_size_ - budget_at_last_sent_) * 1'000'000'000ULL;
  std::uint64_t delay = rate == 0 ? static_cast<std::uint64_t>(kMinPacingDelay) : need / rate;
  // Rounds up so that the budget is complete on waking: 1280 missing bytes at 300,000 per second
  // take 4,266,667 ns.
  if (rate != 0 && need % rate != 0) delay++;
  return last_sent_time_ + std::max<std::int64_t>(static_cast<std::int64_t>(delay), kMinPacingDelay);
}

}  // namespace korrin::transport::internet::hysteria::congestion::common
