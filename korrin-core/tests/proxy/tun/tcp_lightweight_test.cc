// The endpoint's timing and window rules on the fake clock, driven segment
// by segment through the stack's input.
#include "proxy/tun/tcp_lightweight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "common/clock/fake_clock.h"
#include "tun_fakes.h"

namespace korrin::proxy::tun {
namespace {

namespace net = common::net;
using testing::Bytes;
using namespace std::chrono_literals;

const IP kApp = testing::V4(10, 0, 0, 1), kFar = testing::V4(198, 51, 100, 7);
constexpr std::uint16_t kAppPort = 40000, kFarPort = 80;

struct Sent {
  std::uint32_t seq, ack;
  std::uint8_t flags;
  std::uint16_t window;
  Bytes options, payload;
};

Sent ParseSent(const Bytes& b) {
  Sent s;
  const std::size_t ih = std::size_t{b[0] & 0x0fu} * 4;
  std::span<const std::uint8_t> t(b.data() + ih, b.size() - ih);
  const std::size_t off = std::size_t{t[12]} / 16 * 4;
  s.seq = Get32(t, 4);
  s.ack = Get32(t, 8);
  s.flags = t[13];
  s.window = Get16(t, 14);
  s.options.assign(t.begin() + 20, t.begin() + static_cast<std::ptrdiff_t>(off));
  s.payload.assign(t.begin() + static_cast<std::ptrdiff_t>(off), t.end());
  return s;
}

Bytes Segment(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::uint16_t window,
              const Bytes& options = {}, const Bytes& payload = {}) {
  Bytes t(20);
  testing::Be16(t, 0, kAppPort);
  testing::Be16(t, 2, kFarPort);
  Put32(t, 4, seq);
  Put32(t, 8, ack);
  Bytes o = options;
  while (o.size() % 4) o.push_back(1);
  t[12] = static_cast<std::uint8_t>((20 + o.size()) / 4 << 4);
  t[13] = flags;
  testing::Be16(t, 14, window);
  t.insert(t.end(), o.begin(), o.end());
  t.insert(t.end(), payload.begin(), payload.end());
  return testing::IPPacket(kApp, kFar, 6, t, 16);
}

Bytes SackOption(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> blocks) {
  Bytes o = {1, 1, 5, static_cast<std::uint8_t>(2 + 8 * blocks.size())};
  for (auto [l, r] : blocks) {
    o.resize(o.size() + 8);
    Put32(o, o.size() - 8, l);
    Put32(o, o.size() - 4, r);
  }
  return o;
}

// Keeps every established connection until the fixture goes.
class Keeper final : public ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination) override {
    std::unique_lock lk(mu_);
    conns_.push_back(std::static_pointer_cast<TCPConn>(conn));
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_; });
  }
  // The n-th connection handed over.
  std::shared_ptr<TCPConn> Wait(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return conns_.size() >= n; });
    return conns_.size() >= n ? conns_[n - 1] : nullptr;
  }
  void Done() {
    std::lock_guard lk(mu_);
    done_ = true;
    conns_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<TCPConn>> conns_;
  bool done_ = false;
};

class TCPFake : public ::testing::Test {
 protected:
  TCPFake() {
    StackOptions o;
    o.handler = &keeper_;
    o.clock = &clock_;
    stack_ = Stack::NewStack(common::context::Background(), dev_, o);
    EnableTCP(*stack_);
  }
  ~TCPFake() override {
    stack_->Close();
    keeper_.Done();
    dev_.Close();
    stack_.reset();
  }
  void In(const Bytes& b) {
    Bytes copy = b;
    stack_->Input(copy);
  }
  std::vector<Sent> Take() {
    std::vector<Sent> r;
    for (auto& b : dev_.Written()) r.push_back(ParseSent(b));
    dev_.Clear();
    return r;
  }
  // The handshake with the given SYN options; the connection once handed over.
  std::shared_ptr<TCPConn> Open(const Bytes& options, std::uint16_t window = 65535) {
    In(Segment(app_isn_, 0, kTCPSyn, window, options));
    auto out = Take();
    if (out.size() != 1) return nullptr;
    synack_ = out[0];
    una_ = synack_.seq + 1;
    In(Segment(app_isn_ + 1, una_, kTCPAck, window));
    return keeper_.Wait(++opened_);
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) clock_.Advance(100ms);
  }

  common::clock::FakeClock clock_;
  testing::FakeTun dev_;
  Keeper keeper_;
  std::unique_ptr<Stack> stack_;
  std::uint32_t app_isn_ = 5000, una_ = 0;
  std::size_t opened_ = 0;
  Sent synack_{};
};

TEST_F(TCPFake, SynOptionsNegotiate) {
  struct Case {
    const char* name;
    Bytes options;
    std::int64_t mss;
    std::uint8_t snd_shift, rcv_shift;
    bool sack;
    Bytes synack;
  } cases[] = {
      {"everything", {2, 4, 0x03, 0xe8, 4, 2, 1, 3, 3, 9}, 1000, 9, 5, true,
       {2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 5}},
      {"tiny mss", {2, 4, 0, 30}, 48, 0, 0, false, {2, 4, 0x05, 0xb4}},
      {"huge shift", {1, 3, 3, 20}, 1460, 14, 5, false, {2, 4, 0x05, 0xb4, 1, 3, 3, 5}},
      {"none", {}, 1460, 0, 0, false, {2, 4, 0x05, 0xb4}},
      {"malformed length stops the walk", {4, 2, 2, 0, 0, 0}, 1460, 0, 0, true,
       {2, 4, 0x05, 0xb4, 1, 1, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SynOptions o = ParseSynOptions(c.options, 1460);
    EXPECT_EQ(o.mss, c.mss);
    EXPECT_EQ(o.snd_shift, c.snd_shift);
    EXPECT_EQ(o.rcv_shift, c.rcv_shift);
    EXPECT_EQ(o.sack, c.sack);
  }
  // The whole exchange for the first case, and what the SYN-ACK says.
  auto conn = Open(cases[0].options);
  ASSERT_TRUE(conn);
  EXPECT_EQ(synack_.flags, kTCPSyn | kTCPAck);
  EXPECT_EQ(synack_.ack, app_isn_ + 1);
  EXPECT_EQ(synack_.options, cases[0].synack);
  EXPECT_EQ(synack_.window, 65535);
  auto st = conn->state();
  EXPECT_EQ(st.mss, 1000);
  EXPECT_EQ(st.cwnd, 10000u);
  EXPECT_EQ(st.snd_wnd, 65535u << 9);
}

TEST(TCPEstimator, SamplesGiveTimeouts) {
  struct Case {
    std::vector<std::int64_t> samples_ms;
    std::int64_t srtt_ms, rttvar_ms, ticks;
  } cases[] = {
      {{150}, 150, 75, 6},
      {{10}, 10, 5, 3},
      {{100, 100}, 100, 37, 4},
      {{200, 600}, 250, 175, 11},
  };
  for (const Case& c : cases) {
    RTTEstimator e;
    for (auto s : c.samples_ms) e.Sample(s * 1000000);
    SCOPED_TRACE(::testing::PrintToString(c.samples_ms));
    EXPECT_EQ(e.srtt / 1000000, c.srtt_ms);
    EXPECT_EQ(e.rttvar / 1000000, c.rttvar_ms);
    EXPECT_EQ(e.TimeoutTicks(), c.ticks);
  }
}

TEST(TCPScoreboard, RangesMergeAndStaySorted) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> adds, want;
  } cases[] = {
      {"disjoint sorted", {{30, 40}, {10, 20}}, {{10, 20}, {30, 40}}},
      {"touching merge", {{10, 20}, {20, 30}}, {{10, 30}}},
      {"bridge", {{10, 20}, {30, 40}, {15, 35}}, {{10, 40}}},
      {"inside", {{10, 40}, {20, 30}}, {{10, 40}}},
      {"wraps", {{0xfffffff0u, 0x10}, {0x10, 0x20}}, {{0xfffffff0u, 0x20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scoreboard s;
    for (auto [l, r] : c.adds) s.Add(l, r);
    EXPECT_EQ(s.ranges, c.want);
  }
  Scoreboard full;
  for (std::uint32_t i = 0; i < kMaxSacked + 10; ++i) full.Add(i * 10, i * 10 + 5);
  EXPECT_EQ(full.ranges.size(), kMaxSacked);
  full.Acked(100);
  EXPECT_EQ(full.ranges.front().first, 110u);
}

// A handshake nobody completes: SYN-ACK again after 3, 9, 21, 45 and 93
// ticks, and the flow is gone at 189 (its ACK is then refused).
TEST_F(TCPFake, HandshakeBacksOffAndGivesUp) {
  In(Segment(app_isn_, 0, kTCPSyn, 65535));
  auto first = Take();
  ASSERT_EQ(first.size(), 1u);
  std::vector<int> at;
  for (int t = 1; t <= 189; ++t) {
    Tick();
    for (auto& s : Take()) {
      EXPECT_EQ(s.flags, kTCPSyn | kTCPAck);
      EXPECT_EQ(s.seq, first[0].seq);
      at.push_back(t);
    }
  }
  EXPECT_EQ(at, (std::vector<int>{3, 9, 21, 45, 93}));
  In(Segment(app_isn_ + 1, first[0].seq + 1, kTCPAck, 65535));
  auto rst = Take();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].flags, kTCPRst);
}

// Data to a silent peer: resent at 3, 9, 21 ticks, then every 20, until the
// connection gives up with "connection timed out".
TEST_F(TCPFake, RetransmissionBacksOffThenTimesOut) {
  auto conn = Open({2, 4, 5, 0xb4});
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(Bytes(100, 'x')).err);
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, 0x18);
  std::vector<int> at;
  int t = 0;
  for (; t < 4000 && !conn->state().err; ++t) {
    Tick();
    for (auto& s : Take())
      if (!s.payload.empty()) {
        EXPECT_EQ(s.seq, una_);
        at.push_back(t + 1);
      }
  }
  ASSERT_GE(at.size(), 6u);
  EXPECT_EQ(std::vector<int>(at.begin(), at.begin() + 6), (std::vector<int>{3, 9, 21, 41, 61, 81}));
  ASSERT_TRUE(conn->state().err);
  EXPECT_THAT(conn->state().err->Error(), ::testing::EndsWith(": connection timed out"));
  EXPECT_GT(t, 2400);
  Bytes b(10);
  EXPECT_THAT(conn->Read(b).err->Error(), ::testing::EndsWith(": connection timed out"));
}

TEST_F(TCPFake, ZeroWindowIsProbedEverySecond) {
  auto conn = Open({2, 4, 5, 0xb4}, 0);
  ASSERT_TRUE(conn);
  std::thread writer([&] { EXPECT_FALSE(conn->Write(Bytes(3000, 'z')).err); });
  for (int i = 0; i < 500 && !conn->state().blocked; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(conn->state().blocked);
  std::vector<int> probes;
  for (int t = 1; t <= 25; ++t) {
    Tick();
    for (auto& s : Take()) {
      EXPECT_TRUE(s.payload.empty()) << t;
      if (s.seq == una_ - 1) probes.push_back(t);
    }
  }
  EXPECT_EQ(probes, (std::vector<int>{10, 20}));
  In(Segment(app_isn_ + 1, una_, kTCPAck, 65535));  // the window opens
  writer.join();
  std::size_t bytes = 0;
  for (auto& s : Take()) bytes += s.payload.size();
  EXPECT_EQ(bytes, 3000u);
}

// The sending side's loss signals: a SACK block at once, three duplicate
// acknowledgements without SACK.
TEST_F(TCPFake, LossRecoveryStartsAndResendsTheHead) {
  struct Case {
    const char* name;
    Bytes syn_options;
    int dupacks_before;  // duplicates that must not yet resend
    bool sack;
  } cases[] = {{"sack", {2, 4, 5, 0xb4, 4, 2}, 0, true}, {"no sack", {2, 4, 5, 0xb4}, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_isn_ += 100000;
    auto conn = Open(c.syn_options);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Write(Bytes(1460 * 8, 'd')).err);
    std::size_t sent = 0;
    for (auto& seg : Take()) sent += seg.payload.size();
    ASSERT_EQ(sent, 1460u * 8);
    auto dup = [&](bool sack) {
      Bytes o = sack ? SackOption({{una_ + 1460, una_ + 1460 * 3}}) : Bytes{};
      In(Segment(app_isn_ + 1, una_, kTCPAck, 65535, o));
    };
    for (int i = 0; i < c.dupacks_before; ++i) {
      dup(false);
      EXPECT_TRUE(Take().empty());
      EXPECT_FALSE(conn->state().recovering);
    }
    dup(c.sack);
    auto again = Take();
    ASSERT_GE(again.size(), 1u);
    EXPECT_EQ(again[0].seq, una_);
    EXPECT_EQ(again[0].payload.size(), 1460u);
    auto st = conn->state();
    EXPECT_TRUE(st.recovering);
    EXPECT_EQ(st.ssthresh, std::max(1460u * 8 / 2, 2920u));
    EXPECT_EQ(st.cwnd, st.ssthresh);
    // Everything acknowledged ends recovery.
    In(Segment(app_isn_ + 1, una_ + 1460 * 8, kTCPAck, 65535));
    EXPECT_FALSE(conn->state().recovering);
    conn->Close();
    Take();
  }
}

// The receiving side: delayed acknowledgement, SACK blocks (latest run first,
// then ascending), the gap filled, a window update after a read.
TEST_F(TCPFake, ReceiverAcknowledges) {
  auto conn = Open({2, 4, 5, 0xb4, 4, 2, 1, 3, 3, 0});
  ASSERT_TRUE(conn);
  const std::uint32_t s = app_isn_ + 1;
  In(Segment(s, una_, kTCPAck, 65535, {}, Bytes(100, 'a')));
  EXPECT_TRUE(Take().empty());  // delayed
  Tick();
  auto delayed = Take();
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed[0].ack, s + 100);

  In(Segment(s + 300, una_, kTCPAck, 65535, {}, Bytes(100, 'c')));
  In(Segment(s + 500, una_, kTCPAck, 65535, {}, Bytes(100, 'e')));
  In(Segment(s + 700, una_, kTCPAck, 65535, {}, Bytes(100, 'g')));
  In(Segment(s + 500, una_, kTCPAck, 65535, {}, Bytes(100, 'e')));  // a repeat, dropped
  auto acks = Take();
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(acks[2].options, SackOption({{s + 700, s + 800}, {s + 300, s + 400}, {s + 500, s + 600}}));
  EXPECT_EQ(acks[3].options, acks[2].options);  // the repeat changes nothing
  EXPECT_EQ(conn->state().held, 3u);

  In(Segment(s + 100, una_, kTCPAck, 65535, {}, Bytes(200, 'b')));
  auto filled = Take();
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(filled[0].ack, s + 400);
  EXPECT_EQ(filled[0].options, SackOption({{s + 700, s + 800}, {s + 500, s + 600}}));
  Bytes got(1000);
  auto r = conn->Read(got);
  EXPECT_EQ(r.n, 400u);
  EXPECT_EQ(std::string(got.begin(), got.begin() + 400),
            std::string(100, 'a') + std::string(200, 'b') + std::string(100, 'c'));
}

// A segment beyond the window is cut to it and acknowledged at once; the
// peer's FIN then completes only when the bytes before it arrived.
TEST_F(TCPFake, WindowCutsAndOutOfOrderFin) {
  auto conn = Open({2, 4, 5, 0xb4});
  ASSERT_TRUE(conn);
  const std::uint32_t s = app_isn_ + 1;
  const std::uint32_t window = static_cast<std::uint32_t>(stack_->window());
  Bytes big(1000, 'w');
  In(Segment(s + window - 500, una_, kTCPAck | kTCPFin, 65535, {}, big));
  auto a = Take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ack, s);
  EXPECT_EQ(conn->state().held, 1u);
  conn->Close();
  Take();

  // An out-of-order FIN.
  app_isn_ += 100000;
  auto c2 = Open({2, 4, 5, 0xb4});
  ASSERT_TRUE(c2);
  const std::uint32_t s2 = app_isn_ + 1;
  In(Segment(s2 + 10, una_, kTCPAck | kTCPFin, 65535, {}, Bytes(10, 'y')));
  EXPECT_EQ(c2->state().rcv_nxt, s2);
  In(Segment(s2, una_, kTCPAck, 65535, {}, Bytes(10, 'x')));
  EXPECT_EQ(c2->state().rcv_nxt, s2 + 21);
  auto r = c2->ReadMultiBuffer();
  EXPECT_EQ(r.mb.String(), std::string(10, 'x') + std::string(10, 'y'));
  common::buf::ReleaseMulti(r.mb);
  EXPECT_TRUE(c2->ReadMultiBuffer().err);  // end of stream
}

TEST_F(TCPFake, ResetAndClose) {
  auto conn = Open({2, 4, 5, 0xb4});
  ASSERT_TRUE(conn);
  const std::uint32_t s = app_isn_ + 1;
  // Out of the window: ignored.
  In(Segment(s + 0x40000000u, 0, kTCPRst, 0));
  EXPECT_FALSE(conn->state().err);
  In(Segment(s + 10, 0, kTCPRst, 0));
  ASSERT_TRUE(conn->state().err);
  EXPECT_THAT(conn->state().err->Error(), ::testing::EndsWith(": connection reset"));
  EXPECT_TRUE(conn->Write(Bytes(5, 'x')).err);

  // Close with unread bytes resets; twice does nothing more.
  app_isn_ += 100000;
  auto c2 = Open({2, 4, 5, 0xb4});
  ASSERT_TRUE(c2);
  In(Segment(app_isn_ + 1, una_, kTCPAck | 0x08, 65535, {}, Bytes(10, 'u')));
  Take();
  c2->Close();
  c2->Close();
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kTCPRst | kTCPAck);
}

// After a clean Close acknowledged by a silent peer, the RST leaves 30 s on.
TEST_F(TCPFake, LingerEndsWithReset) {
  auto conn = Open({2, 4, 5, 0xb4});
  ASSERT_TRUE(conn);
  conn->Close();
  auto fin = Take();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].flags, kTCPFin | kTCPAck);
  In(Segment(app_isn_ + 1, una_ + 1, kTCPAck, 65535));
  Tick();
  EXPECT_TRUE(Take().empty());
  clock_.Advance(29s);
  EXPECT_TRUE(Take().empty());
  clock_.Advance(1s);
  auto rst = Take();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].flags, kTCPRst | kTCPAck);
}

}  // namespace
}  // namespace korrin::proxy::tun
