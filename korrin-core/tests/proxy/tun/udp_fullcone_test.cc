/*
 * Exercises a UDP flow table with no device beneath it: packets go in through HandlePacket, while
 * replies and refusals come out through two callbacks that record them in the fixture. The handler
 * parks each flow's call and hands the flow to the test, which then reads, writes, closes or
 * rejects it from its own thread. Flow tasks start in any order, so tests that need a certain flow
 * look it up by its addresses and not by its index. Teardown has to release the parked calls
 * before the table goes.
 */
#include "proxy/tun/udp_fullcone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "common/clock/fake_clock.h"
#include "platform/sync/sync.h"
#include "testutil/log_capture.h"
#include "tun_fakes.h"

namespace korrin::proxy::tun {
namespace {

namespace net = common::net;
namespace buf = common::buf;
using namespace std::chrono_literals;

// Keeps every flow it is given until told to let go.
class HoldingHandler final : public ConnectionHandler {
 public:
  void HandleConnection(std::shared_ptr<FlowConn> conn, net::Destination) override {
    {
      // Publishing and waiting take the lock separately. A Release that falls between them is not
      // lost, because the wait below tests release_ before it sleeps.
      std::lock_guard lk(mu_);
      flows_.push_back(conn);
      // Test threads in Wait and parked handler calls share this condition variable. Waking just
      // one could pick a parked call and leave the test asleep.
      cv_.notify_all();
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return release_; });
  }
  // Index i counts handler calls in the order they arrived, not packets sent. Returns nullptr if
  // fewer than i + 1 flows have come after five seconds.
  std::shared_ptr<FlowConn> Wait(std::size_t i) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return flows_.size() > i; });
    return flows_.size() > i ? flows_[i] : nullptr;
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return flows_.size();
  }
  // The flag stays set, so a flow that arrives later returns from its handler call at once.
  void Release() {
    std::lock_guard lk(mu_);
    release_ = true;
    flows_.clear();
    cv_.notify_all();
  }

 private:
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar cv_;
  std::vector<std::shared_ptr<FlowConn>> flows_;
  bool release_ = false;
};

using testing::Bytes;

// For a refusal, payload holds the quoted packet instead of a datagram's content.
struct Sent {
  Bytes payload;
  std::string from, to;
};

class FlowTableTest : public ::testing::Test {
 protected:
  // Parked calls end only once release_ is set, so that comes first. The table is then destroyed
  // by hand: mu_, sent_ and refusals_ are declared after it and would otherwise be gone before it,
  // though its callbacks use them.
  ~FlowTableTest() override {
    handler_.Release();
    table_.reset();
  }
  void MakeTable(std::size_t max_flows = kMaxUDPFlows) {
    table_ = std::make_unique<UDPConnectionHandler>(
        &handler_,
        [this](std::span<const std::uint8_t> p, const net::Destination& from,
               const net::Destination& to) {
          std::lock_guard lk(mu_);
          sent_.push_back({Bytes(p.begin(), p.end()), from.NetAddr(), to.NetAddr()});
          return error();
        },
        [this](std::span<const std::uint8_t> q, const net::Destination& src,
               const net::Destination& dst) {
          std::lock_guard lk(mu_);
          // A refusal travels backwards, so the ends are swapped: the destination the application
          // tried becomes `from`, and the application becomes `to`.
          refusals_.push_back({Bytes(q.begin(), q.end()), dst.NetAddr(), src.NetAddr()});
          return error();
        },
        clock_, max_flows);
  }
  static buf::BufferPtr Datagram(std::uint8_t tag) {
    auto b = buf::New();
    b->WriteByte(tag);
    return b;
  }
  static AddrPort App(std::uint16_t port) { return {testing::V4(10, 0, 0, 1), port}; }
  static AddrPort Far(std::uint8_t last, std::uint16_t port) {
    return {testing::V4(198, 51, 100, last), port};
  }

  common::clock::FakeClock clock_;
  HoldingHandler handler_;
  std::unique_ptr<UDPConnectionHandler> table_;
  // Guards sent_ and refusals_, which the callbacks fill on whichever thread writes or rejects.
  std::mutex mu_;
  std::vector<Sent> sent_, refusals_;
};

TEST_F(FlowTableTest, PairsMakeSeparateFlowsInOrder) {
  MakeTable();
  table_->HandlePacket(App(1000), Far(1, 53), Datagram(1));
  table_->HandlePacket(App(1000), Far(1, 53), Datagram(2));
  table_->HandlePacket(App(1001), Far(1, 53), Datagram(3));  // another application end
  table_->HandlePacket(App(1000), Far(2, 53), Datagram(4));  // another destination
  // Once the third flow is here, the Wait calls in the loop below return at once and cannot give
  // nullptr.
  ASSERT_NE(handler_.Wait(2), nullptr);
  EXPECT_EQ(table_->size(), 3u);
  // Flow tasks start in any order: find the first pair's flow by its ends.
  std::shared_ptr<FlowConn> first;
  for (std::size_t i = 0; i < 3; ++i) {
    auto f = handler_.Wait(i);
    if (f->RemoteAddr().Port() == 1000 && f->LocalAddr().String() == "198.51.100.1:53") first = f;
  }
  ASSERT_NE(first, nullptr);
  // Each read hands out one queued datagram, so the two sent on this pair need two reads.
  auto r1 = first->ReadMultiBuffer();
  auto r2 = first->ReadMultiBuffer();
  ASSERT_EQ(r1.mb.size(), 1u);
  EXPECT_EQ(r1.mb[0]->Byte(0), 1);
  EXPECT_EQ(r2.mb[0]->Byte(0), 2);
  EXPECT_EQ(r1.mb[0]->UDP->NetAddr(), "198.51.100.1:53");
  EXPECT_EQ(first->RemoteAddr().String(), "10.0.0.1:1000");
  EXPECT_EQ(first->LocalAddr().String(), "198.51.100.1:53");
}

TEST_F(FlowTableTest, QueueLimitDropsNewestAndLogs) {
  MakeTable();
  testutil::LogCapture logs;
  // The bound is inclusive, which sends one datagram more than the queue holds; nothing reads
  // meanwhile, since the handler only parks the flow.
  for (std::size_t i = 0; i <= kUDPQueueLimit; ++i)
    table_->HandlePacket(App(1000), Far(1, 53), Datagram(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(table_->dropped(), 1u);
  bool logged = false;
  for (const auto& l : logs.Lines())
    logged |= l.find("drop udp with size 1 to 198.51.100.1:53 original 198.51.100.1:53 > queue full") !=
              std::string::npos;
  EXPECT_TRUE(logged);
  auto flow = handler_.Wait(0);
  // Tags 0 to kUDPQueueLimit - 1 come back in order, which proves that the last datagram was the
  // one dropped. Both sides cast to a byte, so wrapping tags still match.
  for (std::size_t i = 0; i < kUDPQueueLimit; ++i) {
    auto r = flow->ReadMultiBuffer();
    ASSERT_EQ(r.mb.size(), 1u);
    ASSERT_EQ(r.mb[0]->Byte(0), static_cast<std::uint8_t>(i));
  }
}

TEST_F(FlowTableTest, RepliesKeepTheirSender) {
  MakeTable();
  table_->HandlePacket(App(1000), Far(1, 53), Datagram(1));
  auto flow = handler_.Wait(0);
  buf::MultiBuffer mb;
  auto plain = Datagram(9);  // no address: from the flow's destination
  auto other = Datagram(8);
  other->UDP = std::make_shared<const net::Destination>(
      net::Destination{net::ParseAddress("203.0.113.5"), net::Port(99), net::UDP});
  // A domain name cannot be the source address of an IP packet, so this reply goes out from the
  // flow's own destination and a log line says so.
  auto domain = Datagram(7);
  domain->UDP = std::make_shared<const net::Destination>(
      net::Destination{net::DomainAddress("example.com"), net::Port(99), net::UDP});
  mb.push_back(std::move(plain));
  mb.push_back(std::move(other));
  mb.push_back(std::move(domain));
  testutil::LogCapture logs;
  ASSERT_EQ(flow->WriteMultiBuffer(std::move(mb)), nullptr);
  std::lock_guard lk(mu_);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].from, "198.51.100.1:53");
  EXPECT_EQ(sent_[1].from, "203.0.113.5:99");
  EXPECT_EQ(sent_[2].from, "198.51.100.1:53");
  for (const auto& s : sent_) EXPECT_EQ(s.to, "10.0.0.1:1000");
  bool logged = false;
  for (const auto& l : logs.Lines())
    logged |= l.find("impossible domain packet example.com:99 reply via original target 198.51.100.1:53") !=
              std::string::npos;
  EXPECT_TRUE(logged);
}

// Only the flow opened by HandleRefusablePacket has a packet to quote; RejectUDP on the other one
// sends nothing.
TEST_F(FlowTableTest, RejectOnceAndOnlyWithQuote) {
  MakeTable();
  const Bytes quote(28, 0x45);
  table_->HandleRefusablePacket(App(1000), Far(1, 443), Datagram(1), quote);
  table_->HandlePacket(App(1000), Far(1, 444), Datagram(1));
  auto quoted = handler_.Wait(0);
  auto plain = handler_.Wait(1);
  if (quoted->LocalAddr().Port() != 443) std::swap(quoted, plain);  // tasks start in any order
  ASSERT_TRUE(quoted->CanRejectUDP());
  // Two threads reject the same flow at the same time, and still only one refusal may go out.
  std::thread t1([&] { quoted->RejectUDP(); }), t2([&] { quoted->RejectUDP(); });
  t1.join();
  t2.join();
  plain->RejectUDP();
  std::lock_guard lk(mu_);
  ASSERT_EQ(refusals_.size(), 1u);
  EXPECT_EQ(refusals_[0].payload, quote);
  EXPECT_EQ(refusals_[0].from, "198.51.100.1:443");
  EXPECT_EQ(refusals_[0].to, "10.0.0.1:1000");
}

// Closing keeps what is already queued: both datagrams can still be read before the end shows. The
// next packet of the same pair opens a fresh flow instead of reviving the closed one.
TEST_F(FlowTableTest, ClosedFlowDrainsThenNewFlowStarts) {
  MakeTable();
  table_->HandlePacket(App(1000), Far(1, 53), Datagram(1));
  table_->HandlePacket(App(1000), Far(1, 53), Datagram(2));
  auto flow = handler_.Wait(0);
  flow->Close();
  EXPECT_EQ(flow->ReadMultiBuffer().mb[0]->Byte(0), 1);
  EXPECT_EQ(flow->ReadMultiBuffer().mb[0]->Byte(0), 2);
  auto end = flow->ReadMultiBuffer();
  EXPECT_TRUE(end.mb.empty());
  EXPECT_EQ(end.err, io::ErrEOF());
  table_->HandlePacket(App(1000), Far(1, 53), Datagram(3));
  auto again = handler_.Wait(1);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, flow);
  EXPECT_EQ(again->ReadMultiBuffer().mb[0]->Byte(0), 3);
}

TEST_F(FlowTableTest, BoundEvictsIdleFirst) {
  MakeTable(16);
  for (std::uint16_t i = 0; i < 16; ++i) {
    table_->HandlePacket(App(1000 + i), Far(1, 53), Datagram(0));
    clock_.Advance(1s);
  }
  // Flow 0 turns active again; flows 1 and 2 are now the idlest.
  table_->HandlePacket(App(1000), Far(1, 53), Datagram(1));
  // Flow i was last active at second i, except flow 0, refreshed at second 16. The new flow finds
  // the table full, so 16 / 8 = 2 of the idlest go, flows 1 and 2, leaving 16 - 2 + 1 = 15.
  table_->HandlePacket(App(2000), Far(1, 53), Datagram(0));  // the 17th
  EXPECT_LE(table_->size(), 16u);
  EXPECT_EQ(table_->evicted(), 2u);  // one eighth of 16
  ASSERT_NE(handler_.Wait(16), nullptr);
  // Flow 0 kept its queue; flow 1 lost its queue and sees the end.
  std::shared_ptr<FlowConn> f0, f1;
  for (std::size_t i = 0; i < 17; ++i) {
    auto f = handler_.Wait(i);
    if (f->RemoteAddr().Port() == 1000) f0 = f;
    if (f->RemoteAddr().Port() == 1001) f1 = f;
  }
  EXPECT_EQ(f0->ReadMultiBuffer().mb.size(), 1u);
  // Eviction, unlike Close, throws the queue away: the datagram flow 1 never read is gone and the
  // first read gives the end.
  auto end = f1->ReadMultiBuffer();
  EXPECT_TRUE(end.mb.empty());
  EXPECT_EQ(end.err, io::ErrEOF());
}

// After closeAll a packet neither adds a flow nor reaches the handler.
TEST_F(FlowTableTest, ClosedTableTakesNothing) {
  MakeTable();
  table_->closeAll();
  table_->HandlePacket(App(1000), Far(1, 53), Datagram(1));
  EXPECT_EQ(table_->size(), 0u);
  EXPECT_EQ(handler_.count(), 0u);
}

}  // namespace
}  // namespace korrin::proxy::tun
