// UDP trains from an offloading device: the virtio header is checked against
// the packet, a train is split into its datagrams however it lies across the
// read buffers, and a header that does not hold drops the packet, counted and
// logged, while the reader goes on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <latch>
#include <mutex>

#include "proxy/tun/stack.h"
#include "proxy/tun/tun_darwin.h"
#include "testutil/log_capture.h"
#include "tun_fakes.h"

namespace korrin::proxy::tun {
namespace {

using testing::Bytes;
namespace net = common::net;
namespace buf = common::buf;
namespace ptun = tivane::platform::tun;

// A UDP packet as the kernel hands over a train: one IP and UDP header, the
// length fields covering everything, the checksum field left partial.
Bytes Train(const IP& s, const IP& d, const std::vector<Bytes>& datagrams) {
  // Joining the datagrams erases their borders, so gso_size in the offload header is all that
  // tells where to cut.
  Bytes body;
  for (const Bytes& g : datagrams) body.insert(body.end(), g.begin(), g.end());
  return testing::UDPPacket(s, 40000, d, 9000, body);
}

// Makes a header that agrees with a packet from Train; ip_len is 20 for IPv4 and 40 for IPv6. The
// checksum starts at the UDP header, right behind the IP header, and its field lies 6 bytes into
// it, so for IPv4 hdr_len is 28 and the field is at byte 26. gso_size is taken as given, so that
// cases can pass one that does not hold.
ptun::Offload UDPHeader(std::size_t ip_len, std::uint16_t gso_size) {
  ptun::Offload o;
  o.flags = ptun::Offload::kNeedsChecksum;
  o.gso_type = ptun::Offload::kUDP;
  o.hdr_len = static_cast<std::uint16_t>(ip_len + 8);
  o.gso_size = gso_size;
  o.csum_start = static_cast<std::uint16_t>(ip_len);
  o.csum_offset = 6;
  return o;
}

// Datagram i of n bytes, each byte telling its datagram and place.
Bytes Datagram(std::size_t i, std::size_t n) {
  Bytes b(n);
  // Values wrap at 256: byte 3 of datagram 2 is 2 * 31 + 3 = 65. Since 31 is odd, the first byte
  // differs among any 256 datagrams in a row, so swapped or shifted pieces show up.
  for (std::size_t j = 0; j < n; ++j) b[j] = static_cast<std::uint8_t>(i * 31 + j);
  return b;
}

TEST(CheckOffloadTest, HeadersAgainstTheirPackets) {
  const IP a4 = testing::V4(10, 0, 0, 2), b4 = testing::V4(198, 51, 100, 9);
  const Bytes v4 = Train(a4, b4, {Datagram(0, 1000), Datagram(1, 400)});        // 1400 payload
  const Bytes v6 = Train(testing::V6(2), testing::V6(9), {Datagram(0, 1200)});  // 1200 payload
  const Bytes tcp = testing::TCPSegmentBytes(a4, 1, b4, 2, 0, 0, 0x10, Bytes(100));
  // Takes the header by value, so each case spoils one field of a good header and leaves the
  // others as they were.
  auto with = [](ptun::Offload o, auto f) {
    f(o);
    return o;
  };
  struct Case {
    const char* name;
    const Bytes* packet;
    ptun::Offload off;
    std::uint16_t segment;  // 0: one packet, or refused
    // The exact reason expected, or nullptr when the header is accepted. A plain packet and a
    // refused one both have segment 0, and only this field tells them apart.
    const char* refused;
  };
  // The size cases sit on both sides of the limit: with 1400 bytes of payload, gso_size 1400 is a
  // train of one datagram and 1401 is refused. The ECN bit is a flag beside the type, so a train
  // that carries it stays a train.
  const Case cases[] = {
      {"plain packet", &v4, {}, 0, nullptr},
      {"v4 train", &v4, UDPHeader(20, 1000), 1000, nullptr},
      {"v6 train", &v6, UDPHeader(40, 600), 600, nullptr},
      {"train of one datagram", &v4, UDPHeader(20, 1400), 1400, nullptr},
      {"ecn bit on a train", &v4, with(UDPHeader(20, 500), [](auto& o) { o.gso_type |= 0x80; }),
       500, nullptr},
      {"gso_size 0", &v4, UDPHeader(20, 0), 0, "udp train with gso_size 0"},
      {"gso_size beyond the payload", &v4, UDPHeader(20, 1401), 0,
       "udp train with gso_size beyond its payload"},
      {"csum_start not at the udp header", &v4,
       with(UDPHeader(20, 1000), [](auto& o) { o.csum_start = 24; }), 0,
       "udp train whose checksum is not at its udp header"},
      {"csum_offset not the udp checksum", &v4,
       with(UDPHeader(20, 1000), [](auto& o) { o.csum_offset = 16; }), 0,
       "udp train whose checksum is not at its udp header"},
      {"train without a partial checksum", &v4,
       with(UDPHeader(20, 1000), [](auto& o) { o.flags = 0; }), 0,
       "udp train whose checksum is not at its udp header"},
      {"udp train over tcp", &tcp, UDPHeader(20, 50), 0, "udp train that is no udp packet"},
      {"checksum field past the end", &v4,
       with(ptun::Offload{},
            [](auto& o) {
              o.flags = ptun::Offload::kNeedsChecksum;
              o.csum_start = 1421;  // 1428 bytes: the field's second byte is past the end
              o.csum_offset = 6;
            }),
       0, "checksum field beyond the packet"},
      {"ufo, never asked for", &v4, with(UDPHeader(20, 1000), [](auto& o) { o.gso_type = 3; }), 0,
       "unknown gso type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartsRead r = checkOffload(c.off, *c.packet, c.packet->size());
    EXPECT_EQ(r.udp_segment, c.segment);
    EXPECT_STREQ(r.refused, c.refused);
  }
  // A train cut short of its UDP header, as a short read would leave it.
  PartsRead cut = checkOffload(UDPHeader(20, 8), std::span(v4).first(24), 24);
  // The checksum field would be bytes 26 and 27, but only 24 bytes are there. The 8 bytes of
  // gso_size play no part in the refusal.
  EXPECT_STREQ(cut.refused, "checksum field beyond the packet");
}

// Reads what a test queues, each packet behind its virtio header, spread
// over the stack's read buffers as the kernel would fill them.
class ScriptedSegmenter final : public Tun, public Segmenter {
 public:
  // A default Offload marks a plain packet. The reader takes packets in the order they were
  // queued, which tests use to know that earlier ones are done.
  void Queue(Bytes p, ptun::Offload off) {
    std::lock_guard lk(mu_);
    in_.push_back({std::move(p), off});
    cv_.notify_all();
  }
  // Wakes a reader waiting in ReadParts. Packets still queued are handed out first, and only then
  // does the read fail.
  error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return nullptr;
  }
  Result<int> Index() override { return 1; }
  Result<std::string> Name() override { return std::string("utun9"); }
  // Fails on purpose: the stack has to read through ReadParts, as segmenter() offers it.
  Result<std::span<std::uint8_t>> ReadPacket(std::span<std::uint8_t>) override {
    return MakeError("not a plain device");
  }
  error Start() override { return nullptr; }
  error WritePacket(std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) override {
    std::lock_guard lk(mu_);
    Bytes b(h.begin(), h.end());
    b.insert(b.end(), p.begin(), p.end());
    out_.push_back(std::move(b));
    return nullptr;
  }
  Segmenter* segmenter() override { return this; }
  // Fills each part to its end before it starts the next, and returns the size of the whole
  // packet. The parts together must have room for the packet, since the loop stops only when all
  // of it is copied.
  Result<std::size_t> ReadParts(std::span<const std::span<std::uint8_t>> parts,
                                PartsRead* what) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (in_.empty()) return MakeError("closed");
    // The pair is moved out before pop_front destroys its place in the queue.
    auto [p, off] = std::move(in_.front());
    in_.pop_front();
    // With 8192-byte parts, a 56328-byte packet fills six of them and puts its last 7176 bytes in
    // the seventh.
    for (std::size_t at = 0, i = 0; at < p.size(); ++i) {
      const std::size_t n = std::min(parts[i].size(), p.size() - at);
      std::memcpy(parts[i].data(), p.data() + at, n);
      at += n;
    }
    *what = checkOffload(off, parts[0].first(std::min(p.size(), parts[0].size())), p.size());
    return p.size();
  }
  bool Segments() const override { return true; }
  bool SegmentsUDP() const override { return true; }
  // The tests that use this device send only UDP, so a TCP segment written here would be an error.
  error WriteSegment(std::span<const std::uint8_t>, std::span<const std::span<const std::uint8_t>>,
                     std::uint16_t) override {
    return MakeError("no tcp here");
  }
  error WriteUDPTrain(std::span<const std::uint8_t> h,
                      std::span<const std::span<const std::uint8_t>> payload,
                      std::uint16_t segment) override {
    std::lock_guard lk(mu_);
    Train t{Bytes(h.begin(), h.end()), {}, segment};
    // The spans belong to the caller, so their bytes are copied. Each span is recorded as one
    // datagram.
    for (const auto& p : payload) t.datagrams.emplace_back(p.begin(), p.end());
    trains_.push_back(std::move(t));
    return nullptr;
  }
  // Inside this class the name Train means this record of a written train, not the packet builder
  // above.
  struct Train {
    Bytes header;
    std::vector<Bytes> datagrams;
    std::uint16_t segment;
  };
  std::vector<Train> Trains() {
    std::lock_guard lk(mu_);
    return trains_;
  }
  std::vector<Bytes> Written() {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  // Guards all the fields below, which the stack's threads and the test share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Bytes, ptun::Offload>> in_;
  std::vector<Bytes> out_;
  std::vector<Train> trains_;
  bool closed_ = false;
};

// Keeps every datagram of every flow, in order.
class Collector final : public ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination) override {
    {
      std::lock_guard lk(mu_);
      // Counted before the first read, so a flow that never brings a datagram is counted too.
      ++flows_;
    }
    for (;;) {
      auto r = conn->ReadMultiBuffer();
      // An empty read marks the end of the flow.
      if (r.mb.empty()) break;
      // Taken only after the read has returned: holding it while waiting for data would block Wait
      // and every other flow.
      std::lock_guard lk(mu_);
      for (auto& b : r.mb) got_.emplace_back(b->Bytes().begin(), b->Bytes().end());
      cv_.notify_all();
    }
    conn->Close();
  }
  // Gives up after five seconds and returns what has come, so a missing datagram fails the
  // caller's comparison instead of hanging the test. The result may also hold more than n.
  std::vector<Bytes> Wait(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return got_.size() >= n; });
    return got_;
  }
  int flows() {
    std::lock_guard lk(mu_);
    return flows_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> got_;
  int flows_ = 0;
};

// A running stack on a scripted device. The device and the handler are declared before the stack,
// because it uses both and must be destroyed first.
struct Rig {
  explicit Rig(bool refuse_ipv6 = false) {
    StackOptions o;
    o.refuse_ipv6 = refuse_ipv6;
    o.handler = &handler;
    stack = Stack::NewStack(common::context::Background(), dev, o);
    stack->Start();
  }
  // Closing the device wakes a reader that still waits in ReadParts, and it then gets an error
  // instead of a packet.
  ~Rig() {
    stack->Close();
    dev.Close();
    stack.reset();
  }
  ScriptedSegmenter dev;
  Collector handler;
  std::unique_ptr<Stack> stack;
};

TEST(UDPTrainTest, SplitIntoItsDatagramsWhereverTheyLie) {
  struct Case {
    const char* name;
    bool v6;
    std::size_t segment, count, last;  // count datagrams, the last of last bytes
  };
  const Case cases[] = {
      // 1400 does not divide 8192: datagrams straddle every read buffer.
      {"v4, 40 and a short one, over seven buffers", false, 1400, 41, 300},
      {"v6, even split", true, 1232, 12, 1232},
      {"one byte datagrams", false, 1, 600, 1},
      {"one datagram", false, 8000, 1, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const IP s = c.v6 ? testing::V6(2) : testing::V4(10, 0, 0, 2);
    const IP d = c.v6 ? testing::V6(9) : testing::V4(198, 51, 100, 9);
    std::vector<Bytes> want;
    // Every datagram has the segment size except the last, which may be shorter: the first case is
    // 40 of 1400 bytes and one of 300, so 56300 bytes of payload.
    for (std::size_t i = 0; i < c.count; ++i)
      want.push_back(Datagram(i, i + 1 == c.count ? c.last : c.segment));
    rig.dev.Queue(Train(s, d, want),
                  UDPHeader(c.v6 ? 40 : 20, static_cast<std::uint16_t>(c.segment)));
    // Comparing the whole list checks number, order, borders and content at once; two datagrams
    // merged or one cut at a buffer's edge would differ.
    EXPECT_EQ(rig.handler.Wait(c.count), want);
    EXPECT_EQ(rig.handler.flows(), 1);
    EXPECT_EQ(rig.stack->udp_trains(), 1u);
    // Counts the datagrams that came out of trains, while udp_trains counts the trains. A train of
    // one datagram adds one to both.
    EXPECT_EQ(rig.stack->udp_split(), c.count);
    EXPECT_EQ(rig.stack->drops().total(), 0u);
  }
}

// With IPv6 refused, the train has to be answered before it is split; otherwise its ten datagrams
// would bring ten ICMP errors.
TEST(UDPTrainTest, IPv6TrainRefusedOnce) {
  Rig rig(true);
  std::vector<Bytes> want(10, Bytes(500, 7));
  rig.dev.Queue(Train(testing::V6(2), testing::V6(9), want), UDPHeader(40, 500));
  // One reader, in order: once the datagram behind it is in, the train is done.
  rig.dev.Queue(
      testing::UDPPacket(testing::V4(10, 0, 0, 2), 1, testing::V4(198, 51, 100, 9), 2, Bytes{1}),
      {});
  EXPECT_EQ(rig.handler.Wait(1).size(), 1u);
  auto out = rig.dev.Written();
  ASSERT_EQ(out.size(), 1u) << "one port unreachable for the train, not one per datagram";
  // Byte 6 of an IPv6 header names the protocol that follows. The fixed header is 40 bytes long,
  // so bytes 40 and 41 are the ICMPv6 type and code.
  EXPECT_EQ(out[0][6], 58);  // ICMPv6
  EXPECT_EQ(out[0][40], 1);  // destination unreachable
  EXPECT_EQ(out[0][41], 4);  // port unreachable
  EXPECT_EQ(rig.handler.flows(), 1) << "only the IPv4 datagram's";
}

TEST(UDPTrainTest, HeadersThatDoNotHoldAreDroppedCountedAndLogged) {
  // Made before the rig, so that it captures from the stack's start and outlives it.
  testutil::LogCapture log(common::log::Warning);
  Rig rig;
  const IP s = testing::V4(10, 0, 0, 2), d = testing::V4(198, 51, 100, 9);
  const Bytes train = Train(s, d, {Datagram(0, 1000), Datagram(1, 1000)});
  auto off = UDPHeader(20, 1000);
  rig.dev.Queue(train, UDPHeader(20, 0));
  // One more than the 2000 bytes of payload, the smallest gso_size that is too large.
  rig.dev.Queue(train, UDPHeader(20, 2001));
  off.csum_start = 0;
  rig.dev.Queue(train, off);
  // The reader goes on: a good train after them arrives whole.
  rig.dev.Queue(train, UDPHeader(20, 1000));
  EXPECT_EQ(rig.handler.Wait(2), (std::vector<Bytes>{Datagram(0, 1000), Datagram(1, 1000)}));
  // The good train was queued last and has arrived, so the three before it are already counted and
  // no further wait is needed. The total being equal shows that nothing was dropped for another
  // reason.
  EXPECT_EQ(rig.stack->drops().offload.load(), 3u);
  EXPECT_EQ(rig.stack->drops().total(), 3u);
  std::vector<std::string> logged;
  for (const std::string& l : log.Lines())
    if (l.find("offload header") != std::string::npos) logged.push_back(l);
  // The third is counted, not logged: a flood logs ever more rarely.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("[tun] dropped a packet whose offload header does not hold: udp train "
                           "with gso_size 0 (1 so far)"),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("udp train with gso_size beyond its payload (2 so far)"),
            std::string::npos)
      << logged[1];
}

// Answers a flow's first datagram with the datagrams a case gives, in one
// write, then ends the flow.
class Replier final : public ConnectionHandler {
 public:
  struct Reply {
    std::size_t size;
    // Sends this datagram from the port after the flow's destination port, 9001 instead of 9000 in
    // the test below, so it cannot share a train with its neighbours.
    bool other_sender = false;
  };
  explicit Replier(std::vector<Reply> r) : replies_(std::move(r)) {}
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination d) override {
    auto r = conn->ReadMultiBuffer();
    buf::MultiBuffer out;
    for (std::size_t i = 0; i < replies_.size(); ++i) {
      auto b = buf::NewWithSize(static_cast<std::int32_t>(replies_[i].size));
      Bytes g = Datagram(i, replies_[i].size);
      std::memcpy(b->Extend(static_cast<std::int32_t>(g.size())).data(), g.data(), g.size());
      if (replies_[i].other_sender)
        b->UDP = std::make_shared<const net::Destination>(
            net::Destination{d.Address, net::Port(d.Port.Value() + 1), net::UDP});
      out.push_back(std::move(b));
    }
    // One write for all of them, because the stack can only join datagrams it is given together.
    written_ = conn->WriteMultiBuffer(std::move(out));
    conn->Close();
    // Comes after written_ is set and the flow is closed; the latch orders these before the test's
    // wait returns, so written_ needs no lock.
    done_.count_down();
  }
  std::latch done_{1};
  error written_;

 private:
  std::vector<Reply> replies_;
};

// Checks which datagrams may share a train: same sender, equal sizes, at most 15, and only the
// last may be shorter. What fits no train has to leave as an ordinary packet.
TEST(UDPTrainTest, DatagramsWrittenTogetherLeaveAsTrains) {
  using R = Replier::Reply;
  struct Case {
    const char* name;
    std::vector<R> replies;
    std::vector<std::size_t> trains;  // datagrams in each train written, in order
    std::size_t packets;              // datagrams written one by one
  };
  // For 1000, 1000, 1400 the larger one cannot join, so a train of two and one packet leave. For
  // 1000, 200, 1000 the short one closes the train and the third goes alone. Twenty equal ones
  // make trains of 15 and 5. A payload of 1473 with 28 bytes of headers makes 1501, one more than
  // a 1500-byte packet holds.
  const Case cases[] = {
      {"equal and a short last", {{1000}, {1000}, {1000}, {200}}, {4}, 0},
      {"a larger one ends the train", {{1000}, {1000}, {1400}}, {2}, 1},
      {"nothing follows a short one", {{1000}, {200}, {1000}}, {2}, 1},
      {"at most 15 a train", std::vector<R>(20, R{100}), {15, 5}, 0},
      {"another sender", {{1000}, {1000, true}}, {}, 2},
      {"one datagram", {{1000}}, {}, 1},
      {"too large to go unfragmented", {{1473}, {1473}}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own device and stack, so the counters start at zero. Both the device and
    // the handler are declared before the stack and outlive it.
    ScriptedSegmenter dev;
    Replier handler(c.replies);
    StackOptions o;
    o.handler = &handler;
    auto stack = Stack::NewStack(common::context::Background(), dev, o);
    stack->Start();
    const IP s = testing::V4(10, 0, 0, 2), d = testing::V4(198, 51, 100, 9);
    dev.Queue(testing::UDPPacket(s, 40000, d, 9000, Bytes{1}), {});
    // The reply's write has returned once the latch opens, so Trains and Written can be read
    // without polling.
    handler.done_.wait();
    EXPECT_EQ(handler.written_, nullptr);
    auto trains = dev.Trains();
    std::vector<std::size_t> sizes;
    std::size_t next = 0;  // datagram index the trains cover
    for (const auto& t : trains) {
      sizes.push_back(t.datagrams.size());
      // The first datagram sets the segment size, as only the last one may be shorter.
      EXPECT_EQ(t.segment, t.datagrams[0].size());
      // IPv4 and UDP header from the flow's destination to the application.
      ASSERT_EQ(t.header.size(), 28u);
      // Bytes 12 and 16 of the IPv4 header hold the source and destination addresses; the UDP
      // ports follow at 20 and 22. Both pairs are the reverse of the packet that opened the flow.
      EXPECT_EQ(IP::V4(std::span(t.header).subspan(12, 4)), d);
      EXPECT_EQ(IP::V4(std::span(t.header).subspan(16, 4)), s);
      EXPECT_EQ(Get16(t.header, 20), 9000);
      EXPECT_EQ(Get16(t.header, 22), 40000);
      // `next` only moves forward, so the trains must carry the replies in the order they were
      // written. Replies that no train carried are stepped over.
      for (const Bytes& g : t.datagrams) {
        while (next < c.replies.size() && Datagram(next, c.replies[next].size) != g) ++next;
        EXPECT_LT(next, c.replies.size()) << "a datagram no reply holds, or out of order";
      }
    }
    EXPECT_EQ(sizes, c.trains);
    // Datagrams written one by one, counted by their first fragment.
    std::size_t packets = 0;
    // The low 13 bits at byte 6 of an IPv4 header are the fragment offset, zero in a whole packet
    // or a first fragment. A datagram that leaves in two fragments therefore counts once.
    for (const Bytes& p : dev.Written()) packets += (Get16(p, 6) & 0x1fff) == 0;
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(stack->udp_trains_written(), c.trains.size());
    stack->Close();
    dev.Close();
  }
}

}  // namespace
}  // namespace korrin::proxy::tun
