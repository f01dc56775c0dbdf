#include <gtest/gtest.h>

#include <cstdint>

#include "transport/internet/hysteria/congestion/common/pacer.h"
#include "transport/internet/hysteria/congestion/utils/utils.h"

namespace korrin::transport::internet::hysteria::congestion {
namespace {

using namespace tivane::platform::quic;  // NOLINT: the hook's vocabulary

constexpr std::int64_t kMs = 1'000'000;

TEST(HysteriaPacer, BudgetBeforeFirstSendIsTheBurstCap) {
  struct Case {
    std::uint64_t rate;
    ByteCount datagram;
    ByteCount want;
  };
  const Case cases[] = {
      {12'500'000, 1280, 50'000},  // 4 ms of 100 Mbit/s
      {1'000'000, 1280, 12'800},   // ten datagrams floor
      {1'000'000, 1500, 15'000},
  };
  for (const auto& c : cases) {
    common::Pacer p([&] { return c.rate; });
    p.SetMaxDatagramSize(c.datagram);
    EXPECT_EQ(p.Budget(123 * kMs), c.want) << c.rate;
    EXPECT_EQ(p.maxBurstSize(), c.want);
  }
}

TEST(HysteriaPacer, SendingBooksBudgetAndNeverGoesNegative) {
  std::uint64_t rate = 1'000'000;
  common::Pacer p([&] { return rate; });
  p.SentPacket(10 * kMs, 12'000);  // 12800 - 12000
  EXPECT_EQ(p.Budget(10 * kMs), 800);
  EXPECT_EQ(p.Budget(11 * kMs), 1800);  // 1 ms at 1 MB/s
  p.SentPacket(11 * kMs, 5000);          // more than the budget
  EXPECT_EQ(p.Budget(11 * kMs), 0);
  // A very long idle gap gives the full burst: the accrual overflows, and
  // a product that wrapped to nothing must not stall the sender.
  rate = std::uint64_t{1} << 40;
  for (std::int64_t gap : {std::int64_t{1} << 61, std::int64_t{1} << 40, std::int64_t{1} << 23}) {
    EXPECT_EQ(p.Budget(11 * kMs + gap), p.maxBurstSize()) << gap;
  }
}

TEST(HysteriaPacer, TimeUntilSend) {
  struct Case {
    std::uint64_t rate;
    Instant want_after_last;
  };
  const Case cases[] = {
      {1'000'000, 1'280'000},   // 1280 bytes at 1 MB/s
      {10'000'000, 1'000'000},  // 128 us raised to the 1 ms floor
      {3'000'000, 1'000'000},   // 426,667 ns (rounded up) raised to 1 ms
      {1'000'003, 1'279'997},   // rounds up: 1.28e12 / 1000003 = 1279996.16
  };
  for (const auto& c : cases) {
    common::Pacer p([&] { return c.rate; });
    p.SentPacket(50 * kMs, p.maxBurstSize());  // budget 0
    EXPECT_EQ(p.TimeUntilSend(), 50 * kMs + c.want_after_last) << c.rate;
  }
  common::Pacer fresh([] { return std::uint64_t{1'000'000}; });
  EXPECT_EQ(fresh.TimeUntilSend(), 0);  // the initial budget covers a datagram
  // A zero rate cannot make the pacer divide by zero.
  common::Pacer stalled([] { return std::uint64_t{0}; });
  stalled.SentPacket(kMs, 12'800);
  EXPECT_EQ(stalled.TimeUntilSend(), 2 * kMs);
}

class FakeConnection final : public utils::Connection {
 public:
  FakeConnection(bool udp, ByteCount configured) : udp_(udp), configured_(configured) {}
  bool RemoteIsUDP() const override { return udp_; }
  ByteCount ConfiguredInitialPacketSize() const override { return configured_; }
  void SetCongestionControl(std::unique_ptr<CongestionControl> c) override { installed = std::move(c); }
  std::unique_ptr<CongestionControl> installed;

 private:
  bool udp_;
  ByteCount configured_;
};

TEST(HysteriaCongestionInstall, SeedPacketSize) {
  struct Case {
    bool udp;
    ByteCount configured, want;
  };
  const Case cases[] = {{true, 0, 1280}, {false, 0, 1200}, {true, 1250, 1250}, {true, 1400, 1280}, {false, 1250, 1200}};
  for (const auto& c : cases) {
    FakeConnection conn(c.udp, c.configured);
    EXPECT_EQ(utils::seedPacketSize(conn), c.want) << c.udp << " " << c.configured;
  }
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria::congestion
