// The UDP dispatcher carrying DNS queries to dnsmasq in a network namespace
// of the test's own, through a routing double that sends the flow straight
// out of a system socket. Needs root; skips without it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/dns/message.h"
#include "testutil/dnsmasq_peer.h"
#include "transport/internet/udp/direct_routing.h"
#include "transport/internet/udp/dispatcher.h"

namespace korrin::transport::internet::udp {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;
namespace buf = common::buf;
namespace pdns = tivane::platform::dns;

// The name must parse and the message must pack, since both results are dereferenced directly.
// Answers are filed under the id, so each query in a test needs its own.
buf::BufferPtr Query(std::uint16_t id, const std::string& name, pdns::Type type) {
  auto packed = pdns::MakeQuery(id, *pdns::Name::Parse(name), type).Pack();
  buf::BufferPtr b = buf::New();
  (void)b->Write(*packed);
  return b;
}

// Answers by query id, with the source each came from.
struct Answers {
  void Add(Packet p) {
    auto m = pdns::Message::Unpack(p.Payload->Bytes());
    std::lock_guard lock(mu);
    if (!m) {
      ++unparsed;
    } else {
      // emplace keeps the first answer for an id, so a repeated answer does not raise the size
      // that Wait looks at. Replies that do not unpack are counted apart and never satisfy Wait.
      got.emplace(m->header.id, std::make_pair(*m, p.Source));
    }
    cv.notify_all();
  }
  bool Wait(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint16_t, std::pair<pdns::Message, net::Destination>> got;
  int unparsed = 0;
};

TEST(UDPDispatcherRoot, CarriesQueriesToDnsmasqAndAnswersComeBack) {
  std::string why;
  auto dns = testutil::DnsmasqNet::Make(&why);
  if (!dns) GTEST_SKIP() << why;
  auto& netns = dns->net();
  // A socket belongs to the network namespace it is created in, so the dial itself has to run
  // inside the client's namespace. The lambda holds netns by reference, and dns, declared earlier,
  // outlives the routing.
  auto routing = std::make_shared<testing::DirectUDPRouting>([&](const net::Destination& d) {
    return netns.InClient([&] { return EffectiveSystemDialer().Dial(Context(), {}, d, nullptr); });
  });
  Answers answers;
  auto [server, err] = net::ParseDestination(std::string("udp:") + testutil::DnsmasqNet::kServer + ":53");
  ASSERT_EQ(err, nullptr);
  {
    // The inner scope destroys the dispatcher before the checks below read the answers without
    // their lock.
    Dispatcher d(routing, [&](const Context&, Packet p) { answers.Add(std::move(p)); });
    d.Dispatch(Context(), server, Query(1, "host.example.test.", pdns::Type::kA));
    ASSERT_TRUE(answers.Wait(1));
    // Later queries ride the same flow, many at once.
    constexpr int kMore = 32;
    for (int i = 0; i < kMore; ++i) {
      // The ids run from 100 to 131, clear of 1 and 2, which the single queries use.
      d.Dispatch(Context(), server,
                 Query(static_cast<std::uint16_t>(100 + i), "host.example.test.", pdns::Type::kAAAA));
    }
    d.Dispatch(Context(), server, Query(2, "nx.test.", pdns::Type::kA));
    // One first answer, 32 from the burst and one for the unknown name make 34 different ids. A
    // name error is a parsed message too, so it counts.
    ASSERT_TRUE(answers.Wait(2 + kMore)) << answers.got.size() << " answers";
  }
  EXPECT_EQ(answers.unparsed, 0);

  const auto& [a, a_from] = answers.got.at(1);
  EXPECT_EQ(a_from, server);
  ASSERT_EQ(a.answers.size(), 1u);
  auto v4 = std::get<pdns::AData>(a.answers[0].data).address;
  EXPECT_EQ((std::vector<int>{v4[0], v4[1], v4[2], v4[3]}), (std::vector<int>{192, 0, 2, 8}));

  // The first query of the burst stands for the other 31, and only the last byte of its address is
  // compared.
  const auto& [aaaa, aaaa_from] = answers.got.at(100);
  EXPECT_EQ(aaaa_from, server);
  ASSERT_EQ(aaaa.answers.size(), 1u);
  EXPECT_EQ(std::get<pdns::AAAAData>(aaaa.answers[0].data).address[15], 8);

  EXPECT_EQ(answers.got.at(2).first.header.rcode, pdns::RCode::kNameError);
}

}  // namespace
}  // namespace korrin::transport::internet::udp
