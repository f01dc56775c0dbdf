// The whole DNS path of a core: dig and a raw TCP client -> a test inbound
// -> the routing rule "port 53 -> dns-out" -> the DNS outbound -> the DNS
// client feature -> its UDP name server, routed out "direct" -> dnsmasq on
// loopback (an ephemeral port), whose query log shows what reached it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/dns/message.h"
#include "testutil/dig.h"
#include "testutil/dns_core.h"
#include "testutil/dnsmasq_loopback.h"
#include "testutil/flow_inbound.h"

namespace korrin::app::dns {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;
namespace pdns = tivane::platform::dns;

using testutil::Dig;
using testutil::Dug;

TEST(DNSCorePath, DigThroughTheCoreToDnsmasq) {
  std::string why;
  auto upstream = testutil::DnsmasqLoopback::Start(&why);
  if (!upstream) GTEST_SKIP() << why;
  auto core = testutil::DNSCore(testutil::EngineDNS({testutil::LoopbackUDPServer(upstream->port())}));
  ASSERT_TRUE(core);
  auto d = core->GetFeature<features::routing::Dispatcher>();
  net::Destination dns53{net::LoopbackIPv4(), net::Port(53), net::TCP};
  testutil::FlowInbound in(*d, dns53, {net::LoopbackIPv4(), net::Port(53), net::UDP}, "test-in");
  ASSERT_TRUE(in.Start());

  struct Case {
    const char* name;
    const char* type;
    bool tcp;
    std::string status;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"host.example.test", "A", false, "NOERROR", {"A 192.0.2.8"}},
      {"Other.Example.Test.", "A", true, "NOERROR", {"A 192.0.2.7"}},
      {"ads.blocked.test", "A", false, "NXDOMAIN", {}},
      {"Blocked.Test.", "A", true, "NXDOMAIN", {}},
      // IPv4 only: AAAA is an empty NOERROR, never asked upstream.
      {"host.example.test", "AAAA", false, "NOERROR", {}},
      {"host.example.test", "MX", false, "REFUSED", {}},
      {"host.example.test", "MX", true, "REFUSED", {}},
      // dnsmasq's NXDOMAIN travels back as the lookup's response code.
      {"nx.test", "A", false, "NXDOMAIN", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.type + (c.tcp ? " tcp" : " udp"));
    Dug got = Dig(c.tcp ? in.TcpPort() : in.UdpPort(), c.name, c.type, c.tcp);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.answers, c.answers);
  }
  // Only what the DNS client resolves reached the upstream, and each name
  // once: the second lookup of host.example.test came from the cache.
  EXPECT_EQ(upstream->Queries(), (std::vector<std::string>{"query[A] host.example.test",
                                                           "query[A] Other.Example.Test",
                                                           "query[A] nx.test"}));
  in.Stop();
  EXPECT_EQ(core->Close(), nullptr);
}

// Writes both queries in one segment and reads the two length-prefixed answers.
std::vector<pdns::Message> TwoInOneSegment(std::uint16_t port, const std::vector<pdns::Message>& qs) {
  std::vector<std::uint8_t> seg;
  for (const auto& q : qs) {
    auto b = *q.Pack();
    seg.push_back(static_cast<std::uint8_t>(b.size() >> 8));
    seg.push_back(static_cast<std::uint8_t>(b.size()));
    seg.insert(seg.end(), b.begin(), b.end());
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<pdns::Message> out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, seg.data(), seg.size(), 0) == static_cast<ssize_t>(seg.size())) {
    auto readN = [&](std::uint8_t* p, std::size_t n) {
      while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
      }
      return true;
    };
    for (std::size_t i = 0; i < qs.size(); ++i) {
      std::uint8_t len[2];
      if (!readN(len, 2)) break;
      std::vector<std::uint8_t> m((len[0] << 8) | len[1]);
      if (!readN(m.data(), m.size())) break;
      auto msg = pdns::Message::Unpack(m);
      if (msg) out.push_back(std::move(*msg));
    }
  }
  close(fd);
  return out;
}

TEST(DNSCorePath, TwoQueriesInOneTCPSegmentAndADeadFirstServer) {
  std::string why;
  auto upstream = testutil::DnsmasqLoopback::Start(&why);
  if (!upstream) GTEST_SKIP() << why;
  // The first server never answers (a port nobody serves): after its
  // deadline the lookup goes on to dnsmasq.
  std::uint16_t dead = testutil::DnsmasqLoopback::FreePort();
  auto core = testutil::DNSCore(testutil::EngineDNS({testutil::LoopbackUDPServer(dead, 300), testutil::LoopbackUDPServer(upstream->port())}));
  ASSERT_TRUE(core);
  auto d = core->GetFeature<features::routing::Dispatcher>();
  testutil::FlowInbound in(*d, {net::LoopbackIPv4(), net::Port(53), net::TCP},
                           {net::LoopbackIPv4(), net::Port(53), net::UDP}, "test-in");
  ASSERT_TRUE(in.Start());
  auto answers = TwoInOneSegment(in.TcpPort(), {pdns::MakeQuery(7, *pdns::Name::Parse("host.example.test."), pdns::Type::kA),
                                                pdns::MakeQuery(8, *pdns::Name::Parse("a.blocked.test."), pdns::Type::kA)});
  ASSERT_EQ(answers.size(), 2u);
  std::map<std::uint16_t, pdns::Message> byID;
  for (auto& m : answers) byID[m.header.id] = m;
  ASSERT_TRUE(byID.count(7) && byID.count(8));
  EXPECT_EQ(byID[7].header.rcode, pdns::RCode::kSuccess);
  ASSERT_EQ(byID[7].answers.size(), 1u);
  EXPECT_EQ(byID[8].header.rcode, pdns::RCode::kNameError);
  EXPECT_TRUE(byID[8].answers.empty());
  EXPECT_EQ(upstream->Queries(), std::vector<std::string>{"query[A] host.example.test"});
  in.Stop();
  EXPECT_EQ(core->Close(), nullptr);
}

}  // namespace
}  // namespace korrin::app::dns
