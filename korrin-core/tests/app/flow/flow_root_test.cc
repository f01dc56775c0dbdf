// Flows from real clients through the test inbound, the dispatcher and the
// direct outbound to real servers in a second network namespace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "features/routing/dispatcher.h"
#include "testutil/dnsmasq_peer.h"
#include "testutil/flow_core.h"
#include "testutil/flow_inbound.h"
#include "testutil/nginx_peer.h"
#include "transport/internet/netns_fixture.h"

namespace korrin {
namespace {

namespace net = common::net;
using testutil::FlowInbound;
using testutil::NginxPeer;

// The cast keeps the low 16 bits of port, so callers must pass a value from 0 to 65535.
net::Destination At(const char* ip, int port, net::Network n) {
  return net::Destination{net::ParseAddress(ip), net::Port(static_cast<std::uint16_t>(port)), n};
}

// Waits until the process is back to the thread and descriptor counts of
// before (flows end on their own timers, within a few seconds).
void ExpectBackTo(int threads, int fds) {
  // At most 100 polls, 100 ms apart, so about ten seconds. The loop just waits; the checks after
  // it decide, so a timeout shows up as a failure with the real counts.
  for (int i = 0; i < 100; ++i) {
    if (testutil::ThreadCount() <= threads && testutil::FdCount() <= fds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // At most, not equal: a thread pool that has shrunk since the baseline is fine.
  EXPECT_LE(testutil::ThreadCount(), threads);
  EXPECT_LE(testutil::FdCount(), fds);
}

TEST(FlowRootTest, CurlAndIperfThroughTheDirectOutbound) {
  // The macro supplies both net and why, which are used below. The variable net does not hide the
  // namespace alias, because lookup of a name before :: skips variables.
  NEED_NET(net);
  NginxPeer nginx;
  if (!nginx.Start(*net, &why)) GTEST_SKIP() << why;
  // Without iperf3 the curl part still runs; the skip comes after its checks.
  const bool have_iperf = net->Sh("command -v iperf3 >/dev/null");
  if (have_iperf) {
    ASSERT_TRUE(net->SpawnInPeer({"iperf3", "-s", "-B", NginxPeer::kServer, "-p", "5201"}));
  }
  auto core = testutil::FlowCore();
  ASSERT_TRUE(core);
  auto d = core->GetFeature<features::routing::Dispatcher>();
  ASSERT_TRUE(d);

  // A first round warms the thread pools up; the second must leave nothing.
  int threads = 0, fds = 0;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // The baseline is read before the second inbound exists, so whatever that inbound or its
      // flows leave behind counts as extra.
      threads = testutil::ThreadCount();
      fds = testutil::FdCount();
    }
    FlowInbound in(*d, At(NginxPeer::kServer, NginxPeer::kPort, net::TCP),
                   At(NginxPeer::kServer, 53, net::UDP));
    ASSERT_TRUE(net->InClient([&] { return in.Start(); }));
    const std::string url = "http://127.0.0.1:" + std::to_string(in.TcpPort());
    EXPECT_EQ(net->ClientOutput("curl -s --max-time 10 " + url + "/small"), "hello");
    // The same file is hashed through the proxy and straight from nginx, so the test needs no copy
    // of the expected content. The pipe needs a shell, hence sh -c.
    EXPECT_EQ(net->ClientOutput("sh -c 'curl -s --max-time 10 " + url + "/big | sha256sum'"),
              net->ClientOutput("sh -c 'curl -s --max-time 10 http://" +
                                std::string(NginxPeer::kServer) + ":" +
                                std::to_string(NginxPeer::kPort) + "/big | sha256sum'"));
    in.Stop();
  }
  ExpectBackTo(threads, fds);

  if (!have_iperf) GTEST_SKIP() << "iperf3 is missing";
  FlowInbound in(*d, At(NginxPeer::kServer, 5201, net::TCP), At(NginxPeer::kServer, 53, net::UDP));
  ASSERT_TRUE(net->InClient([&] { return in.Start(); }));
  // By default the iperf3 client sends; -R makes the server send, so the two runs load both
  // directions.
  for (const char* dir : {"", " -R"}) {
    std::string out = net->ClientOutput("iperf3 -J -t 2 -c 127.0.0.1 -p " +
                                        std::to_string(in.TcpPort()) + dir);
    // With exceptions off, bad input gives a discarded value, and the raw output can be printed on
    // failure.
    auto j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    ASSERT_FALSE(j.contains("error")) << j["error"];
    double bps = j["end"]["sum_received"]["bits_per_second"].get<double>();
    EXPECT_GT(bps, 1e6) << "direction" << dir;
  }
}

TEST(FlowRootTest, DigReachesDnsmasqOverTheDirectUdpPath) {
  std::string why;
  auto dns = testutil::DnsmasqNet::Make(&why);
  if (!dns) {
    // Make can come back empty after a failed assertion too; that must stay a failure and not turn
    // into a skip.
    if (HasFailure()) return;
    GTEST_SKIP() << why;
  }
  auto& net = dns->net();
  auto core = testutil::FlowCore();
  ASSERT_TRUE(core);
  auto d = core->GetFeature<features::routing::Dispatcher>();
  FlowInbound in(*d, At(testutil::DnsmasqNet::kServer, 53, net::TCP),
                 At(testutil::DnsmasqNet::kServer, 53, net::UDP));
  ASSERT_TRUE(net.InClient([&] { return in.Start(); }));
  // One try per query: a retry would hide a lost answer and could upset the count of three senders
  // below.
  const std::string dig =
      "dig +short +tries=1 +time=3 @127.0.0.1 -p " + std::to_string(in.UdpPort()) + " ";
  EXPECT_EQ(net.ClientOutput(dig + "host.example.test A"), "192.0.2.8\n");
  EXPECT_EQ(net.ClientOutput(dig + "host.example.test AAAA"), "2001:db8::8\n");
  EXPECT_EQ(net.ClientOutput(dig + "www.example.test A"), "192.0.2.7\n");
  in.Stop();
  auto senders = in.AnswerSenders();
  ASSERT_EQ(senders.size(), 3u);
  for (const auto& s : senders) {
    EXPECT_EQ(s, At(testutil::DnsmasqNet::kServer, 53, net::UDP)) << s.String();
  }
}

TEST(FlowRootTest, ProxyProtocolHeaderNamesTheClient) {
  NEED_NET(net);
  NginxPeer nginx;
  if (!nginx.Start(*net, &why)) GTEST_SKIP() << why;
  // Collects the expected lines of both rounds, since the nginx log is compared once, at the end.
  std::string logged;
  for (int version : {1, 2}) {
    proxy::freedom::Config direct;
    direct.set_proxy_protocol(static_cast<std::uint32_t>(version));
    auto core = testutil::FlowCore(direct);
    ASSERT_TRUE(core);
    auto d = core->GetFeature<features::routing::Dispatcher>();
    FlowInbound in(*d, At(NginxPeer::kServer, NginxPeer::kProxyPort, net::TCP),
                   At(NginxPeer::kServer, 53, net::UDP));
    ASSERT_TRUE(net->InClient([&] { return in.Start(); }));
    // curl names its own source port; nginx must log the same source.
    std::string out = net->ClientOutput("curl -s --max-time 10 -w ' %{local_ip}:%{local_port}' "
                                        "http://127.0.0.1:" + std::to_string(in.TcpPort()) +
                                        "/small");
    ASSERT_EQ(out.rfind("hello ", 0), 0u) << "v" << version << ": " << out;
    logged += out.substr(6) + "\n";
    in.Stop();
  }
  EXPECT_EQ(nginx.ProxyLog(), logged);
}

}  // namespace
}  // namespace korrin
