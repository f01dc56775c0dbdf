// The endpoint's timing and window rules on the fake clock, driven segment
// by segment through the stack's input.
#include "proxy/tun/tcp_lightweight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/buf/timeout_reader.h"
#include "common/clock/fake_clock.h"
#include "tcp_keeper.h"
#include "testutil/flow_core.h"
#include "tun_fakes.h"

namespace korrin::proxy::tun {

void PrintTo(TCPState s, std::ostream* os) { *os << TCPStateName(s); }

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
              const Bytes& options = {}, const Bytes& payload = {}, std::uint16_t to = kFarPort) {
  Bytes t(20);
  testing::Be16(t, 0, kAppPort);
  testing::Be16(t, 2, to);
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

// The timestamp option as the endpoint writes it: NOP, NOP, kind 8.
Bytes Stamp(std::uint32_t val, std::uint32_t ecr) {
  Bytes o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  Put32(o, 4, val);
  Put32(o, 8, ecr);
  return o;
}
struct Stamps {
  bool on = false;
  std::uint32_t val = 0, ecr = 0;
};
Stamps StampsOf(const Sent& s) {
  const Bytes& o = s.options;
  if (o.size() < 12 || o[0] != 1 || o[1] != 1 || o[2] != 8 || o[3] != 10) return {};
  return {true, Get32(o, 4), Get32(o, 8)};
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In front of the fake device, one that segments: a large segment reaches
// the fake device whole, as the kernel takes it before it cuts it.
class Segmenting final : public Tun, public Segmenter {
 public:
  explicit Segmenting(testing::FakeTun& d) : d_(d) {}
  error Close() override { return d_.Close(); }
  Result<int> Index() override { return d_.Index(); }
  Result<std::string> Name() override { return d_.Name(); }
  Result<std::span<std::uint8_t>> ReadPacket(std::span<std::uint8_t> b) override {
    return d_.ReadPacket(b);
  }
  error Start() override { return nullptr; }
  error WritePacket(std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) override {
    return d_.WritePacket(h, p);
  }
  Segmenter* segmenter() override { return this; }
  Result<std::size_t> ReadParts(std::span<const std::span<std::uint8_t>>, PartsRead*) override {
    return MakeError("not read here");
  }
  bool Segments() const override { return true; }
  error WriteSegment(std::span<const std::uint8_t> h,
                     std::span<const std::span<const std::uint8_t>> payload,
                     std::uint16_t mss) override {
    Bytes whole;
    for (const auto& p : payload) whole.insert(whole.end(), p.begin(), p.end());
    mss_ = mss;
    segments_ += 1;
    return d_.WritePacket(h, whole);
  }
  error WriteUDPTrain(std::span<const std::uint8_t>, std::span<const std::span<const std::uint8_t>>,
                      std::uint16_t) override {
    return MakeError("no UDP here");
  }
  std::atomic<int> segments_{0};
  std::atomic<std::uint16_t> mss_{0};

 private:
  testing::FakeTun& d_;
};

class TCPFake : public ::testing::Test {
 protected:
  // stamps: the stack verifies checksums and so uses timestamps; addresses:
  // its own, to dial from; segmenting: the device segments.
  explicit TCPFake(bool stamps = false, std::vector<IP> addresses = {}, bool segmenting = false) {
    StackOptions o;
    o.handler = &keeper_;
    o.clock = &clock_;
    o.verify = stamps;
    o.addresses = std::move(addresses);
    stack_ = Stack::NewStack(common::context::Background(),
                             segmenting ? static_cast<Tun&>(segmenting_) : dev_, o);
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
  Segmenting segmenting_{dev_};
  testing::Keeper keeper_;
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

// Timed reads of the application's bytes wait on the flow itself: nothing by
// the deadline gives no list and no error, bytes and the FIN end them at
// once, and the dispatcher's wrapper around the inbound's (two deep) starts no
// task of its own for them.
TEST_F(TCPFake, TimedReadsWaitOnTheFlowItself) {
  auto conn = Open({2, 4, 5, 0xb4});
  ASSERT_TRUE(conn);
  const std::uint32_t s = app_isn_ + 1;
  auto inner = std::make_shared<common::buf::TimeoutWrapperReader>(conn);
  common::buf::TimeoutWrapperReader outer(inner);
  const int tasks = testutil::ThreadCount();
  auto none = outer.ReadMultiBufferTimeout(std::chrono::milliseconds(20));
  EXPECT_TRUE(none.mb.empty());
  EXPECT_EQ(none.err, nullptr);
  EXPECT_EQ(testutil::ThreadCount(), tasks);  // no read left pending on a task
  In(Segment(s, una_, kTCPAck, 65535, {}, Bytes(5, 'a')));
  auto got = outer.ReadMultiBufferTimeout(std::chrono::hours(1));
  EXPECT_EQ(got.mb.String(), "aaaaa");
  common::buf::ReleaseMulti(got.mb);
  In(Segment(s + 5, una_, kTCPAck | kTCPFin, 65535, {}, {}));
  EXPECT_EQ(conn->ReadMultiBufferWithin(std::chrono::hours(1)).err, io::ErrEOF());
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

// What one side does next on an established connection that has exchanged
// no data: our calls, or the application's segments.
enum class Step {
  kClose,
  kCloseWrite,
  kReset,
  kPeerFin,       // acknowledges nothing of ours beyond the handshake
  kPeerFinAcks,   // also acknowledges our FIN
  kPeerAck,       // of our FIN
  kPeerRst,       // at the next number we expect
  kPeerRstAtFin,  // at the number of the FIN the application sent
  kLinger,        // the timer's tick, then 30 s
};
struct Move {
  Step step;
  TCPState then;
  std::vector<std::uint8_t> sent;  // the flags of each segment we answer with
};

class TCPFakeClosing : public TCPFake {
 protected:
  // Runs the moves on a fresh connection; the connection afterwards.
  std::shared_ptr<TCPConn> Run(const std::vector<Move>& moves) {
    app_isn_ += 100000;
    auto conn = Open({2, 4, 5, 0xb4});
    if (!conn) {
      ADD_FAILURE() << "no connection";
      return nullptr;
    }
    std::uint32_t seq = app_isn_ + 1;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      const Move& m = moves[i];
      SCOPED_TRACE("move " + std::to_string(i + 1));
      switch (m.step) {
        case Step::kClose:
          conn->Close();
          break;
        case Step::kCloseWrite:
          conn->CloseWrite();
          break;
        case Step::kReset:
          conn->Reset();
          break;
        case Step::kPeerFin:
          In(Segment(seq++, una_, kTCPFin | kTCPAck, 65535));
          break;
        case Step::kPeerFinAcks:
          In(Segment(seq++, una_ + 1, kTCPFin | kTCPAck, 65535));
          break;
        case Step::kPeerAck:
          In(Segment(seq, una_ + 1, kTCPAck, 65535));
          break;
        case Step::kPeerRst:
          In(Segment(seq, 0, kTCPRst, 0));
          break;
        case Step::kPeerRstAtFin:
          In(Segment(seq - 1, 0, kTCPRst, 0));
          break;
        case Step::kLinger:
          Tick();
          clock_.Advance(30s);
          break;
      }
      std::vector<std::uint8_t> sent;
      for (const Sent& x : Take()) sent.push_back(x.flags);
      EXPECT_EQ(conn->state().tcp, m.then);
      EXPECT_EQ(sent, m.sent);
    }
    return conn;
  }
};

constexpr std::uint8_t kFinAck = kTCPFin | kTCPAck, kRstAck = kTCPRst | kTCPAck;

// Each way both ends finish: the states on our side, what we answer, the
// error the connection ends with and what a read then reports (a stream the
// application finished ends in EOF).
TEST_F(TCPFakeClosing, BothEndsFinish) {
  const error pipe = io::ErrClosedPipe(), eof = io::ErrEOF();
  using S = TCPState;
  struct Case {
    const char* name;
    std::vector<Move> moves;
    error read;
  } cases[] = {
      {"we close first",
       {{Step::kClose, S::kFinWait1, {kFinAck}},
        {Step::kPeerAck, S::kFinWait2, {}},
        {Step::kPeerFinAcks, S::kClosed, {kTCPAck}}},
       eof},
      {"the application closes first",
       {{Step::kPeerFin, S::kCloseWait, {}},
        {Step::kClose, S::kLastAck, {kFinAck}},
        {Step::kPeerAck, S::kClosed, {}}},
       eof},
      {"both at once",
       {{Step::kClose, S::kFinWait1, {kFinAck}},
        {Step::kPeerFin, S::kClosing, {kTCPAck}},
        {Step::kPeerAck, S::kClosed, {}}},
       eof},
      {"its FIN acknowledges ours",
       {{Step::kClose, S::kFinWait1, {kFinAck}}, {Step::kPeerFinAcks, S::kClosed, {kTCPAck}}},
       eof},
      {"we half-close first",
       {{Step::kCloseWrite, S::kFinWait1, {kFinAck}},
        {Step::kPeerAck, S::kFinWait2, {}},
        {Step::kPeerFinAcks, S::kClosed, {kTCPAck}}},
       eof},
      {"we half-close second, then close",
       {{Step::kPeerFin, S::kCloseWait, {}},
        {Step::kCloseWrite, S::kLastAck, {kFinAck}},
        {Step::kClose, S::kLastAck, {}},
        {Step::kPeerAck, S::kClosed, {}}},
       eof},
      {"the application never finishes",
       {{Step::kClose, S::kFinWait1, {kFinAck}},
        {Step::kPeerAck, S::kFinWait2, {}},
        {Step::kLinger, S::kClosed, {kRstAck}}},
       pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Run(c.moves);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->state().err, pipe);
    std::uint8_t b[8];
    EXPECT_EQ(conn->Read(b).err, c.read);
    EXPECT_TRUE(conn->established());
    EXPECT_EQ(stack_->opening(), 0);
  }
}

// A reset, the application's or ours, ends the connection in every state it
// can stay in; a read then reports the reset unless the application had
// finished its stream. A reset at the number of the application's FIN counts
// only once that FIN is in.
TEST_F(TCPFakeClosing, ResetInEachState) {
  using S = TCPState;
  const struct {
    const char* name;
    std::vector<Move> to;
    bool finished;  // the application's FIN is in
  } states[] = {
      {"ESTABLISHED", {}, false},
      {"FIN-WAIT-1", {{Step::kClose, S::kFinWait1, {kFinAck}}}, false},
      {"FIN-WAIT-2",
       {{Step::kCloseWrite, S::kFinWait1, {kFinAck}}, {Step::kPeerAck, S::kFinWait2, {}}},
       false},
      {"CLOSING",
       {{Step::kClose, S::kFinWait1, {kFinAck}}, {Step::kPeerFin, S::kClosing, {kTCPAck}}},
       true},
      {"CLOSE-WAIT", {{Step::kPeerFin, S::kCloseWait, {}}}, true},
      {"LAST-ACK",
       {{Step::kPeerFin, S::kCloseWait, {}}, {Step::kClose, S::kLastAck, {kFinAck}}},
       true},
  };
  const struct {
    Step step;
    std::vector<std::uint8_t> sent;
    error err;
  } resets[] = {
      {Step::kPeerRst, {}, ErrConnectionReset()},
      {Step::kPeerRstAtFin, {}, ErrConnectionReset()},
      {Step::kReset, {kRstAck}, io::ErrClosedPipe()},
  };
  for (const auto& st : states) {
    for (const auto& r : resets) {
      SCOPED_TRACE(std::string(st.name) + ", reset " + std::to_string(&r - resets + 1));
      const bool ignored = r.step == Step::kPeerRstAtFin && !st.finished;
      std::vector<Move> moves = st.to;
      const TCPState before = moves.empty() ? S::kEstablished : moves.back().then;
      moves.push_back({r.step, ignored ? before : S::kClosed, r.sent});
      auto conn = Run(moves);
      ASSERT_TRUE(conn);
      if (ignored) {
        EXPECT_FALSE(conn->state().err);
        conn->Reset();
        Take();
        continue;
      }
      EXPECT_EQ(conn->state().err, r.err);
      if (r.err == ErrConnectionReset()) {
        EXPECT_THAT(conn->state().err->Error(), ::testing::EndsWith("connection reset"));
      }
      std::uint8_t b[8];
      EXPECT_EQ(conn->Read(b).err, st.finished ? io::ErrEOF() : r.err);
      EXPECT_TRUE(conn->established());
      EXPECT_EQ(stack_->opening(), 0);
    }
  }

  // Before the handshake completes: the half-open count goes back, and the
  // handshake's last ACK then finds no connection.
  app_isn_ += 100000;
  In(Segment(app_isn_, 0, kTCPSyn, 65535));
  auto synack = Take();
  ASSERT_EQ(synack.size(), 1u);
  EXPECT_EQ(stack_->opening(), 1);
  In(Segment(app_isn_ + 1, 0, kTCPRst, 0));
  EXPECT_EQ(stack_->opening(), 0);
  In(Segment(app_isn_ + 1, synack[0].seq + 1, kTCPAck, 65535));
  auto refused = Take();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].flags, kTCPRst);
}

// A stack that has closed makes no new connection: a SYN is not answered,
// not even by the endpoint made for it before the stack looked.
TEST_F(TCPFake, SynAfterCloseIsNotAnswered) {
  stack_->Close();
  In(Segment(app_isn_, 0, kTCPSyn, 65535, {2, 4, 5, 0xb4}));
  Tick(3);  // nor by a retransmission
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(stack_->opening(), 0);
}

class TCPFakeSegmenting : public TCPFake {
 protected:
  TCPFakeSegmenting() : TCPFake(false, {}, true) {}
};

// After a timeout the resent data grows with each ACK; the segments one ACK
// lets go reach a segmenting device as one write, with the bytes in order.
TEST_F(TCPFakeSegmenting, ResentSegmentsOfOneAckGoAsOneWrite) {
  auto conn = Open({2, 4, 5, 0xb4, 4, 2});
  ASSERT_TRUE(conn);
  Bytes data(1460 * 8);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_FALSE(conn->Write(data).err);
  auto first = Take();
  ASSERT_EQ(first.size(), 1u);  // one large segment
  EXPECT_EQ(first[0].payload, data);
  Tick(3);
  auto head = Take();
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].seq, una_);
  EXPECT_EQ(head[0].payload.size(), 1460u);
  const int before = segmenting_.segments_;
  In(Segment(app_isn_ + 1, una_ + 1460, kTCPAck, 65535));
  auto next = Take();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(segmenting_.segments_, before + 1);
  EXPECT_EQ(segmenting_.mss_, 1460);
  EXPECT_EQ(next[0].seq, una_ + 1460);
  EXPECT_EQ(next[0].flags, kTCPAck);
  EXPECT_EQ(next[0].payload, Bytes(data.begin() + 1460, data.begin() + 1460 * 3));
  conn->Reset();
  Take();
}

class TCPFakeStamps : public TCPFake {
 protected:
  TCPFakeStamps() : TCPFake(true) {}
};

// Offered by the application: the SYN-ACK puts timestamps first and echoes
// the SYN's value; every later segment carries the option, its value counts
// milliseconds, and payloads lose its 12 bytes.
TEST_F(TCPFakeStamps, NegotiatedSentAndEchoed) {
  In(Segment(app_isn_, 0, kTCPSyn, 65535,
             Cat({2, 4, 0x03, 0xe8, 1, 3, 3, 9, 4, 2}, Stamp(777, 0))));
  auto out = Take();
  ASSERT_EQ(out.size(), 1u);
  const Sent synack = out[0];
  const std::uint32_t t0 = StampsOf(synack).val;
  EXPECT_EQ(synack.options, Cat(Stamp(t0, 777), {2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 5}));
  EXPECT_EQ(synack.window, 65535);
  una_ = synack.seq + 1;
  clock_.Advance(250ms);
  In(Segment(app_isn_ + 1, una_, kTCPAck, 65535, Stamp(778, t0)));
  auto conn = keeper_.Wait(1);
  ASSERT_TRUE(conn);
  auto st = conn->state();
  EXPECT_TRUE(st.stamps);
  EXPECT_EQ(st.mss, 988);
  EXPECT_EQ(st.cwnd, 9880u);
  EXPECT_EQ(st.snd_shift, 9);
  EXPECT_EQ(st.rcv_shift, 5);

  ASSERT_FALSE(conn->Write(Bytes(1500, 'd')).err);
  auto data = Take();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].payload.size(), 988u);
  for (const Sent& d : data) {
    EXPECT_EQ(d.options.size(), 12u);
    EXPECT_EQ(StampsOf(d).ecr, 778u);
    EXPECT_EQ(StampsOf(d).val - t0, 250u);
  }

  // Beyond what was acknowledged, a value is not taken: the ACK of the
  // out-of-order bytes still echoes 778.
  const std::uint32_t s0 = app_isn_ + 1, acked = una_ + 1500;
  In(Segment(s0 + 100, acked, kTCPAck, 65535, Stamp(5000, t0), Bytes(100, 'b')));
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(StampsOf(out[0]).ecr, 778u);
  In(Segment(s0, acked, kTCPAck, 65535, Stamp(900, t0), Bytes(100, 'a')));
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, s0 + 200);
  EXPECT_EQ(StampsOf(out[0]).ecr, 900u);
  // An older value is no reason to drop bytes; it is just not echoed.
  In(Segment(s0 + 200, acked, kTCPAck, 65535, Stamp(800, t0), Bytes(100, 'c')));
  Tick();
  out = Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, s0 + 300);
  EXPECT_EQ(StampsOf(out[0]).ecr, 900u);
}

// With the option on, an ACK has room for three SACK blocks: the run that
// came last, then the lowest two; the header stays within 60 bytes.
TEST_F(TCPFakeStamps, SackBlocksMakeRoomForTheOption) {
  auto conn = Open(Cat({2, 4, 5, 0xb4, 4, 2}, Stamp(1, 0)));
  ASSERT_TRUE(conn);
  const std::uint32_t s = app_isn_ + 1;
  Sent last;
  for (std::uint32_t at : {100u, 300u, 700u, 500u}) {
    In(Segment(s + at, una_, kTCPAck, 65535, Stamp(2, 0), Bytes(50, 'x')));
    auto out = Take();
    ASSERT_EQ(out.size(), 1u);
    last = out[0];
  }
  Bytes want = {1, 1, 5, 26};
  for (std::uint32_t at : {500u, 100u, 300u}) {
    want.resize(want.size() + 8);
    Put32(want, want.size() - 8, s + at);
    Put32(want, want.size() - 4, s + at + 50);
  }
  EXPECT_EQ(last.options, Cat(Stamp(StampsOf(last).val, 1), want));
}

// A smaller path MTU leaves room for the option too: 1280 − 20 − 32.
TEST_F(TCPFakeStamps, PathMTULeavesRoomForTheOption) {
  auto conn = Open(Cat({2, 4, 5, 0xb4}, Stamp(1, 0)));
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(Bytes(3000, 'p')).err);
  auto sent = Take();
  ASSERT_FALSE(sent.empty());
  Bytes quote = testing::IPPacket(kFar, kApp, 6, Bytes(20), SIZE_MAX);
  Put32(quote, 24, una_);  // the first outstanding segment
  testing::Be16(quote, 20, kFarPort);
  testing::Be16(quote, 22, kAppPort);
  Bytes m = {3, 4, 0, 0, 0, 0, 0x05, 0x00};  // fragmentation needed, next hop 1280
  m.insert(m.end(), quote.begin(), quote.begin() + 28);
  In(testing::IPPacket(testing::V4(10, 0, 0, 254), kFar, 1, m, 2, false));
  EXPECT_EQ(conn->state().mss, 1228);
  auto again = Take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, una_);
  EXPECT_EQ(again[0].payload.size(), 1228u);
  EXPECT_TRUE(StampsOf(again[0]).on);
}

// The endpoint's own SYN: SYN alone, then a handshake the stack's reader
// completes; a SYN-ACK for another sequence number is answered with a reset
// and changes nothing. An IPv4-mapped address is dialled as IPv4.
class TCPFakeDial : public TCPFake {
 protected:
  TCPFakeDial() : TCPFake(false, {kFar}) {}
  std::future<Result<std::shared_ptr<FlowConn>>> Dial(
      IP to = kApp, common::context::Context ctx = common::context::Background()) {
    return std::async(std::launch::async, [this, to, ctx] {
      return stack_->DialTCP(ctx, {to, kAppPort});
    });
  }
  // The SYN the dial sent, and the port it came from.
  Sent Syn(std::uint16_t* port, Bytes* raw = nullptr) {
    auto w = dev_.WaitWritten(1);
    dev_.Clear();
    if (w.size() != 1) return {};
    *port = Get16(w[0], 20);
    if (raw) *raw = w[0];
    return ParseSent(w[0]);
  }
};

TEST_F(TCPFakeDial, SynThenHandshake) {
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  auto f = Dial(IP::V6(mapped));
  std::uint16_t port = 0;
  Bytes raw;
  const Sent syn = Syn(&port, &raw);
  ASSERT_EQ(raw.size(), 20u + 32u);  // IPv4
  EXPECT_EQ(Bytes(raw.begin() + 16, raw.begin() + 20), (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(syn.flags, kTCPSyn);
  EXPECT_EQ(syn.options, (Bytes{2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 5}));
  EXPECT_GE(port, 32768);
  EXPECT_EQ(stack_->opening(), 1);

  In(Segment(9000, syn.seq + 7, kTCPSyn | kTCPAck, 65535, {2, 4, 4, 0}, {}, port));
  auto rst = Take();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].flags, kTCPRst);
  EXPECT_EQ(rst[0].seq, syn.seq + 7);

  In(Segment(9000, syn.seq + 1, kTCPSyn | kTCPAck, 1000, {2, 4, 4, 0, 1, 3, 3, 2}, {}, port));
  auto r = f.get();
  ASSERT_TRUE(r.ok()) << r.err()->Error();
  auto ack = Take();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].flags, kTCPAck);
  EXPECT_EQ(ack[0].seq, syn.seq + 1);
  EXPECT_EQ(ack[0].ack, 9001u);
  auto conn = std::static_pointer_cast<TCPConn>(r.value());
  auto st = conn->state();
  EXPECT_EQ(st.mss, 1024);
  EXPECT_EQ(st.snd_wnd, 1000u);
  EXPECT_EQ(st.snd_shift, 2);
  EXPECT_EQ(st.rcv_shift, 5);
  EXPECT_FALSE(st.sack);
  EXPECT_EQ(stack_->opening(), 0);

  ASSERT_FALSE(conn->Write(Bytes(5, 'h')).err);
  auto data = Take();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload, Bytes(5, 'h'));
  In(Segment(9001, syn.seq + 6, kTCPAck | 0x08, 1000, {}, Bytes(3, 'w'), port));
  std::uint8_t b[8];
  auto n = conn->Read(b);
  ASSERT_FALSE(n.err);
  EXPECT_EQ(Bytes(b, b + n.n), Bytes(3, 'w'));
  conn->Close();
}

// Every way a dial ends without a connection; the flow leaves the table.
TEST_F(TCPFakeDial, FailuresEndTheDial) {
  struct Case {
    const char* name;
    std::function<void(const Bytes& syn, std::uint16_t port,
                       const common::context::CancelFunc& cancel)>
        after;
    const char* want;
  } cases[] = {
      {"reset answering the SYN",
       [this](const Bytes& syn, std::uint16_t port, const common::context::CancelFunc&) {
         const std::uint32_t seq = Get32(syn, 24);
         In(Segment(0, seq + 5, kTCPRst | kTCPAck, 0, {}, {}, port));  // not ours: ignored
         In(Segment(0, seq + 1, kTCPRst, 0, {}, {}, port));            // no ACK: ignored
         EXPECT_TRUE(Take().empty());
         In(Segment(0, seq + 1, kTCPRst | kTCPAck, 0, {}, {}, port));
       },
       "connection refused"},
      {"ICMP host unreachable quoting the SYN",
       [this](const Bytes& syn, std::uint16_t, const common::context::CancelFunc&) {
         auto icmp = [&](std::uint32_t bump) {
           Bytes m = {3, 1, 0, 0, 0, 0, 0, 0};
           m.insert(m.end(), syn.begin(), syn.begin() + 28);
           Put32(m, 8 + 24, Get32(syn, 24) + bump);
           return testing::IPPacket(testing::V4(10, 0, 0, 254), kFar, 1, m, 2, false);
         };
         In(icmp(1));  // another sequence number: ignored
         In(icmp(0));
       },
       "destination unreachable"},
      {"no answer after five retransmissions",
       [this](const Bytes&, std::uint16_t, const common::context::CancelFunc&) { Tick(189); },
       "connection timed out"},
      {"the dialler's context ends",
       [](const Bytes&, std::uint16_t, const common::context::CancelFunc& cancel) { cancel(); },
       "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = common::context::WithCancel(common::context::Background());
    auto f = Dial(kApp, ctx);
    std::uint16_t port = 0;
    Bytes raw;
    Syn(&port, &raw);
    ASSERT_FALSE(raw.empty());
    c.after(raw, port, cancel);
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.err()->Error(), ::testing::EndsWith(c.want));
    EXPECT_EQ(stack_->opening(), 0);
    dev_.Clear();
    cancel();
  }
}

// The ephemeral ports run out when every flow from them to the remote is
// taken (here by the remote's own half-open connections); one freed port is
// the one the next dial takes. No address of the family, or a closed stack,
// fail at once.
TEST_F(TCPFakeDial, NoPortAddressOrStack) {
  for (std::uint32_t p = 32768; p <= 65535; ++p)
    In(Segment(app_isn_, 0, kTCPSyn, 65535, {}, {}, static_cast<std::uint16_t>(p)));
  dev_.Clear();
  auto r = stack_->DialTCP(common::context::Background(), {kApp, kAppPort});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err()->Error(), ::testing::EndsWith("no port left to reach 10.0.0.1:40000 from"));
  EXPECT_TRUE(Take().empty());

  In(Segment(app_isn_ + 1, 0, kTCPRst, 0, {}, {}, 50000));
  auto [ctx, cancel] = common::context::WithCancel(common::context::Background());
  auto f = Dial(kApp, ctx);
  std::uint16_t port = 0;
  Syn(&port);
  EXPECT_EQ(port, 50000);
  cancel();
  EXPECT_FALSE(f.get().ok());

  const std::uint8_t v6[16] = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  r = stack_->DialTCP(common::context::Background(), {IP::V6(v6), 80});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err()->Error(), ::testing::EndsWith("no address to reach [fd77::1] from"));

  stack_->Close();
  r = stack_->DialTCP(common::context::Background(), {kApp, kAppPort});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err(), io::ErrClosedPipe());
}

}  // namespace
}  // namespace korrin::proxy::tun
