/*
 * Runs the resolver against fake DNS servers and checks which servers it dials, which names it
 * asks for and which replies it accepts. A FakeServer handler gets the parsed query and a flag for
 * TCP, and returns the raw messages to send back, so one handler can play a silent, failing,
 * truncating or lying server. Tests that care about the order of connections put a DialLog between
 * the resolver and plain sockets and compare its list afterwards. Config holds the resolver to a
 * single attempt unless a test raises it, which keeps the expected dial and query counts exact.
 */
#include "platform/dns/resolver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/dns/edns.h"
#include "platform/tests/dns/dns_test_util.h"
#include "platform/tests/dns/fake_server.h"

namespace tivane::platform::dns {
namespace {

using testing::FakeServer;
using testing::N;
using testing::Reply;
using testing::Rr;

using Replies = std::vector<std::vector<uint8_t>>;

// Records every dial and passes it on to plain sockets.
class DialLog {
 public:
  // The returned function captures this, so the log has to outlive the resolver that holds the
  // function. The tests declare the log first, so it is destroyed last.
  DialFunc Func() {
    return [this](std::string_view network, std::string_view address) {
      {
        // The lock covers only the append. The dial itself may take up to the one second given to
        // plain_, and it runs after the inner block has let the mutex go.
        std::lock_guard lock(mu_);
        dials_.push_back(std::string(network) + " " + std::string(address));
      }
      return plain_(network, address);
    };
  }
  // Returns a copy made under the lock, so the caller compares a fixed list even if another dial
  // is being recorded.
  std::vector<std::string> dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

 private:
  DialFunc plain_ = PlainDialer(std::chrono::seconds(1));
  std::mutex mu_;
  std::vector<std::string> dials_;
};

ResolverConfig Config(std::vector<std::string> servers,
                      std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  ResolverConfig c;
  c.servers = std::move(servers);
  c.timeout = timeout;
  // One attempt means one pass over the server list. The tests that compare whole dial lists or
  // query counts rely on this.
  c.attempts = 1;
  return c;
}

// Builds an address record for 192.0.2.x with a TTL of 60. Handlers vary the last octet so that
// the address that comes back tells which record the resolver picked.
Resource A(const Name& name, uint8_t last) {
  return Resource{{name, Type::kA, Class::kIN, 60}, AData{{192, 0, 2, last}}};
}

// Keeps the order of the input, so comparing the texts also checks the order in which the resolver
// returned the addresses.
std::vector<std::string> Texts(const std::vector<IPAddress>& ips) {
  std::vector<std::string> out;
  for (const IPAddress& ip : ips) out.push_back(ip.ToString());
  return out;
}

TEST(DnsResolver, IgnoresDatagramsThatAreNotTheAnswer) {
  FakeServer server([](const Message& q, bool) {
    Message other = q;
    // Flipping the lowest bit turns the query's id 0x4242 into 0x4243, so this reply differs from
    // the right one in its id while its question still matches.
    other.header.id ^= 1;
    // The opposite case: the id stays right and only the question names another host.
    Message renamed = q;
    renamed.questions[0].name = N("other.test.");
    return Replies{Reply(other, RCode::kSuccess, {A(q.questions[0].name, 66)}),
                   Reply(renamed, RCode::kSuccess, {A(q.questions[0].name, 66)}),
                   {0xde, 0xad},
                   *Message{}.Pack(),  // a query-shaped echo, QR clear
                   Reply(q, RCode::kSuccess, {A(q.questions[0].name, 7)})};
  });
  ASSERT_TRUE(server.ok());
  // The third argument supplies the query id. A fixed one lets the test check that the accepted
  // message carries exactly 0x4242.
  Resolver r(Config({server.address()}), {}, [] { return uint16_t{0x4242}; });
  Result<Answer> a = r.Query("Host.Example.test.", Type::kA);
  ASSERT_TRUE(a.ok()) << a.err().message();
  EXPECT_EQ(a->message.header.id, 0x4242);
  ASSERT_EQ(a->records.size(), 1u);
  EXPECT_EQ(std::get<AData>(a->records[0].data).address[3], 7);
  // The name comes back in the letter case the caller used, not lowered.
  EXPECT_EQ(a->name.ToString(), "Host.Example.test.");
}

TEST(DnsResolver, AcceptsTheQuestionInAnotherLetterCase) {
  FakeServer server([](const Message& q, bool) {
    Message upper = q;
    // Both the question and the owner of the address record come back in upper case. DNS names
    // compare without regard to case, so neither difference may cost the answer.
    upper.questions[0].name = N("HOST.EXAMPLE.TEST.");
    return Replies{Reply(upper, RCode::kSuccess, {A(N("HOST.EXAMPLE.TEST."), 9)})};
  });
  Resolver r(Config({server.address()}));
  Result<std::vector<IPAddress>> ips = r.LookupIP("host.example.test.", true, false);
  ASSERT_TRUE(ips.ok()) << ips.err().message();
  EXPECT_EQ(Texts(*ips), std::vector<std::string>{"192.0.2.9"});
}

TEST(DnsResolver, TriesServersInOrderUntilOneAnswers) {
  // An empty list sends nothing back, so the resolver can leave this server only by running into
  // its timeout.
  FakeServer silent([](const Message&, bool) { return Replies{}; });
  FakeServer failing(
      [](const Message& q, bool) { return Replies{Reply(q, RCode::kServerFailure)}; });
  FakeServer good([](const Message& q, bool) {
    return Replies{Reply(q, RCode::kSuccess, {A(q.questions[0].name, 3)})};
  });
  DialLog log;
  // The 300 ms timeout keeps the wait for the silent server short. Reaching the good server takes
  // one timeout and one server failure.
  Resolver r(
      Config({silent.address(), failing.address(), good.address()}, std::chrono::milliseconds(300)),
      log.Func());
  Result<std::vector<IPAddress>> ips = r.LookupIP("a.test.", true, false);
  ASSERT_TRUE(ips.ok()) << ips.err().message();
  EXPECT_EQ(Texts(*ips), std::vector<std::string>{"192.0.2.3"});
  // Each server appears once and in configured order. With one attempt a retry of the silent
  // server would show up here as an extra entry.
  EXPECT_EQ(log.dials(),
            (std::vector<std::string>{"udp4 " + silent.address(), "udp4 " + failing.address(),
                                      "udp4 " + good.address()}));
}

TEST(DnsResolver, RoundsOverTheServersAndReportsTheLastFailure) {
  FakeServer silent([](const Message&, bool) { return Replies{}; });
  FakeServer failing([](const Message& q, bool) { return Replies{Reply(q, RCode::kRefused)}; });
  ResolverConfig c = Config({silent.address(), failing.address()}, std::chrono::milliseconds(100));
  // Three rounds over two servers make six queries, three to each, which is what the two counters
  // below must show.
  c.attempts = 3;
  Resolver r(c);
  Result<Answer> a = r.Query("a.test.", Type::kA);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.err().code(), Errc::kResponseCode);
  // The refusing server stands second, so its refusal is the last thing to happen in the last
  // round and replaces the timeout of the silent one.
  EXPECT_EQ(a.err().rcode(), RCode::kRefused);
  EXPECT_EQ(silent.udp_queries(), 3);
  EXPECT_EQ(failing.udp_queries(), 3);

  // With the silent server alone there is no later failure to report, so the timeout itself comes
  // out.
  Resolver only_silent(Config({silent.address()}, std::chrono::milliseconds(100)));
  a = only_silent.Query("a.test.", Type::kA);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.err().code(), Errc::kTimeout);
}

TEST(DnsResolver, TruncatedAnswersAreAskedAgainOverTcp) {
  // Whole but truncated, and cut inside a record with counts that promise more.
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    FakeServer server([cut](const Message& q, bool tcp) {
      // The same handler serves both transports: a complete answer over TCP, a truncated one over
      // UDP.
      if (tcp)
        return Replies{
            Reply(q, RCode::kSuccess, {A(q.questions[0].name, 1), A(q.questions[0].name, 2)})};
      Message t = q;
      t.header.truncated = true;
      std::vector<uint8_t> bytes =
          Reply(t, RCode::kSuccess, {A(q.questions[0].name, 1), A(q.questions[0].name, 2)});
      // An A record ends in a 2-byte data length and a 4-byte address. Dropping 6 bytes therefore
      // leaves the second record without both, while the header still counts two answers. The
      // resolver must act on the truncation flag instead of giving up on a message it cannot read
      // whole.
      if (cut) bytes.erase(bytes.end() - 6, bytes.end());
      return Replies{bytes};
    });
    DialLog log;
    Resolver r(Config({server.address()}), log.Func());
    Result<std::vector<IPAddress>> ips = r.LookupIP("a.test.", true, false);
    ASSERT_TRUE(ips.ok()) << ips.err().message();
    EXPECT_EQ(Texts(*ips), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    // The uncut truncated reply already holds the same two addresses, so in that pass only the
    // dial list proves that the question was asked again over TCP.
    EXPECT_EQ(log.dials(),
              (std::vector<std::string>{"udp4 " + server.address(), "tcp4 " + server.address()}));
  }
}

TEST(DnsResolver, Ipv6ServersAreDialledAsUdp6AndTcpOnlyAsTcp) {
  FakeServer server(
      [](const Message& q, bool) {
        return Replies{Reply(q, RCode::kSuccess, {A(q.questions[0].name, 5)})};
      },
      "::1");
  // On a host without an IPv6 loopback address the server cannot start, which says nothing about
  // the resolver, so the test is skipped.
  if (!server.ok()) GTEST_SKIP() << "no ::1 here";
  for (bool tcp : {false, true}) {
    DialLog log;
    ResolverConfig c = Config({server.address()});
    c.use_tcp = tcp;
    Resolver r(c, log.Func());
    ASSERT_TRUE(r.LookupIP("a.test.", true, false).ok());
    // The 6 in the network name follows from the server's address, even though the question asks
    // for an IPv4 record.
    EXPECT_EQ(log.dials(), std::vector<std::string>{(tcp ? "tcp6 " : "udp6 ") + server.address()});
  }
  // The server lives through both passes. One query on each transport means that the use_tcp pass
  // did not try UDP first.
  EXPECT_EQ(server.udp_queries(), 1);
  EXPECT_EQ(server.tcp_queries(), 1);
}

TEST(DnsResolver, CandidatesFollowSearchAndNdots) {
  struct Case {
    const char* host;
    int ndots;
    std::vector<std::string> want;
  };
  // A name with at least ndots dots is tried as it stands first, otherwise after the search list:
  // "host.sub" has one dot, so it leads with ndots 1 and comes last with ndots 2. A trailing dot
  // makes the name absolute, so the search list is left out even with ndots 5. An empty host gives
  // no candidates.
  const std::vector<Case> cases = {
      {"host", 1, {"host.a.test.", "host.b.test.", "host."}},
      {"host.sub", 1, {"host.sub.", "host.sub.a.test.", "host.sub.b.test."}},
      {"host.sub", 2, {"host.sub.a.test.", "host.sub.b.test.", "host.sub."}},
      {"host.sub.", 5, {"host.sub."}},
      {"", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The test starts no server, because only the list of names is compared.
    ResolverConfig config = Config({"127.0.0.1:53"});
    config.search = {"a.test.", "b.test."};
    config.ndots = c.ndots;
    EXPECT_EQ(Resolver(config).Candidates(c.host), c.want);
  }
}

TEST(DnsResolver, SearchGoesOnAfterNameErrorsAndEmptyAnswers) {
  FakeServer server([](const Message& q, bool) {
    // Three outcomes by name: host.b.test. has an address, host.a.test. exists without one, and
    // other names do not exist.
    std::string name = q.questions[0].name.ToString();
    if (name == "host.b.test.")
      return Replies{Reply(q, RCode::kSuccess, {A(q.questions[0].name, 8)})};
    if (name == "host.a.test.") return Replies{Reply(q, RCode::kSuccess)};  // exists, no A
    return Replies{Reply(q, RCode::kNameError)};
  });
  ResolverConfig c = Config({server.address()});
  c.search = {"a.test.", "b.test."};
  // host.a.test. gives an empty answer and the search moves on to host.b.test., which ends it
  // after two queries. The bare name is not asked.
  Result<Answer> a = Resolver(c).Query("host", Type::kA);
  ASSERT_TRUE(a.ok()) << a.err().message();
  EXPECT_EQ(a->name.ToString(), "host.b.test.");

  c.search = {"a.test."};
  a = Resolver(c).Query("host", Type::kA);
  ASSERT_FALSE(a.ok());
  // The empty answer for host.a.test. is followed by a name error for the bare "host.", yet the
  // result is kNoAnswer: once one candidate is known to exist, a later name error must not hide
  // it.
  EXPECT_EQ(a.err().code(), Errc::kNoAnswer);

  c.search = {"c.test."};
  a = Resolver(c).Query("host", Type::kA);
  ASSERT_FALSE(a.ok());
  // Here both candidates, host.c.test. excepted from the records above, end in a name error, so
  // the host counts as missing.
  EXPECT_EQ(a.err().code(), Errc::kNoSuchHost);
  EXPECT_EQ(a.err().rcode(), RCode::kNameError);
  // Two queries for each of the three lookups. A higher count would mean that a search went on
  // after its answer or that a name was asked twice.
  EXPECT_EQ(server.udp_queries(), 2 + 2 + 2);
}

TEST(DnsResolver, FollowsCnameChainsInsideTheAnswer) {
  FakeServer server([](const Message& q, bool) {
    Name qn = q.questions[0].name;
    if (qn == N("loop.test.")) {
      return Replies{Reply(q, RCode::kSuccess, {Rr("loop.test.", 1, CNAMEData{N("loop.test.")})})};
    }
    return Replies{
        Reply(q, RCode::kSuccess,
              {Rr("www.test.", 30, CNAMEData{N("cdn.test.")}), A(N("unrelated.test."), 99),
               Rr("cdn.test.", 30, CNAMEData{N("edge.test.")}), A(N("EDGE.test."), 4)})};
  });
  Resolver r(Config({server.address()}));
  Result<std::vector<IPAddress>> ips = r.LookupIP("www.test.", true, false);
  ASSERT_TRUE(ips.ok()) << ips.err().message();
  EXPECT_EQ(Texts(*ips), std::vector<std::string>{"192.0.2.4"});
  // A CNAME that points to itself must not keep the resolver busy for ever. The chain never
  // reaches an address, so the result is kNoAnswer.
  Result<Answer> loop = r.Query("loop.test.", Type::kA);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.err().code(), Errc::kNoAnswer);
}

TEST(DnsResolver, Edns0AddsAnOptRecord) {
  std::atomic<int> with_opt{0};
  FakeServer server([&](const Message& q, bool) {
    // Stores the UDP size from the query's OPT record. Without such a record the value stays 0,
    // which the first lookup expects.
    if (const Resource* opt = q.FindOPT()) with_opt = ParseOPT(*opt)->udp_size;
    return Replies{Reply(q, RCode::kSuccess, {A(q.questions[0].name, 1)})};
  });
  ResolverConfig c = Config({server.address()});
  ASSERT_TRUE(Resolver(c).LookupIP("a.test.", true, false).ok());
  EXPECT_EQ(with_opt, 0);
  c.edns0 = true;
  ASSERT_TRUE(Resolver(c).LookupIP("a.test.", true, false).ok());
  EXPECT_EQ(with_opt, 1232);
}

TEST(DnsResolver, LiteralsAndFamilies) {
  // No fake server runs here. Address literals are answered from their own text, so the lookups
  // succeed all the same.
  Resolver r(Config({"127.0.0.1:1"}));
  EXPECT_EQ(Texts(*r.LookupIP("192.0.2.1", true, true)), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(Texts(*r.LookupIP("2001:db8::1", false, true)),
            std::vector<std::string>{"2001:db8::1"});
  // The flags ask for IPv4 only. A literal of the other family is reported as a missing answer
  // rather than returned against the caller's wish.
  Result<std::vector<IPAddress>> wrong = r.LookupIP("2001:db8::1", true, false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.err().code(), Errc::kNoAnswer);
}

TEST(DnsResolver, DialFailuresSurface) {
  Resolver r(Config({"127.0.0.1:53"}),
             [](std::string_view network, std::string_view) -> Result<Socket> {
               // The dialer fails before there is a socket. Its code and its own text must both
               // reach the caller, with the network name showing what was asked for.
               return Error(Errc::kDial, "controller refused " + std::string(network));
             });
  Result<Answer> a = r.Query("a.test.", Type::kA);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.err().code(), Errc::kDial);
  EXPECT_EQ(a.err().message(), "dial failed: controller refused udp4");
}

TEST(DnsResolver, SrvByPriorityThenWeightAndTxtJoined) {
  FakeServer server([](const Message& q, bool) {
    // A reference into the query, which stays alive while the handler runs. The srv lambda below
    // uses it too.
    const Name& n = q.questions[0].name;
    if (q.questions[0].type == Type::kTXT) {
      return Replies{Reply(q, RCode::kSuccess,
                           {Resource{{n, Type::kTXT, Class::kIN, 1}, TXTData{{"host", ":443"}}},
                            Resource{{n, Type::kTXT, Class::kIN, 1}, TXTData{{"second"}}}})};
    }
    auto srv = [&](uint16_t prio, uint16_t weight, uint16_t port) {
      return Resource{{n, Type::kSRV, Class::kIN, 1}, SRVData{prio, weight, port, N("t.test.")}};
    };
    // The ports number the records in sending order. Priority 10 goes before 20, and within
    // priority 10 weight 9 goes before weight 1, so the ports 1, 2, 3 come back as 3, 2, 1.
    return Replies{Reply(q, RCode::kSuccess, {srv(20, 5, 1), srv(10, 1, 2), srv(10, 9, 3)})};
  });
  Resolver r(Config({server.address()}));
  Result<std::vector<SRVData>> srv = r.LookupSRV("sip", "udp", "example.test.");
  ASSERT_TRUE(srv.ok()) << srv.err().message();
  std::vector<uint16_t> ports;
  for (const SRVData& s : *srv) ports.push_back(s.port);
  EXPECT_EQ(ports, (std::vector<uint16_t>{3, 2, 1}));
  Result<std::vector<std::string>> txt = r.LookupTXT("example.test.");
  ASSERT_TRUE(txt.ok());
  // The strings of one TXT record are joined without a separator, "host" and ":443" to "host:443",
  // while separate records stay separate entries.
  EXPECT_EQ(*txt, (std::vector<std::string>{"host:443", "second"}));
}

}  // namespace
}  // namespace tivane::platform::dns
