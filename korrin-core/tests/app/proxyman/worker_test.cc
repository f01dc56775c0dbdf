// Listening workers on loopback: which workers a handler makes, what a flow's
// context carries, listen failures, closing, and UDP flows with their idle
// cleaning on the fake clock.
#include "app/proxyman/inbound/worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/buf/reader.h"
#include "common/clock/fake_clock.h"
#include "common/ctx/session_id.h"
#include "common/errors/errors.h"
#include "common/session/session.h"

namespace korrin::app::proxyman::inbound {
namespace {

namespace net = common::net;
namespace session = common::session;
using namespace std::chrono_literals;

// Records each flow it is given; echoes TCP until the peer ends, and UDP
// datagrams until its flow is closed.
class EchoProxy final : public common::Object, public common::Closable, public proxy::Inbound {
 public:
  explicit EchoProxy(std::vector<net::Network> n = {net::TCP, net::UDP}) : networks_(std::move(n)) {}
  std::vector<net::Network> Network() const override { return networks_; }
  // The flow is recorded before the first read, so WaitSeen can succeed even if the peer has sent
  // nothing.
  error Process(const Context& ctx, net::Network network, std::shared_ptr<net::Conn> conn,
                features::routing::Dispatcher&) override {
    {
      // The lock covers just the record. Holding it through the echo loop would block WaitSeen,
      // and other flows, for as long as this flow stays open.
      tivane::platform::sync::MutexLock lock(mu);
      auto in = session::InboundFromContext(ctx);
      seen.push_back({network, in ? in->Tag : "", in ? in->Gateway : net::Destination{},
                      common::ctx::IDFromContext(ctx)});
      cv.notify_all();
    }
    if (network == net::UDP) {
      // A UDP connection has to be a buf::Reader as well, since its datagrams are taken through
      // ReadMultiBuffer. The plain Read below is tried only to keep its error text, before the
      // first datagram is echoed.
      auto* r = dynamic_cast<common::buf::Reader*>(conn.get());
      std::uint8_t b[4];
      notImplemented = conn->Read(b).err ? conn->Read(b).err->Error() : "";
      for (;;) {
        auto res = r->ReadMultiBuffer();
        for (auto& buf : res.mb) (void)conn->Write(buf->Bytes());
        common::buf::ReleaseMulti(res.mb);
        // The error is looked at last, so datagrams that arrive together with it are still echoed
        // and released.
        if (res.err) return nullptr;
      }
    }
    std::uint8_t b[512];
    for (;;) {
      auto res = conn->Read(b);
      // The count decides, not the error: bytes that come with an error are echoed first, and the
      // following read ends the loop.
      if (res.n == 0) return nullptr;
      (void)conn->Write({b, res.n});
    }
  }
  error Close() override {
    ++closes;
    return nullptr;
  }

  struct Seen {
    net::Network network;
    std::string tag;
    net::Destination gateway;
    common::ctx::ID id;
  };
  // Counts flows since the proxy was made, including ended ones, so a second flow is awaited with
  // n = 2. Gives up after 5 s and returns false.
  bool WaitSeen(std::size_t n) {
    tivane::platform::sync::MutexLock lock(mu);
    return cv.wait_for(lock, 5s, [&]() REQUIRES(mu) { return seen.size() >= n; });
  }
  tivane::platform::sync::Mutex mu;
  tivane::platform::sync::CondVar cv;
  std::vector<Seen> seen GUARDED_BY(mu);
  std::string notImplemented;
  std::atomic<int> closes{0};

 private:
  std::vector<net::Network> networks_;
};

// EchoProxy answers by itself and ignores its dispatcher, so this one only has to exist.
class NoDispatcher final : public features::routing::Dispatcher {
 public:
  Result<transport::Link> Dispatch(const Context&, const net::Destination&) override {
    return error(common::errors::New("no"));
  }
  error DispatchLink(const Context&, const net::Destination&, transport::Link) override { return nullptr; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
};

// One EchoProxy fills both proxy and proxyObject, so what a worker does through either field shows
// up in the same counters and records.
WorkerSettings Settings(std::shared_ptr<EchoProxy> p, std::uint16_t port) {
  WorkerSettings s;
  s.address = net::LoopbackIPv4();
  s.port = net::Port(port);
  s.proxy = p;
  s.proxyObject = p;
  s.stream = *transport::internet::ToMemoryStreamConfig(nullptr);
  s.tag = "in-test";
  s.dispatcher = std::make_shared<NoDispatcher>();
  return s;
}

// Binding with port 0 lets the kernel choose, and getsockname tells what it chose. The type has to
// match the later listener, because TCP and UDP ports are separate sets.
std::uint16_t FreePort(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Ports form the outer order and networks the inner one. The range 1000 to 1002 includes both
// ends, so two networks give 3 x 2 = 6 workers.
TEST(ListeningWorkers, WhichWorkersAHandlerMakes) {
  net::PortList ports;
  auto* r = ports.add_range();
  r->set_from(1000);
  r->set_to(1002);
  struct Case {
    const char* name;
    std::vector<net::Network> networks;
    bool withPorts;
    std::vector<std::pair<bool, int>> want;  // (stream worker, port)
  } cases[] = {
      {"tcp and udp per port, in order", {net::TCP, net::UDP}, true,
       {{true, 1000}, {false, 1000}, {true, 1001}, {false, 1001}, {true, 1002}, {false, 1002}}},
      {"no networks (the TUN inbound)", {}, true, {}},
      {"unix with a port list", {net::UNIX}, true, {}},
      {"unix without one", {net::UNIX}, false, {{true, 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The port in the settings is 0 here; the expected numbers have to come from the port list.
    // The Unix worker made without a list reports 0.
    auto ws = MakeWorkers(Settings(std::make_shared<EchoProxy>(), 0), c.networks, c.withPorts ? &ports : nullptr);
    ASSERT_EQ(ws.size(), c.want.size());
    for (std::size_t i = 0; i < ws.size(); ++i) {
      EXPECT_EQ(dynamic_cast<StreamWorker*>(ws[i].get()) != nullptr, c.want[i].first) << i;
      EXPECT_EQ(ws[i]->Port().Value(), c.want[i].second) << i;
    }
  }
}

// Follows one TCP flow from connect to close and checks what its context told the proxy.
TEST(ListeningWorkers, TcpFlowsCarryTheirRecordsAndCloseEndsThem) {
  auto p = std::make_shared<EchoProxy>();
  const std::uint16_t port = FreePort(SOCK_STREAM);
  StreamWorker w(Settings(p, port), false);
  ASSERT_EQ(w.Start(), nullptr);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(port);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(write(c, "ping", 4), 4);
  char b[8];
  // Getting the echo back proves the proxy is inside its loop, so the Close further down meets a
  // flow that is really in progress.
  ASSERT_EQ(read(c, b, sizeof b), 4);
  ASSERT_TRUE(p->WaitSeen(1));
  {
    tivane::platform::sync::MutexLock lock(p->mu);
    EXPECT_EQ(p->seen[0].network, net::TCP);
    EXPECT_EQ(p->seen[0].tag, "in-test");
    EXPECT_EQ(p->seen[0].gateway.String(), "tcp:127.0.0.1:" + std::to_string(port));
    // A nonzero ID shows that the worker put a session ID into the flow's context.
    EXPECT_NE(p->seen[0].id, 0u);
  }
  // The flow is still open: Close ends it and waits for it.
  EXPECT_EQ(w.Close(), nullptr);
  // Reading 0 bytes means the peer saw an orderly end. The client has not closed its side, so the
  // end can only come from the worker's Close, which also closes the proxy once.
  EXPECT_EQ(read(c, b, sizeof b), 0);
  EXPECT_EQ(p->closes.load(), 1);
  close(c);
}

TEST(ListeningWorkers, ListenFailureIsNamedAndClosesNothing) {
  auto p = std::make_shared<EchoProxy>();
  const std::uint16_t port = FreePort(SOCK_STREAM);
  // An address of no interface here (listeners share ports with SO_REUSEPORT).
  auto settings = Settings(p, port);
  const std::uint8_t elsewhere[4] = {192, 0, 2, 1};
  settings.address = net::IPAddress(elsewhere);
  StreamWorker second(settings, false);
  error e = second.Start();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("failed to listen TCP on " + std::to_string(port)), std::string::npos) << e->Error();
  EXPECT_EQ(second.Close(), nullptr);
  // A worker that never listened may still be closed without error, but it must leave the proxy
  // alone, in contrast to the count of 1 after a successful start.
  EXPECT_EQ(p->closes.load(), 0);
}

// The worker takes the fake clock, so idle time passes only through Advance, while the datagrams
// themselves travel in real time.
TEST(ListeningWorkers, UdpFlowsPerSenderAndIdleCleaning) {
  common::clock::FakeClock clk;
  auto p = std::make_shared<EchoProxy>();
  const std::uint16_t port = FreePort(SOCK_DGRAM);
  UDPWorker w(Settings(p, port), clk);
  ASSERT_EQ(w.Start(), nullptr);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A lost answer makes recv fail after 5 s, and exchange then returns "no answer" instead of
  // hanging the test.
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = Loopback(port);
  auto exchange = [&](const char* q) {
    sendto(s, q, strlen(q), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char b[64];
    ssize_t n = recv(s, b, sizeof b, 0);
    return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : std::string("no answer");
  };
  EXPECT_EQ(exchange("one"), "one");
  EXPECT_EQ(exchange("two"), "two");
  ASSERT_TRUE(p->WaitSeen(1));
  // Both datagrams left from the same socket and so from the same address and port, which makes
  // them one flow.
  EXPECT_EQ(w.Flows(), 1u);
  EXPECT_NE(p->notImplemented.find("not implemented"), std::string::npos) << p->notImplemented;

  // Silent for more than 120 s: the next cleaning closes the flow, and the
  // next datagram starts a new one with a new session id. The flow marks its
  // activity just after it writes the answer; on a loaded machine that mark
  // can come after the answer was read, so it is let settle before the clock moves.
  std::this_thread::sleep_for(300ms);
  clk.Advance(121s);
  EXPECT_EQ(w.Clean(), nullptr);
  EXPECT_EQ(w.Flows(), 0u);
  EXPECT_EQ(exchange("three"), "three");
  // The proxy keeps the record of the closed flow, so the new one is the second entry, and its ID
  // is compared with that of the first.
  ASSERT_TRUE(p->WaitSeen(2));
  {
    tivane::platform::sync::MutexLock lock(p->mu);
    EXPECT_EQ(p->seen[1].network, net::UDP);
    EXPECT_NE(p->seen[1].id, p->seen[0].id);
  }
  clk.Advance(121s);
  EXPECT_EQ(w.Clean(), nullptr);
  // The pass that closes the last flow still returns null. Only a pass that finds no flow from the
  // start returns this error, so it takes a second call to see it.
  error none = w.Clean();
  ASSERT_NE(none, nullptr);
  EXPECT_NE(none->Error().find("no more connections. stopping..."), std::string::npos) << none->Error();
  close(s);
  EXPECT_EQ(w.Close(), nullptr);
}

}  // namespace
}  // namespace korrin::app::proxyman::inbound
