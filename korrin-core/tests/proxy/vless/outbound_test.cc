/*
 * Drives the VLESS outbound handler directly, without a core around it. The tests build a Handler
 * from Spec, pass Process a context naming the target, a link for the payload and a dialer double,
 * and then check the returned error, the dials made or the bytes on either side. FakeDialer
 * returns one prepared connection or fails, while PairDialer makes a new loopback pair for each
 * dial. Tests of waiting and cancellation run Process on a second thread, and the back-off ones
 * use a FakeClock, so no real time is spent on the waits. On the wire, FakeServer or the test
 * itself plays the far end.
 */
#include "proxy/vless/outbound/outbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"
#include "common/mux/frame.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "common/uuid/uuid.h"
#include "testutil/buf_util.h"
#include "testutil/socket_conn.h"
#include "transport/pipe/pipe.h"

namespace korrin::proxy::vless::outbound {
namespace {

namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
namespace errors = common::errors;
using namespace std::chrono_literals;

const std::string kIdBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

// Builds a byte string from numbers, zeros included, which a string literal would need an explicit
// length for. S({0, 80}) is port 80 as it stands in a header, high byte first.
std::string S(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

// The server address is only a placeholder here, since both dialer doubles ignore the destination
// they are given. testpre is the number of spare connections the handler's pool dials: 2 in the
// pool test, none by default.
common::protocol::ServerSpec Spec(const std::string& flow, std::uint32_t testpre = 0) {
  Account pb;
  pb.set_id("00112233-4455-6677-8899-aabbccddeeff");
  pb.set_flow(flow);
  pb.set_testpre(testpre);
  auto user = std::make_shared<common::protocol::MemoryUser>();
  user->Account = *AsAccount(pb);
  const std::uint8_t ip[4] = {192, 0, 2, 1};
  return {net::Destination{net::IPAddress(ip), net::Port(443), net::TCP}, user};
}

// Hands out prepared connections, or fails with numbered errors.
class FakeDialer final : public transport::internet::Dialer {
 public:
  net::Address DestIpAddress() override { return {}; }
  Result<std::shared_ptr<net::Conn>> Dial(const Context&, const net::Destination&) override {
    // Counted before the outcome is chosen, so the first failure reads "refused", the second
    // "unreachable", and so on in turn. Two different texts let a test see that neither is lost
    // from the final error.
    ++dials;
    if (conn) return conn;
    return errors::New(dials % 2 ? "refused" : "unreachable");
  }
  void SetOutboundGateway(const Context&, session::Outbound&) override {}
  std::shared_ptr<net::Conn> conn;
  // Atomic because Process, and with it Dial, may run on another thread than the one that reads
  // the count.
  std::atomic<int> dials = 0;
};

// Hands out fresh loopback pairs and counts the dials marked as the pool's.
class PairDialer final : public transport::internet::Dialer {
 public:
  net::Address DestIpAddress() override { return {}; }
  Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, const net::Destination&) override {
    // Counts the flow's dials and the pool's together; pooled holds the pool's share.
    ++dials;
    if (session::IsPreconnect(ctx)) ++pooled;
    auto [a, b] = testutil::TcpPair();
    // The flow's own server hangs up at once; the spares' stay silent.
    if (!session::IsPreconnect(ctx)) {
      (void)b->Close();
      return std::shared_ptr<net::Conn>(a);
    }
    // Dials may come from several threads at once, and far is shared by them. Keeping the far ends
    // there holds them beyond this call, so the spares still have a peer while the test counts.
    std::lock_guard lock(mu);
    far.push_back(b);
    return std::shared_ptr<net::Conn>(a);
  }
  void SetOutboundGateway(const Context&, session::Outbound&) override {}
  std::atomic<int> dials = 0, pooled = 0;
  std::mutex mu;
  std::vector<std::shared_ptr<testutil::SocketConn>> far;
};

// Gives Process the context a flow would have: a single outbound entry with its target. When
// rejected is given, the UDP reject callback adds one to it, so the int must outlive the context.
Context FlowContext(const net::Destination& target, int* rejected = nullptr) {
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = target;
  Context ctx = session::ContextWithOutbounds(common::context::Background(), {ob});
  if (rejected) ctx = session::ContextWithUDPReject(ctx, [rejected] { ++*rejected; });
  return ctx;
}

net::Destination Target(net::Network n, std::uint16_t port) {
  const std::uint8_t ip[4] = {10, 0, 0, 9};
  return {net::IPAddress(ip), net::Port(port), n};
}

TEST(VlessOutbound, VisionRefusesUdp443WithoutDialling) {
  Handler h(Spec(std::string(VISION)), features::policy::SessionDefault(), false);
  FakeDialer d;
  int rejected = 0;
  auto link = transport::Link{std::make_shared<testutil::ScriptReader>(),
                              std::make_shared<testutil::CollectWriter>()};
  error e = h.Process(FlowContext(Target(net::UDP, 443), &rejected), link, d);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("Vision rejected UDP/443 traffic"), std::string::npos);
  // The refusal must also reach the flow's source, and just once, through the callback in the
  // context.
  EXPECT_EQ(rejected, 1);
  EXPECT_EQ(d.dials, 0);
}

TEST(VlessOutbound, ReverseMarkerWithANetworkIsRefusedWithoutDialling) {
  Handler h(Spec(""), features::policy::SessionDefault(), false);
  FakeDialer d;
  auto reader = std::make_shared<testutil::ScriptReader>();
  auto writer = std::make_shared<testutil::CollectWriter>();
  // The marker domain is accepted with no network and port 0, as the last case of
  // PlainFlowsOnTheWire shows. Here TCP and port 80 make it an ordinary target that names a
  // reserved domain.
  error e = h.Process(FlowContext({net::DomainAddress(std::string(kReverseDomain)), net::Port(80), net::TCP}),
                      transport::Link{reader, writer}, d);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Error().ends_with("nice try baby")) << e->Error();
  EXPECT_EQ(d.dials, 0);
}

TEST(VlessOutbound, DialRetriesOnTheFakeClock) {
  common::clock::FakeClock clk;
  Handler h(Spec(""), features::policy::SessionDefault(), false, clk);
  FakeDialer d;
  const auto start = clk.Now();
  auto run = std::async(std::launch::async, [&] {
    auto link = transport::Link{std::make_shared<testutil::ScriptReader>(),
                                std::make_shared<testutil::CollectWriter>()};
    return h.Process(FlowContext(Target(net::TCP, 80)), link, d);
  });
  while (run.wait_for(0ms) != std::future_status::ready) {
    // Time moves only while something waits on the clock. Advancing with no waiter would add time
    // that belongs to no back-off and spoil the exact total checked below.
    if (clk.Pending() > 0) {
      clk.Advance(100ms);
    } else {
      // Real time, to let the other thread get to its next wait or finish.
      std::this_thread::sleep_for(1ms);
    }
  }
  error e = run.get();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(d.dials, 5);
  // Only the loop above moves the clock, so this is the sum of all back-off waits: twenty steps of
  // 100 ms over five dials.
  EXPECT_EQ(clk.Now() - start, 2000ms);
  const std::string text = e->Error();
  EXPECT_NE(text.find("failed to find an available destination"), std::string::npos) << text;
  EXPECT_NE(text.find("refused"), std::string::npos);
  EXPECT_NE(text.find("unreachable"), std::string::npos);
  EXPECT_NE(text.find("all retry attempts failed"), std::string::npos);
}

// The flow's end (the application went away) ends the dial's back-off at
// once; the clock is never moved.
TEST(VlessOutbound, CancelledFlowEndsTheDialWaitAtOnce) {
  common::clock::FakeClock clk;
  Handler h(Spec(""), features::policy::SessionDefault(), false, clk);
  FakeDialer d;
  auto [ctx, cancel] = common::context::WithCancel(FlowContext(Target(net::TCP, 80)));
  // The thread gets its own copy of the context and refers to the other locals. That holds because
  // run is declared after them: the destructor of a future from std::async waits for its thread,
  // and it runs before theirs.
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    auto link = transport::Link{std::make_shared<testutil::ScriptReader>(),
                                std::make_shared<testutil::CollectWriter>()};
    return h.Process(ctx, link, d);
  });
  while (clk.Pending() == 0) std::this_thread::sleep_for(1ms);
  // A wait is pending on the clock by now, so the cancellation arrives during a back-off and not
  // during a dial.
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  error e = run.get();
  ASSERT_NE(e, nullptr);
  // The second dial has already failed when the first wait on the clock begins; a third would mean
  // that the cancelled wait went on to retry.
  EXPECT_EQ(d.dials, 2);
  EXPECT_NE(e->Error().find("failed to find an available destination"), std::string::npos)
      << e->Error();
  // The root of the error chain is the cancellation and not one of the dial errors, so callers can
  // tell a flow that was given up from an unreachable server.
  EXPECT_EQ(errors::Cause(e), common::context::Canceled()) << e->Error();
}

// A plain VLESS server on the far end of a loopback pair: it reads the
// header of the expected length, answers with an empty response header and
// the reply, then ends the connection.
struct FakeServer {
  FakeServer(std::shared_ptr<testutil::SocketConn> c, std::size_t headerLen, std::size_t rest,
             std::string reply)
      : conn(std::move(c)) {
    run = std::async(std::launch::async, [this, headerLen, rest, reply] {
      std::string got(headerLen, '\0');
      // On a short read the string keeps its full length with zeros in the missing tail, so the
      // difference shows up in the test's comparison of the header.
      if (io::ReadFull(*conn, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()}).err) return got;
      // The answer goes out before the payload is read, so the client can take the response while
      // its own upload is still under way.
      std::string answer = S({0, 0}) + reply;
      (void)conn->Write({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
      // The payload, then the end of the flow from this side.
      std::string more(rest, '\0');
      (void)io::ReadFull(*conn, {reinterpret_cast<std::uint8_t*>(more.data()), more.size()});
      (void)conn->Close();
      return got + more;
    });
  }
  std::shared_ptr<testutil::SocketConn> conn;
  // Yields the header followed by the payload. It is declared after conn, so it is destroyed first
  // and waits for the thread while conn still exists.
  std::future<std::string> run;
};

TEST(VlessOutbound, PlainFlowsOnTheWire) {
  struct Case {
    const char* name;
    net::Destination target;
    bool cone;
    std::string header;  // after the version, id and add-ons byte
    // The want fields differ from their partners where UDP is framed: "q" travels as 0, 1, 'q',
    // and the reply 0, 2, "ok" is delivered as "ok". In the xudp case 20 counts the frame's
    // metadata, 12 bytes up to the address and 8 zero bytes after it; 0x13 0x88 is port 5000, and
    // the data follows with its own length.
    std::string payload, wantPayload, reply, wantReply;
  } cases[] = {
      {"tcp", Target(net::TCP, 80), false, S({1, 0, 80, 1, 10, 0, 0, 9}), "hello", "hello",
       "world", "world"},
      {"udp to 53 with cone keeps length framing", Target(net::UDP, 53), true,
       S({2, 0, 53, 1, 10, 0, 0, 9}), "q", S({0, 1}) + "q", S({0, 2}) + "ok", "ok"},
      {"udp to 5000 with cone goes as xudp", Target(net::UDP, 5000), true,
       S({3}), "q",
       S({0, 20, 0, 0, 1, 1, 2, 0x13, 0x88, 1, 10, 0, 0, 9}) + std::string(8, '\0') + S({0, 1}) + "q",
       "", ""},
      {"reverse marker without a network ends the header at the command",
       net::Destination{net::DomainAddress(std::string(kReverseDomain)), net::Port(0), net::Unknown}, false, S({4}),
       "hello", "hello", "world", "world"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [clientEnd, serverEnd] = testutil::TcpPair();
    // Version, id and an empty add-ons length take 18 bytes, so the TCP prefix is 26 bytes long.
    const std::string prefix = S({0}) + kIdBytes + S({0}) + c.header;
    FakeServer server(serverEnd, prefix.size(), c.wantPayload.size(), c.reply);
    Handler h(Spec(""), features::policy::SessionDefault(), c.cone);
    FakeDialer d;
    d.conn = clientEnd;
    auto reader = std::make_shared<testutil::ScriptReader>();
    auto b = buf::New();
    b->Write(testutil::AsBytes(c.payload));
    // A datagram's buffer names its own destination, while stream payload leaves the field unset.
    if (c.target.Network == net::UDP) b->UDP = std::make_shared<const net::Destination>(c.target);
    reader->Add(buf::MultiBuffer(std::move(b)));
    auto writer = std::make_shared<testutil::CollectWriter>();
    error e = h.Process(FlowContext(c.target), transport::Link{reader, writer}, d);
    const std::string got = server.run.get();
    EXPECT_EQ(got.substr(0, prefix.size()), prefix);
    // Compared as text, so that a failure prints the error itself.
    EXPECT_EQ(e ? e->Error() : "", "");
    EXPECT_EQ(got.substr(prefix.size()), c.wantPayload);
    EXPECT_EQ(writer->got(), c.wantReply);
  }
}

// A flow that asks to be ended by its idle timer only (as the mux server's
// sub-flows do) outlives the cancellation of its context; any other flow
// ends with it.
TEST(VlessOutbound, TimeoutOnlyFlowOutlivesItsContext) {
  for (bool timeoutOnly : {true, false}) {
    SCOPED_TRACE(timeoutOnly ? "timeout only" : "plain");
    auto [clientEnd, serverEnd] = testutil::TcpPair();
    Handler h(Spec(""), features::policy::SessionDefault(), false);
    FakeDialer d;
    d.conn = clientEnd;
    // The pipe stays open and empty, so the uplink does not end by itself and the flow lasts until
    // something else ends it.
    auto [upReader, upWriter] = transport::pipe::New();
    auto writer = std::make_shared<testutil::CollectWriter>();
    Context base = FlowContext(Target(net::TCP, 80));
    if (timeoutOnly) base = session::ContextWithTimeoutOnly(base, true);
    auto [ctx, cancel] = common::context::WithCancel(base);
    auto run = std::async(std::launch::async, [&h, &d, ctx = ctx, r = upReader, writer] {
      return h.Process(ctx, transport::Link{r, writer}, d);
    });
    // The header leaves once the first payload kept it waiting long enough.
    std::string header(1 + 16 + 1 + 8, '\0');
    // Once the whole header is here, Process is past the dial and carrying the flow. Cancelling
    // sooner could end the dial instead, which is another path.
    ASSERT_EQ(
        io::ReadFull(*serverEnd, {reinterpret_cast<std::uint8_t*>(header.data()), header.size()})
            .err,
        nullptr);
    cancel();
    if (timeoutOnly) {
      // Sent only after the cancellation. Its arrival at the writer, without the two bytes of
      // response header, proves that the downlink still runs.
      const std::string reply = S({0, 0}) + "late";
      ASSERT_EQ(
          serverEnd->Write({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}).err,
          nullptr);
      // Polls for about five seconds at most, as the reply crosses a real socket and another
      // thread.
      for (int i = 0; i < 5000 && writer->got() != "late"; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(writer->got(), "late");
      (void)serverEnd->Close();
      (void)upWriter->Close();
    }
    // The timeout-only flow ends because the test has closed both the server's side and the pipe;
    // the plain one has nothing but the cancellation to end it.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    error e = run.get();
    if (timeoutOnly) {
      EXPECT_EQ(e, nullptr) << e->Error();
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_NE(e->Error().find("connection ends"), std::string::npos) << e->Error();
      EXPECT_EQ(writer->got(), "");
      (void)upWriter->Close();
    }
  }
}

TEST(VlessOutbound, PoolFillsBehindTheFirstFlowAndNotAfterClose) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst);
    Handler h(Spec("", 2), features::policy::SessionDefault(), false);
    // A closed handler still dials for the flow itself but starts no pool, which leaves one dial
    // in place of three.
    if (closeFirst) (void)h.Close();
    PairDialer d;
    auto link = transport::Link{std::make_shared<testutil::ScriptReader>(),
                                std::make_shared<testutil::CollectWriter>()};
    // The flow fails on its empty response; what matters is how it dialled.
    (void)h.Process(FlowContext(Target(net::TCP, 80)), link, d);
    // The spares are dialled in the background and may come after Process has returned, so the
    // count is polled: one dial for the flow plus two for the pool.
    for (int i = 0; i < 5000 && d.dials.load() < (closeFirst ? 1 : 3); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(d.pooled.load(), closeFirst ? 0 : 2);
    EXPECT_EQ(d.dials.load(), closeFirst ? 1 : 3);
    (void)h.Close();
  }
}

}  // namespace
}  // namespace korrin::proxy::vless::outbound
