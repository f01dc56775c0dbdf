// Latency rounds on the virtual loop: which endpoints are measured and how
// often, the test button's gate, what the rows show, and passes that are
// superseded or outlived by their connection.

#include <gtest/gtest.h>

#include "testutil/session_model.h"

namespace tivane::kit {
namespace {

using async::VirtualLoop;
using testing::SessionModel;
using Phase = ConnectionStatus::Phase;

class LatencyRoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_->setAccount(SessionModel::account({
        SessionModel::location("sg", LatencyProbe{"192.0.2.10", 443, "gw-sg"}),
        SessionModel::location("de", LatencyProbe{"192.0.2.20", 443, std::nullopt}),
        SessionModel::location("us"),  // no probe: never measured
    }));
    m_->measureLatency = [this](std::string host, int64_t) -> async::Task<Latency> {
      measured_.push_back({loop_.now(), host});
      co_await async::sleep(pause_);
      co_return host == "192.0.2.20" ? Latency::unreachable()
                                     : Latency::ms(30 + static_cast<int64_t>(measured_.size()));
    };
  }
  std::vector<std::string> hostsBetween(double from, double to) const {
    std::vector<std::string> out;
    for (const auto& [at, host] : measured_) {
      if (at >= from && at < to) out.push_back(host);
    }
    return out;
  }

  std::vector<std::pair<double, std::string>> measured_;
  double pause_ = 1;
  VirtualLoop loop_{1000};
  SessionModel m_{loop_};
};

TEST_F(LatencyRoundsTest, LocationsEverySixtySecondsAndTheGatewayAloneEveryTenWhileConnected) {
  const double t0 = loop_.now();
  m_->watchPart().latencyViewAppeared();
  m_->watchPart().latencyViewAppeared();  // a second view does not restart anything
  loop_.runFor(2);
  EXPECT_EQ(hostsBetween(t0, t0 + 2), (std::vector<std::string>{"192.0.2.10", "192.0.2.20"}));
  EXPECT_EQ(m_->connectionPart().lifecycle().latencies.size(), 2u);
  EXPECT_EQ(m_->connectionPart().lifecycle().latencies.at("de"), Latency::unreachable());
  loop_.runFor(60);
  EXPECT_EQ(hostsBetween(t0 + 2, t0 + 62).size(), 2u) << "one pass a minute";

  m_->setConnection(SessionModel::connected("sg", "gw-sg"));
  m_->connectionPart().setConnectedTunnel(std::nullopt,
                                          std::make_pair(std::string("203.0.113.1"), 443));
  const double up = loop_.now();
  m_->watchPart().restartLatency({});
  loop_.runFor(31.5);
  EXPECT_EQ(hostsBetween(up, up + 31.5),
            (std::vector<std::string>{"203.0.113.1", "203.0.113.1", "203.0.113.1"}));
  ASSERT_TRUE(m_->serverLatency);
  // The connected row shows the gateway's figure, the others their own.
  EXPECT_EQ(m_->watchPart().rowLatency(SessionModel::location("sg")), m_->serverLatency);
  EXPECT_EQ(m_->watchPart().rowLatency(SessionModel::location("de")), Latency::unreachable());
  EXPECT_EQ(m_->watchPart().rowLatency(SessionModel::location("us")), std::nullopt);

  // The first view leaving while another stays keeps the rounds; the last stops them.
  m_->watchPart().latencyViewDisappeared();
  EXPECT_TRUE(m_->watchPart().latencyRunning());
  m_->watchPart().latencyViewDisappeared();
  m_->watchPart().latencyViewDisappeared();
  EXPECT_FALSE(m_->watchPart().latencyRunning());
  EXPECT_EQ(m_->watchPart().latencyViewers(), 0);
  const size_t before = measured_.size();
  loop_.runFor(120);
  EXPECT_EQ(measured_.size(), before);
}

TEST_F(LatencyRoundsTest, TheTestButtonLocksForFiveSecondsAfterATestAndNotWhileChanging) {
  // The button is enabled, but with no view on screen it measures nothing.
  ASSERT_TRUE(m_->watchPart().canTestLatency());
  m_->watchPart().testLatency();
  loop_.runFor(1);
  EXPECT_TRUE(measured_.empty());
  m_->watchPart().latencyViewAppeared();
  loop_.runFor(2);
  ASSERT_TRUE(m_->watchPart().canTestLatency());
  m_->watchPart().testLatency();
  EXPECT_TRUE(m_->watchPart().latencyTest().testing);
  // During a test pass rows other than the connected one show nothing.
  EXPECT_EQ(m_->watchPart().rowLatency(SessionModel::location("sg")), std::nullopt);
  loop_.runFor(1.5);
  ASSERT_TRUE(m_->watchPart().latencyTest().testFinishedAt);
  const double finished = m_->watchPart().latencyTest().testFinishedAt->seconds;
  struct Case {
    double at;
    bool accepted;
  } cases[] = {{4.9, false}, {5.0, true}};
  for (const auto& c : cases) {
    loop_.runFor(finished + c.at - loop_.now());
    EXPECT_EQ(m_->watchPart().canTestLatency(), c.accepted) << c.at;
  }
  for (auto phase : {Phase::connecting, Phase::disconnecting}) {
    ConnectionStatus s;
    s.phase = phase;
    m_->setConnection(s);
    EXPECT_FALSE(m_->watchPart().canTestLatency());
    const size_t before = measured_.size();
    m_->watchPart().testLatency();
    loop_.runFor(0.5);
    EXPECT_EQ(measured_.size(), before);
  }
}

TEST_F(LatencyRoundsTest, APassWhoseConnectionEndedOrThatWasSupersededKeepsNothing) {
  m_->setConnection(SessionModel::connected("sg", "gw-sg"));
  m_->watchPart().latencyViewAppeared();
  pause_ = 3;
  m_->watchPart().testLatency();  // a test pass beside the gateway loop
  loop_.runFor(1);
  // The connection moves to another run before the pass ends.
  m_->connectionPart().lifecycle().generation = m_->connectionPart().lifecycle().generation + 1;
  loop_.runFor(3);
  EXPECT_TRUE(m_->connectionPart().lifecycle().latencies.empty());
  EXPECT_FALSE(m_->watchPart().latencyTest().measuring);
  EXPECT_FALSE(m_->watchPart().latencyTest().testFinishedAt);

  // A stop while a pass is out: nothing of it is kept.
  m_->setConnection(ConnectionStatus{});
  m_->watchPart().restartLatency({});
  loop_.runFor(1);
  m_->watchPart().latencyViewDisappeared();
  loop_.runFor(5);
  EXPECT_TRUE(m_->connectionPart().lifecycle().latencies.empty());
}

TEST_F(LatencyRoundsTest, AUserTestWithNoViewStartsNothing) {
  m_->watchPart().restartLatency({.test = true});
  EXPECT_FALSE(m_->watchPart().latencyRunning());
  EXPECT_FALSE(m_->watchPart().latencyTest().testing);
  loop_.runFor(70);
  EXPECT_TRUE(measured_.empty());
}

}  // namespace
}  // namespace tivane::kit
