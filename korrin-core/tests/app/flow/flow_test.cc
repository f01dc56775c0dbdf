// Blocking, final rules, idle timers and datagram limits of the direct and
// blackhole outbounds, on loopback and on the fake clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "transport/link.h"
#include "common/buf/buffer.h"
#include "common/clock/fake_clock.h"
#include "common/geodata/rule_parser.h"
#include "common/session/session.h"
#include "proxy/blackhole/blackhole.h"
#include "proxy/freedom/freedom.h"
#include "proxy/freedom/packet.h"
#include "testutil/flow_core.h"
#include "testutil/flow_inbound.h"
#include "testutil/log_capture.h"
#include "transport/internet/dialer.h"
#include "transport/pipe/pipe.h"

namespace korrin {
namespace {

namespace net = common::net;
namespace buf = common::buf;
namespace session = common::session;
using namespace std::chrono_literals;

// A socket of ours on 127.0.0.1 that counts what reaches it.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Port 0 lets the kernel pick a free port, and getsockname reads it back. The socket does not
  // block, so Accepted can ask without waiting. A datagram socket skips listen, which it does not
  // support.
  Listener(int type = SOCK_STREAM) {
    fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 16), 0);
    }
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  // Takes one waiting connection off the queue and closes it, or returns false at once if there is
  // none. A connection is therefore reported a single time.
  bool Accepted() {
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }
  net::Destination Dest(net::Network n = net::TCP) const {
    return {net::LoopbackIPv4(), net::Port(port), n};
  }
};

// Everything a client reads after sending a request, until the flow ends.
std::string Exchange(std::uint16_t port, const std::string& request) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  (void)!write(c, request.data(), request.size());
  // Limits a single read to five seconds. A timeout or a reset makes read return -1, which ends
  // the loop like a normal end, and the bytes received so far are returned.
  timeval tv{5, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char b[4096];
  for (ssize_t n; (n = read(c, b, sizeof b)) > 0;) got.append(b, static_cast<std::size_t>(n));
  close(c);
  return got;
}

app::router::Config BlockLoopback() {
  app::router::Config r;
  auto* rule = r.add_rule();
  rule->set_tag("block");
  auto ips = common::geodata::ParseIPRules({"127.0.0.0/8"});
  for (auto& i : *ips) *rule->add_ip() = i;
  return r;
}

TEST(BlockTest, CidrRuleToBlockDeliversNothingOrThe403) {
  struct Case {
    const char* type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"http",
       "HTTP/1.1 403 Forbidden\r\nCache-Control: max-age=3600, public\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    proxy::blackhole::Config bh;
    // An empty type leaves the response message unset, which is the plain blackhole that closes
    // without an answer.
    if (*c.type) bh.mutable_response()->set_type(c.type);
    auto router = BlockLoopback();
    auto core = testutil::FlowCore({}, bh, &router);
    ASSERT_TRUE(core);
    Listener target;
    auto d = core->GetFeature<features::routing::Dispatcher>();
    testutil::FlowInbound in(*d, target.Dest(), target.Dest(net::UDP));
    ASSERT_TRUE(in.Start());
    // Exchange reads until the flow ends, so the comparison also proves that nothing follows the
    // 403 and that the connection is closed.
    EXPECT_EQ(Exchange(in.TcpPort(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), c.want) << c.type;
    // Looked at after the flow has ended; a dial that slipped past the rule would be waiting in
    // the accept queue.
    EXPECT_FALSE(target.Accepted()) << c.type;
    in.Stop();
  }
}

TEST(BlackholeTest, UnknownResponseTypeIsRefused) {
  proxy::blackhole::Config bh;
  // Type names are case-sensitive: "http" works in the test above, "HTTP" is refused.
  bh.mutable_response()->set_type("HTTP");
  auto h = proxy::blackhole::Handler::New(bh);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.err()->Error(), "proxy/blackhole: unknown blackhole response: HTTP");
  // "custom" is a known type, and with no content configured the handler is still built, with an
  // empty response.
  bh.mutable_response()->set_type("custom");
  auto empty = proxy::blackhole::Handler::New(bh);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->Response().empty());
}

// A dialer that dials the system socket and counts the dials.
class CountingDialer final : public transport::internet::Dialer {
 public:
  net::Address DestIpAddress() override { return {}; }
  Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx,
                                          const net::Destination& dest) override {
    // Counted before the dial, so a failed attempt counts too.
    ++dials;
    return transport::internet::Dial(ctx, dest, nullptr);
  }
  void SetOutboundGateway(const Context&, session::Outbound&) override {}
  // Atomic because Process usually runs on another thread while the test reads the count.
  std::atomic<int> dials{0};
};

// The default policy with the connection idle time cut to 10 s for whatever level is asked, so
// that an idle test can reason in small clock steps.
class ShortIdlePolicy final : public features::policy::Manager {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  features::policy::Session ForLevel(std::uint32_t) override {
    auto s = features::policy::SessionDefault();
    s.Timeouts.ConnectionIdle = 10s;
    return s;
  }
  features::policy::System ForSystem() override { return {}; }
};

// Both sides of one flow, joined by two pipes. What the test writes to client_w comes out of
// outbound.Reader, and what the outbound writes to outbound.Writer comes out of client_r.
struct Flow {
  Context ctx;
  transport::Link outbound;  // what the outbound gets
  std::shared_ptr<transport::pipe::Writer> client_w;
  std::shared_ptr<transport::pipe::Reader> client_r;
};

// Builds the context an outbound expects, without a dispatcher: the target sits in the session's
// outbound entry, the client's name and source in the inbound entry. Source port 5555 is just a
// value; no socket is bound to it here.
Flow MakeFlow(const net::Destination& target, const std::string& inbound_name = "test") {
  Flow f;
  auto ob = std::make_shared<session::Outbound>();
  ob->Target = target;
  f.ctx = session::ContextWithOutbounds(Context(), {ob});
  auto in = std::make_shared<session::Inbound>();
  in->Name = inbound_name;
  in->Source = {net::LoopbackIPv4(), net::Port(5555), target.Network};
  f.ctx = session::ContextWithInbound(f.ctx, in);
  // The first pipe carries data from the client to the outbound, the second carries it back.
  // Swapping ends here would make the outbound read its own answers.
  auto [ur, uw] = transport::pipe::New();
  auto [dr, dw] = transport::pipe::New();
  f.outbound = {ur, dw};
  f.client_w = uw;
  f.client_r = dr;
  return f;
}

// Waits in real time, about one second at most, until n timers are armed on the fake clock. Call
// it before Advance: a timer armed after the step would count from the later time and fire too
// late for the test. It returns even when the timers are missing, and the checks that follow then
// fail.
void WaitPending(common::clock::FakeClock& clk, std::size_t n = 1) {
  for (int i = 0; i < 500 && clk.Pending() < n; ++i) std::this_thread::sleep_for(2ms);
}

// A rule with addresses and an action but no networks, ports or delay; the callers add those when
// a test needs them.
proxy::freedom::FinalRuleConfig BlockRule(const std::vector<std::string>& cidrs) {
  proxy::freedom::FinalRuleConfig fr;
  fr.set_action(proxy::freedom::Block);
  auto ips = common::geodata::ParseIPRules(cidrs);
  for (auto& i : *ips) *fr.add_ip() = i;
  return fr;
}

TEST(FinalRulesTest, BlockedTargetIsHeldForTheDelayOnTheFakeClock) {
  testutil::LogCapture log(common::log::Info);
  common::clock::FakeClock clk;
  proxy::freedom::Config cfg;
  auto* fr = cfg.add_final_rules();
  *fr = BlockRule({"127.0.0.0/8"});
  // Equal bounds make the delay exact, so the test can step to the millisecond before it ends.
  fr->mutable_block_delay()->set_min(5);
  fr->mutable_block_delay()->set_max(5);
  proxy::freedom::Handler h;
  h.SetClock(clk);
  // An error converts to true when it is set, so ASSERT_FALSE here means that the call succeeded.
  ASSERT_FALSE(h.Init(cfg, std::make_shared<features::policy::DefaultManager>()));
  Listener target;
  CountingDialer dialer;

  // Held for exactly 5 s, the client's data read and dropped meanwhile.
  Flow f = MakeFlow(target.Dest());
  // Process blocks until the flow ends, so it runs on its own thread while this one moves the
  // clock.
  auto done = std::async(std::launch::async, [&] { return h.Process(f.ctx, f.outbound, dialer); });
  buf::MultiBuffer mb;
  const std::string req = "GET / HTTP/1.1\r\n\r\n";
  buf::MergeBytes(mb, {reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
  ASSERT_FALSE(f.client_w->WriteMultiBuffer(std::move(mb)));
  WaitPending(clk);
  // 4999 ms is one short of the 5 s delay. The 100 ms wait after it is real time, which gives a
  // hold that ended too early the chance to show. The next step of 1 ms reaches 5000.
  clk.Advance(4999ms);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  clk.Advance(1ms);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // A blocked flow ends without an error, and the dial count shows that the target was refused
  // before a connection was tried.
  EXPECT_FALSE(done.get());
  EXPECT_EQ(dialer.dials.load(), 0);
  EXPECT_FALSE(target.Accepted());
  auto r = f.client_r->ReadMultiBuffer();
  EXPECT_TRUE(r.mb.empty() || r.mb.IsEmpty());
  const std::string dest = target.Dest().String();
  auto lines = log.Lines();
  auto has = [&](const std::string& s) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has("blocked target: " + dest + ", blackholing connection for 5s"));
  EXPECT_TRUE(has("closed blackholed connection to blocked target: " + dest));

  // A client that stops sending ends the hold at once, with one line only.
  testutil::LogCapture log2(common::log::Info);
  // The clock is not moved for this flow, so the closed writer is what ends it, not the delay.
  Flow g = MakeFlow(target.Dest());
  auto done2 = std::async(std::launch::async, [&] { return h.Process(g.ctx, g.outbound, dialer); });
  WaitPending(clk);
  (void)g.client_w->Close();
  ASSERT_EQ(done2.wait_for(5s), std::future_status::ready);
  int blackhole_lines = 0;
  // The bool adds 0 or 1. "blackhol" matches both "blackholing" and "blackholed", so a total of 1
  // means that the closing line was left out.
  for (const auto& l : log2.Lines()) blackhole_lines += l.find("blackhol") != std::string::npos;
  EXPECT_EQ(blackhole_lines, 1);
}

TEST(FinalRulesTest, MatchingOrderDefaultsAndDelays) {
  proxy::freedom::Config cfg;
  // No action is set on this rule; the first case below shows that it then acts as Allow.
  proxy::freedom::FinalRuleConfig allow;
  auto ten = common::geodata::ParseIPRules({"10.0.0.0/8"});
  for (auto& i : *ten) *allow.add_ip() = i;
  *cfg.add_final_rules() = allow;
  // Address, network and port must match together: IPv4, TCP and ports 20 to 25, both ends
  // included.
  proxy::freedom::FinalRuleConfig tcp_only = BlockRule({"0.0.0.0/0"});
  tcp_only.add_networks(net::TCP);
  auto* pr = tcp_only.mutable_port_list()->add_range();
  pr->set_from(20);
  pr->set_to(25);
  *cfg.add_final_rules() = tcp_only;
  proxy::freedom::Handler h;
  ASSERT_FALSE(h.Init(cfg, std::make_shared<features::policy::DefaultManager>()));
  auto def = proxy::freedom::getDefaultFinalRule("vless");
  ASSERT_TRUE(def);
  struct Case {
    const char* what;
    net::Network n;
    const char* addr;
    int port;
    std::shared_ptr<const proxy::freedom::FinalRule> dflt;
    int want;  // -1 none, else the action
  };
  const std::vector<Case> cases = {
      {"allow shields from the default", net::TCP, "10.1.2.3", 443, def, proxy::freedom::Allow},
      {"default blocks private", net::TCP, "192.168.1.1", 443, def, proxy::freedom::Block},
      {"no default for tun", net::TCP, "192.168.1.1", 443, nullptr, -1},
      {"port range start", net::TCP, "8.8.8.8", 20, nullptr, proxy::freedom::Block},
      {"port range end", net::TCP, "8.8.8.8", 25, nullptr, proxy::freedom::Block},
      {"port past range", net::TCP, "8.8.8.8", 26, nullptr, -1},
      {"tcp rule skips udp", net::UDP, "8.8.8.8", 22, nullptr, -1},
      {"ip rule skips a domain", net::TCP, "example.com", 22, nullptr, -1},
      {"block-all takes domains", net::TCP, "example.com", 443,
       proxy::freedom::getDefaultFinalRule("vless-reverse"), proxy::freedom::Block},
  };
  for (const auto& c : cases) {
    // No match is a null result, shown as -1 so that it cannot be confused with an action.
    auto r = h.matchFinalRule(c.n, net::ParseAddress(c.addr), net::Port(c.port), c.dflt);
    EXPECT_EQ(r ? static_cast<int>(r->action) : -1, c.want) << c.what;
  }
  EXPECT_FALSE(proxy::freedom::getDefaultFinalRule("tun"));
  EXPECT_EQ(proxy::freedom::getDefaultFinalRule("shadowsocks-2022"),
            proxy::freedom::DefaultPrivateRule());

  // Makes a rule with just a delay range, in seconds, and asks for the delay it yields.
  auto delay = [](std::uint64_t min, std::uint64_t max) {
    proxy::freedom::FinalRule r;
    proxy::freedom::Range range;
    range.set_min(min);
    range.set_max(max);
    r.blockDelay = range;
    return proxy::freedom::blockDelay(r);
  };
  EXPECT_EQ(delay(5, 5), 5s);
  // With a maximum of 0 below the minimum of 10 the result must lie between 10 s and 20 s; a rule
  // without a range gives 30 s to 90 s. Fifty calls test the bounds instead of a single value.
  for (int i = 0; i < 50; ++i) {
    auto d = delay(10, 0);
    EXPECT_TRUE(d >= 10s && d <= 20s) << d.count();
    auto u = proxy::freedom::blockDelay(proxy::freedom::FinalRule{});
    EXPECT_TRUE(u >= 30s && u <= 90s) << u.count();
  }

  proxy::freedom::Config bad;
  // A geodata file that cannot be loaded must fail Init, before a flow could run with an
  // incomplete rule set.
  auto* geo = bad.add_final_rules()->add_ip()->mutable_geoip();
  geo->set_file("no-such-file.dat");
  geo->set_code("XX");
  proxy::freedom::Handler hb;
  error e = hb.Init(bad, std::make_shared<features::policy::DefaultManager>());
  ASSERT_TRUE(e);
  // rfind with position 0 looks at the start of the string alone, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(e->Error().rfind("proxy/freedom: failed to build final rule", 0), 0u) << e->Error();
}

TEST(FreedomTest, IdleFlowEndsOnTheFakeClock) {
  common::clock::FakeClock clk;
  proxy::freedom::Handler h;
  h.SetClock(clk);
  ASSERT_FALSE(h.Init({}, std::make_shared<ShortIdlePolicy>()));
  // Nobody accepts on this socket, but the kernel completes the handshake from the listen queue.
  // The dial succeeds and the flow then stays silent, which is what the idle timer needs.
  Listener target;
  CountingDialer dialer;
  Flow f = MakeFlow(target.Dest());
  auto done = std::async(std::launch::async, [&] { return h.Process(f.ctx, f.outbound, dialer); });
  WaitPending(clk);
  // 9 s is under the idle time of 10 s, so the flow must still be there. The later step brings the
  // total to 20 s.
  clk.Advance(9s);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  clk.Advance(11s);  // within two idle periods of the last activity
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Unlike a blocked flow, one that ends by idling is reported as an error.
  error e = done.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error().rfind("proxy/freedom: connection ends", 0), 0u) << e->Error();
  // The outbound handler ends the link after Process; here the test does.
  transport::InterruptEnd(f.outbound.Reader.get());
  transport::InterruptEnd(f.outbound.Writer.get());
  EXPECT_EQ(dialer.dials.load(), 1);
}

// The inbound ends the flow's context as soon as its side is done; when the
// target answered and closed first, the client's last bytes may still be on
// their way. They reach the target in full and end with a FIN, not a reset.
TEST(FreedomTest, TheClientsLastBytesOutliveTheFlowContext) {
  proxy::freedom::Handler h;
  ASSERT_FALSE(h.Init({}, std::make_shared<features::policy::DefaultManager>()));
  Listener target;
  CountingDialer dialer;
  Flow f = MakeFlow(target.Dest());
  // The test plays the inbound here: it holds cancel and calls it while the request is still on
  // its way.
  auto [ctx, cancel] = common::context::WithCancel(f.ctx);
  // c is a plain copy for the thread; ctx is a structured binding, which C++17 does not let a
  // lambda capture.
  auto done =
      std::async(std::launch::async, [&, c = ctx] { return h.Process(c, f.outbound, dialer); });

  // More than the loopback socket buffers hold, so that the request is still
  // being written when the context ends.
  constexpr std::size_t kTotal = 24u << 20;
  // Holds the target's reads back until the context has been cancelled. If the target read
  // earlier, the request could be through before the cancel and the test would prove nothing.
  std::promise<void> read_now;
  auto received = std::async(std::launch::async, [&, go = read_now.get_future()]() mutable {
    // The listening socket does not block, so poll has to wait for the connection first. On Linux
    // the accepted socket does not inherit that flag, and its reads do block.
    pollfd p{target.fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return std::string("no connection");
    int c = accept(target.fd, nullptr, nullptr);
    shutdown(c, SHUT_WR);  // the answer: nothing, at once
    go.wait();
    std::size_t n = 0;
    char b[65536];
    // Read returns 0 at a FIN and -1 at a reset. The result text tells the two apart and gives the
    // byte count, so a failure shows how much arrived.
    for (ssize_t r; (r = read(c, b, sizeof b)) != 0; n += static_cast<std::size_t>(r)) {
      if (r < 0) {
        close(c);
        return std::string(strerror(errno)) + " after " + std::to_string(n) + " bytes";
      }
    }
    close(c);
    return std::to_string(n) + " bytes and the end";
  });
  std::vector<std::uint8_t> chunk(1u << 16, 'c');
  // The total is an exact multiple of the chunk: 384 writes of 65536 bytes make 25165824.
  for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, chunk);
    ASSERT_FALSE(f.client_w->WriteMultiBuffer(std::move(mb)));
  }
  // Marks the end of the request; without it the outbound would have no reason to send the FIN
  // that the target waits for.
  transport::CloseEnd(f.client_w.get());
  // The answer's end reaches the client; then its inbound is done.
  while (true) {
    // The end of the answer arrives as an error on the read, so this loop stops at the target's
    // early shutdown.
    auto r = f.client_r->ReadMultiBuffer();
    if (r.err) break;
  }
  // This order matters: first the cancel, then the go-ahead to read, so that the rest of the
  // request has to travel after the context has ended.
  cancel();
  read_now.set_value();
  EXPECT_EQ(received.get(), std::to_string(kTotal) + " bytes and the end");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  transport::InterruptEnd(f.outbound.Reader.get());
  transport::InterruptEnd(f.outbound.Writer.get());
}

TEST(FreedomTest, TargetNotSpecified) {
  proxy::freedom::Handler h;
  ASSERT_FALSE(h.Init({}, std::make_shared<features::policy::DefaultManager>()));
  CountingDialer dialer;
  // A default Destination has no address or port. Process is called on this thread because it
  // should return before it waits for anything.
  Flow f = MakeFlow(net::Destination{});
  error e = h.Process(f.ctx, f.outbound, dialer);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error(), "proxy/freedom: target not specified.");
}

TEST(BlackholeTest, UdpFlowStaysUntilIdleOrClose) {
  common::clock::FakeClock clk;
  auto h = *proxy::blackhole::Handler::New({});
  h->SetClock(clk);
  CountingDialer dialer;
  Flow f = MakeFlow({net::LoopbackIPv4(), net::Port(53), net::UDP});
  auto done = std::async(std::launch::async, [&] { return h->Process(f.ctx, f.outbound, dialer); });
  WaitPending(clk);
  clk.Advance(29s);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  // Steps of 6 s, with a short real wait between them for the handler's thread to react and set
  // its timer again. The test fixes no exact limit, just that the flow outlives 29 s and ends
  // within the 180 s that follow.
  for (int i = 0; i < 30 && done.wait_for(20ms) != std::future_status::ready; ++i) clk.Advance(6s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());

  // Closing the outbound ends waiting UDP flows at once.
  Flow g = MakeFlow({net::LoopbackIPv4(), net::Port(53), net::UDP});
  auto waiting = std::async(std::launch::async, [&] { return h->Process(g.ctx, g.outbound, dialer); });
  WaitPending(clk);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // The clock stands still here, so the flow can end through Close and not through its idle timer.
  ASSERT_FALSE(h->Close());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);

  // A TCP flow ends at once, nothing written.
  Flow t = MakeFlow({net::LoopbackIPv4(), net::Port(80), net::TCP});
  // Called on this thread: a TCP flow must not wait for the clock, which nobody would move.
  EXPECT_FALSE(h->Process(t.ctx, t.outbound, dialer));
  auto r = t.client_r->ReadMultiBuffer();
  EXPECT_TRUE(r.mb.IsEmpty());
}

TEST(PacketReaderTest, LongDatagramIsDroppedAndTheFlowGoesOn) {
  testutil::LogCapture log(common::log::Warning);
  // A datagram socket plays the server. Replies go out from its own port, which the reader should
  // report as their source.
  Listener peer(SOCK_DGRAM);
  auto conn = transport::internet::Dial(Context(), peer.Dest(net::UDP), nullptr);
  ASSERT_TRUE(conn.ok()) << conn.err()->Error();
  proxy::freedom::Handler h;
  ASSERT_FALSE(h.Init({}, std::make_shared<features::policy::DefaultManager>()));
  // Just the network is set; address and port stay empty, so no other destination is put in place
  // of the real one.
  net::Destination no_override;
  no_override.Network = net::UDP;
  auto reader = proxy::freedom::NewPacketReader(*conn, h, nullptr, no_override, peer.Dest(net::UDP));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The dialed connection got its local port from the kernel, and that is where the datagrams must
  // go.
  to.sin_port = htons((*conn)->LocalAddr().Port());
  // One datagram too long for a buffer, one that fills it exactly and one short. The middle one
  // guards the limit: a full buffer must not be mistaken for a datagram that was cut off.
  std::string big(9000, 'x'), edge(buf::BufferSize, 'y'), small = "answer";
  for (const std::string* d : {&big, &edge, &small}) {
    ASSERT_EQ(sendto(peer.fd, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d->size()));
  }
  // One read passes over the 9000-byte datagram and returns the next one without an error, so a
  // caller does not notice the drop.
  auto first = reader->ReadMultiBuffer();
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.mb.String(), edge);
  ASSERT_TRUE(first.mb.front()->UDP);
  EXPECT_EQ(*first.mb.front()->UDP, peer.Dest(net::UDP));
  auto second = reader->ReadMultiBuffer();
  EXPECT_EQ(second.mb.String(), small);
  // The factory returns a general reader; the cast gives access to the drop count.
  auto* pr = dynamic_cast<proxy::freedom::PacketReader*>(reader.get());
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->Dropped(), 1u);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dropped a datagram longer than 8192 bytes"), std::string::npos);
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace korrin
