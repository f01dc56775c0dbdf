// Quiet UDP and DNS flows from the kernel, through the TUN inbound, the
// dispatcher and the direct or DNS outbound: each ends at its idle time-out
// (the outbounds run on a fake clock) and takes its threads with it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/all.h"
#include "app/dispatcher/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "app/proxyman/outbound/outbound.h"
#include "common/clock/fake_clock.h"
#include "common/fiber/runtime.h"
#include "common/serial/typed_message.h"
#include "common/task/pool.h"
#include "core/core.h"
#include "features/outbound/outbound.h"
#include "features/policy/manager.h"
#include "features/routing/dispatcher.h"
#include "proxy/dns/config.pb.h"
#include "proxy/dns/dns.h"
#include "proxy/freedom/config.pb.h"
#include "proxy/freedom/freedom.h"
#include "proxy/tun/handler.h"
#include "proxy/tun/kernel_peer.h"
#include "testutil/flow_core.h"

namespace korrin::proxy::tun {
namespace {

using namespace std::chrono_literals;

// Tasks of the process: its threads and the task runtime's fibers.
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  if (common::fiber::Runtime* rt = common::task::TaskRuntime()) n += static_cast<int>(rt->Fibers());
  return n;
}

// Echoes every datagram on a loopback port: the direct outbound's target.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::jthread([this](std::stop_token st) {
      char b[2048];
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0)
          sendto(fd_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    t_.request_stop();
    t_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::jthread t_;
};

// The stack's handler is the TUN inbound itself; the peer owns this wrapper.
class Forward final : public ConnectionHandler {
 public:
  explicit Forward(std::shared_ptr<Handler> h) : h_(std::move(h)) {}
  void HandleConnection(std::shared_ptr<FlowConn> c, common::net::Destination d) override {
    h_->HandleConnection(std::move(c), std::move(d));
  }

 private:
  std::shared_ptr<Handler> h_;
};

std::shared_ptr<core::Instance> CoreWith(const google::protobuf::Message& proxy) {
  app::LinkAll();
  core::Config c;
  app::dispatcher::Config dc;
  *c.add_app() = *common::serial::ToTypedMessage(&dc);
  app::proxyman::OutboundConfig om;
  *c.add_app() = *common::serial::ToTypedMessage(&om);
  *c.add_outbound() = testutil::Outbound("out", proxy);
  return testutil::StartedInstance(c);
}

template <class P>
P* ProxyOf(core::Instance& inst) {
  auto h = inst.GetFeature<features::outbound::Manager>()->GetHandler("out");
  auto* oh = dynamic_cast<app::proxyman::outbound::Handler*>(h.get());
  return oh ? dynamic_cast<P*>(oh->GetOutbound().get()) : nullptr;
}

// Datagrams from n fresh source ports in the namespace, each answered once;
// the number of answers. dns sends a DNS query (MX, which the DNS outbound
// answers itself), else 32 bytes.
int Offer(testing::KernelPeer& k, int n, bool dns) {
  const std::string script =
      "import socket,sys\n"
      "n,dns=int(sys.argv[1]),sys.argv[2]=='1'\n"
      "q=bytes.fromhex('1234010000010000000000000464656d6f0474657374'+'00000f0001')\n"
      "ss=[]\n"
      "for i in range(n):\n"
      "  s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(5)\n"
      "  s.sendto(q if dns else b'x'*32,('198.51.100.53' if dns else '198.51.100.20',53 if dns "
      "else 7000+i%50))\n"
      "  ss.append(s)\n"
      "got=0\n"
      "for s in ss:\n"
      "  try:\n"
      "    s.recv(2048);got+=1\n"
      "  except OSError: pass\n"
      "sys.exit(0 if got==n else 1)\n";
  const std::string path = "/tmp/tvidle-" + std::to_string(getpid()) + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return -1;
  std::fputs(script.c_str(), f);
  std::fclose(f);
  const int rc = k.InNsSh("python3 " + path + " " + std::to_string(n) + (dns ? " 1" : " 0"));
  unlink(path.c_str());
  return rc == 0 ? n : -1;
}

// Moves the fake clock on in idle-sized steps until the thread count is at
// most want and has stayed put for half a second; the count reached.
int SettleTo(common::clock::FakeClock& clk, int want) {
  int last = -1, still = 0;
  for (int i = 0; i < 150; ++i) {
    clk.Advance(301s);
    std::this_thread::sleep_for(100ms);
    const int now = Threads();
    still = now == last ? still + 1 : 0;
    last = now;
    if (now <= want && still >= 5) break;
  }
  return last;
}

class FlowIdleRootTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Outbound, FlowIdleRootTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "DNS" : "Direct"; });

TEST_P(FlowIdleRootTest, QuietFlowsEndAtTheirIdleTimeAndTakeTheirThreads) {
  const bool dns = GetParam();
  NEED_KERNEL_PEER(k);
  Echo echo;
  std::shared_ptr<core::Instance> inst;
  common::clock::FakeClock clk;
  if (dns) {
    proxy::dns::Config c;
    inst = CoreWith(c);
    ASSERT_TRUE(inst);
    auto* h = ProxyOf<proxy::dns::Handler>(*inst);
    ASSERT_TRUE(h);
    h->SetClock(clk);
  } else {
    proxy::freedom::Config c;
    auto* srv = c.mutable_destination_override()->mutable_server();
    srv->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
    srv->set_port(echo.port());
    inst = CoreWith(c);
    ASSERT_TRUE(inst);
    auto* h = ProxyOf<proxy::freedom::Handler>(*inst);
    ASSERT_TRUE(h);
    h->SetClock(clk);
  }
  Config tc;
  tc.set_name("utun7");
  tc.set_mtu(1500);
  auto tun = std::make_shared<Handler>(tc);
  auto in = std::make_shared<common::session::Inbound>();
  in->Tag = "tun";
  Context ctx = common::session::ContextWithInbound(core::ToContext(Context(), inst), in);
  ASSERT_FALSE(tun->Init(ctx, inst->GetFeature<features::policy::Manager>(),
                         inst->GetFeature<features::routing::Dispatcher>()));
  StackOptions o;
  o.mtu = 1500;
  o.refuse_ipv6 = true;
  k->StartStack(o, std::make_unique<Forward>(tun));

  // A first round warms the pools up; the idle figure is taken after it.
  constexpr int kFlows = 200;
  ASSERT_EQ(Offer(*k, kFlows, dns), kFlows);
  const int busy = Threads();
  const int idle = SettleTo(clk, busy - kFlows / 2);
  ASSERT_LE(idle, busy - kFlows / 2) << "the first round's flows never ended";

  ASSERT_EQ(Offer(*k, kFlows, dns), kFlows);
  EXPECT_GE(Threads(), idle + kFlows) << "each quiet flow holds a task until its time-out";
  EXPECT_LE(SettleTo(clk, idle), idle);
}

}  // namespace
}  // namespace korrin::proxy::tun
