// Tests that need root: each builds its own pair of network namespaces
// (netns_fixture.h) and sends traffic only inside them.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "transport/internet/netns_fixture.h"
#include "transport/internet/original_dst.h"
#include "transport/internet/race_dial.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/sockopt.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/test_util.h"

namespace korrin::transport::internet {
namespace {

using namespace std::chrono_literals;
using testing::TwoLinkNet;


constexpr std::uint16_t kEchoPort = 7001;
constexpr std::uint16_t kUdpPort = 7002;

// socat in the peer namespace answers each TCP connection (or UDP datagram)
// with the address it came from and the address it reached.
void StartPeers(TwoLinkNet& net) {
  ASSERT_TRUE(net.SpawnInPeer({"socat", "TCP-LISTEN:" + std::to_string(kEchoPort) +
                                            ",reuseaddr,fork",
                               "SYSTEM:echo $SOCAT_PEERADDR $SOCAT_SOCKADDR"}));
  ASSERT_TRUE(net.SpawnInPeer({"socat", "UDP-RECVFROM:" + std::to_string(kUdpPort) + ",fork",
                               "SYSTEM:echo $SOCAT_PEERADDR"}));
}

net::Destination Service(const char* ip, std::uint16_t port, net::Network n = net::TCP) {
  return {net::ParseAddress(ip), net::Port(port), n};
}

// Dials until the peer listens (socat takes a moment to start).
Result<std::shared_ptr<net::Conn>> DialWhenUp(const net::Destination& d, const SocketConfig* s) {
  auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto c = EffectiveSystemDialer().Dial(Context(), {}, d, s);
    if (c.ok() || std::chrono::steady_clock::now() > until) return c;
    std::this_thread::sleep_for(50ms);
  }
}

using testing::ReadLine;
int Opt(net::Conn& c, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  (void)SyscallConnOf(c)->Control([&](int fd) { getsockopt(fd, level, opt, &v, &len); });
  return v;
}

TEST(SystemDialerRoot, InterfaceBindingChoosesTheVeth) {
  NEED_NET(net);
  StartPeers(*net);
  net->InClient([&] {
    // Unbound: the default route, through c1.
    auto plain = DialWhenUp(Service(TwoLinkNet::kService1, kEchoPort), nullptr);
    ASSERT_TRUE(plain.ok()) << plain.err()->Error();
    EXPECT_EQ(ReadLine(**plain), "10.201.1.1 10.201.9.1");
    (void)(*plain)->Close();

    // Bound to c2: out through c2, with c2's address as the source.
    SocketConfig s;
    s.set_interface("c2");
    s.set_tcp_keep_alive_idle(30);
    s.set_tcp_keep_alive_interval(10);
    auto bound = EffectiveSystemDialer().Dial(Context(), {}, Service(TwoLinkNet::kService1, kEchoPort), &s);
    ASSERT_TRUE(bound.ok()) << bound.err()->Error();
    EXPECT_EQ(Opt(**bound, SOL_SOCKET, SO_BINDTOIFINDEX), static_cast<int>(if_nametoindex("c2")));
    EXPECT_EQ(Opt(**bound, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(Opt(**bound, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(Opt(**bound, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    // The kernel's own view: a keep-alive timer on the connection.
    std::string local = (*bound)->LocalAddr().String();
    std::string ss = net->ClientOutput("ss -tion src " + local);
    EXPECT_NE(ss.find("timer:(keepalive,"), std::string::npos) << ss;
    EXPECT_EQ(ReadLine(**bound), "10.201.2.1 10.201.9.1");
    (void)(*bound)->Close();

    // UDP goes out bound too.
    auto udp = EffectiveSystemDialer().Dial(Context(), {}, Service(TwoLinkNet::kService1, kUdpPort, net::UDP), &s);
    ASSERT_TRUE(udp.ok()) << udp.err()->Error();
    std::string reply;
    for (int i = 0; i < 50 && reply.empty(); ++i) {
      ASSERT_EQ((*udp)->Write(testing::Bytes("who")).err, nullptr);
      (void)(*udp)->SetReadDeadline(clock::System().Now() + 200ms);
      std::uint8_t buf[64];
      io::IOResult r = (*udp)->Read(buf);
      if (!r.err) reply.assign(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(reply, "10.201.2.1\n");
    (void)(*udp)->Close();
  });
}

TEST(RaceDialRoot, DroppedAddressLosesTheRace) {
  NEED_NET(net);
  StartPeers(*net);
  // 10.201.9.1 swallows every packet: its connect would hang for the full timeout.
  ASSERT_TRUE(net->InClientSh("nft add table ip tvs"));
  ASSERT_TRUE(net->InClientSh("nft 'add chain ip tvs out { type filter hook output priority 0; }'"));
  ASSERT_TRUE(net->InClientSh("nft add rule ip tvs out ip daddr 10.201.9.1 drop"));
  net->InClient([&] {
    auto up = DialWhenUp(Service(TwoLinkNet::kService2, kEchoPort), nullptr);
    ASSERT_TRUE(up.ok()) << up.err()->Error();
    (void)(*up)->Close();

    SocketConfig s;
    s.mutable_happy_eyeballs()->set_try_delayms(250);
    s.mutable_happy_eyeballs()->set_max_concurrent_try(2);
    auto start = std::chrono::steady_clock::now();
    auto c = TcpRaceDial(Context(), {}, {net::ParseAddress(TwoLinkNet::kService1), net::ParseAddress(TwoLinkNet::kService2)},
                         net::Port(kEchoPort), s, "service.test");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(c.ok()) << c.err()->Error();
    EXPECT_EQ((*c)->RemoteAddr().String(), "10.201.9.2:" + std::to_string(kEchoPort));
    EXPECT_EQ(ReadLine(**c), "10.201.1.1 10.201.9.2");
    // Far below the 16 s connect timeout: the dropped attempt was cancelled.
    EXPECT_LT(took, 8s);
    (void)(*c)->Close();
  });
}

TEST(ListenerRoot, OriginalDestinationAfterRedirect) {
  NEED_NET(net);
  net->InClient([&] {
    auto l = EffectiveListener().Listen(
        Context(), net::IPSocketAddr(net::SocketAddr::Kind::TCP, net::UnspecifiedIPv4().IPView(), 0),
        nullptr);
    ASSERT_TRUE(l.ok()) << l.err()->Error();
    std::string port = std::to_string((*l)->Addr().Port());
    ASSERT_TRUE(net->InClientSh("nft add table ip tvsnat"));
    ASSERT_TRUE(net->InClientSh("nft 'add chain ip tvsnat out { type nat hook output priority -100; }'"));
    ASSERT_TRUE(net->InClientSh("nft add rule ip tvsnat out ip daddr 10.201.50.1 tcp dport 80 redirect to :" + port));
    auto c = EffectiveSystemDialer().Dial(Context(), {}, Service("10.201.50.1", 80), nullptr);
    ASSERT_TRUE(c.ok()) << c.err()->Error();
    auto a = (*l)->Accept();
    ASSERT_TRUE(a.ok());
    auto od = OriginalDst(*SyscallConnOf(**a));
    ASSERT_TRUE(od.ok()) << od.err()->Error();
    EXPECT_EQ(net::IPAddress(od->ip).String(), "10.201.50.1");
    EXPECT_EQ(od->port, 80);
    // The accepted socket itself is local: the redirect is only in the tracking entry.
    EXPECT_EQ(net::IPAddress((*a)->LocalAddr().IP()).String(), "127.0.0.1");
    (void)(*c)->Close();
    (void)(*a)->Close();
    (void)(*l)->Close();
  });
}

}  // namespace
}  // namespace korrin::transport::internet
