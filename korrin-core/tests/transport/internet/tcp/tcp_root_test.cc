// The TCP transport against real peers in a pair of network namespaces
// (netns_fixture.h); traffic stays inside them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "transport/internet/dial_doubles.h"
#include "transport/internet/dial_system.h"
#include "transport/internet/dialer.h"
#include "transport/internet/netns_fixture.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/tcp/transport_util.h"

namespace korrin::transport::internet::tcp {
namespace {

using namespace std::chrono_literals;
using internet::testing::TwoLinkNet;

constexpr std::uint16_t kPort = 7101;

// socat in the peer answers each connection with the address it reached.
void StartPeer(TwoLinkNet& net) {
  ASSERT_TRUE(net.SpawnInPeer({"socat", "TCP-LISTEN:" + std::to_string(kPort) + ",reuseaddr,fork",
                               "SYSTEM:echo $SOCAT_SOCKADDR"}));
}

std::shared_ptr<const MemoryStreamConfig> Settings(const StreamConfig& record) {
  auto s = ToMemoryStreamConfig(std::make_shared<StreamConfig>(record));
  EXPECT_TRUE(s.ok()) << s.err()->Error();
  return *s;
}

TEST(TCPTransportRoot, DialReachesThePeerNamespace) {
  NEED_NET(net);
  StartPeer(*net);
  net->InClient([&] {
    net::Destination d{net::ParseAddress(TwoLinkNet::kService1), net::Port(kPort), net::TCP};
    auto c = internet::testing::DialTransportWhenUp(d, Settings(StreamConfig()));
    ASSERT_TRUE(c.ok()) << c.err()->Error();
    EXPECT_EQ(internet::testing::ReadLine(**c), TwoLinkNet::kService1);
    (void)(*c)->Close();
  });
}

// A name resolved by the domain strategy to two addresses, one of which
// nftables drops: the race connects through the other, long before the
// dropped connect would time out.
TEST(TCPTransportRoot, ResolvedNameRacesPastADroppedAddress) {
  NEED_NET(net);
  StartPeer(*net);
  ASSERT_TRUE(net->InClientSh("nft add table ip dialrace"));
  ASSERT_TRUE(
      net->InClientSh("nft 'add chain ip dialrace out { type filter hook output priority 0; }'"));
  ASSERT_TRUE(net->InClientSh(std::string("nft add rule ip dialrace out ip daddr ") +
                              TwoLinkNet::kService1 + " drop"));
  auto dns = std::make_shared<internet::testing::ScriptedDNS>(
      std::map<std::string, features::dns::LookupResult>{
          {"4", internet::testing::IPs({TwoLinkNet::kService1, TwoLinkNet::kService2})}});
  InitSystemDialer(dns, nullptr);

  StreamConfig record;
  SocketConfig* sock = record.mutable_socket_settings();
  sock->set_domain_strategy(USE_IP4);
  sock->mutable_happy_eyeballs()->set_try_delayms(250);
  sock->mutable_happy_eyeballs()->set_max_concurrent_try(2);
  auto settings = Settings(record);
  net->InClient([&] {
    // The peer is up once the undropped address answers.
    net::Destination direct{net::ParseAddress(TwoLinkNet::kService2), net::Port(kPort), net::TCP};
    auto up = internet::testing::DialTransportWhenUp(direct, Settings(StreamConfig()));
    ASSERT_TRUE(up.ok()) << up.err()->Error();
    (void)(*up)->Close();

    net::Destination d{net::DomainAddress("service.test"), net::Port(kPort), net::TCP};
    for (int i = 0; i < 3; ++i) {  // the random order never matters
      auto start = std::chrono::steady_clock::now();
      auto c = internet::Dial(Context(), d, settings);
      auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(c.ok()) << c.err()->Error();
      EXPECT_EQ(internet::testing::ReadLine(**c), TwoLinkNet::kService2);
      EXPECT_LT(took, 8s);
      (void)(*c)->Close();
    }
  });
  EXPECT_EQ(dns->Domains().front(), "service.test");
  InitSystemDialer(nullptr, nullptr);
}

// A connection redirected by nftables to the transport's listener: the
// accepted connection tells where it was sent first.
TEST(TCPTransportRoot, OriginalDestinationOfARedirectedConnection) {
  NEED_NET(net);
  net->InClient([&] {
    std::promise<std::shared_ptr<net::Conn>> got;
    auto l = internet::ListenTCP(Context(), net::ParseAddress("10.201.1.1"), net::Port(7102),
                       Settings(StreamConfig()),
                       [&](std::shared_ptr<net::Conn> c) { got.set_value(std::move(c)); });
    ASSERT_TRUE(l.ok()) << l.err()->Error();
    ASSERT_TRUE(net->InClientSh("nft add table ip dialnat"));
    ASSERT_TRUE(
        net->InClientSh("nft 'add chain ip dialnat out { type nat hook output priority -100; }'"));
    ASSERT_TRUE(net->InClientSh(
        "nft add rule ip dialnat out ip daddr 10.201.50.1 tcp dport 80 dnat to 10.201.1.1:7102"));
    net::Destination redirected{net::ParseAddress("10.201.50.1"), net::Port(80), net::TCP};
    auto c = internet::Dial(Context(), redirected, nullptr);
    ASSERT_TRUE(c.ok()) << c.err()->Error();
    auto accepted = got.get_future();
    ASSERT_TRUE(internet::testing::Ready(accepted));
    auto conn = accepted.get();
    auto d = GetOriginalDestination(*conn);
    ASSERT_TRUE(d.ok()) << d.err()->Error();
    EXPECT_EQ(d->String(), "tcp:10.201.50.1:80");
    (void)conn->Close();
    (void)(*c)->Close();
    (void)(*l)->Close();
  });
}

}  // namespace
}  // namespace korrin::transport::internet::tcp
