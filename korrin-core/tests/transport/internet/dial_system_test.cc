/*
 * Follows a destination through the system dial: a rewrite from SRV or TXT records, then
 * resolution by the domain strategy, then a proxied flow, a race between addresses or a single
 * dial. LookupForIP and RewriteFromRecords are also tested on their own, where their errors are
 * visible. The DNS client and outbound manager are process-wide and set by Use(), while the dialer
 * and record resolver are handed to each Run(). A test therefore calls Use() before Run(), and a
 * table calls Fresh() for each case so that the recorded calls start from nothing.
 */
#include "transport/internet/dial_system.h"

#include <gtest/gtest.h>

#include <set>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/session/session.h"
#include "transport/internet/dial_doubles.h"
#include "transport/internet/domain_strategy.h"
#include "transport/internet/test_util.h"

namespace korrin::transport::internet {
namespace {

namespace session = common::session;
using testing::IPs;
using testing::ScriptedDNS;

// As a local address this means that none is set, so the query is not limited to one family.
const net::Address kNone;

TEST(LookupForIP, FamiliesAskedAndFallback) {
  const error refused = MakeError("server refused");
  struct Case {
    DomainStrategy strategy;
    const char* local;  // "" for none
    std::map<std::string, features::dns::LookupResult> answers;
    std::vector<std::string> queries;
    std::string want;  // the addresses, or "error: <text>"
  };
  const Case cases[] = {
      {USE_IP, "", {{"46", IPs({"10.0.0.1", "2001:db8::1"})}}, {"46"}, "10.0.0.1 [2001:db8::1]"},
      {USE_IP4, "", {{"4", IPs({"10.0.0.1"})}}, {"4"}, "10.0.0.1"},
      {FORCE_IP6, "", {{"6", IPs({"2001:db8::1"})}}, {"6"}, "[2001:db8::1]"},
      // An empty preferred answer asks the fallback family once.
      {USE_IP46, "", {{"6", IPs({"2001:db8::1"})}}, {"4", "6"}, "[2001:db8::1]"},
      {FORCE_IP64, "", {{"6", {{}, 0, refused}}, {"4", IPs({"10.0.0.1"})}}, {"6", "4"},
       "10.0.0.1"},
      // The fallback's answer replaces the first, also when it is worse.
      {USE_IP46, "", {{"4", {{}, 0, refused}}}, {"4", "6"}, "error: features/dns: empty response"},
      // No fallback family: the first answer stands.
      {USE_IP4, "", {{"4", {{}, 0, refused}}, {"6", IPs({"2001:db8::1"})}}, {"4"},
       "error: server refused"},
      {USE_IP, "", {}, {"46"}, "error: features/dns: empty response"},
      // A local address limits the query to its own family; the fallback
      // family counts, and no second query is made.
      {USE_IP46, "2001:db8::9", {{"4", IPs({"10.0.0.1"})}}, {"6"}, "error: features/dns: empty response"},
      {USE_IP64, "10.0.0.9", {{"4", IPs({"10.0.0.1"})}}, {"4"}, "10.0.0.1"},
      {USE_IP, "10.0.0.9", {{"4", IPs({"10.0.0.1"})}}, {"4"}, "10.0.0.1"},
      {USE_IP4, "2001:db8::9", {}, {""}, "error: features/dns: empty response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DomainStrategy_Name(c.strategy) + " local=" + c.local);
    ScriptedDNS dns(c.answers);
    net::Address local = *c.local ? net::ParseAddress(c.local) : kNone;
    auto r = LookupForIP(&dns, "example.com", c.strategy, local);
    std::string got;
    if (!r.ok()) {
      got = "error: " + r.err()->Error();
    } else {
      // Joins the addresses in the order returned, so the comparison checks their order as well as
      // their values.
      for (const auto& a : *r) got += (got.empty() ? "" : " ") + a.String();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(dns.Queries(), c.queries);
  }
}

// The DNS errors are compared as error values and not by their text, so a caller can still
// recognise a response code or an empty answer. Wrapping them in LookupForIP would break this.
TEST(LookupForIP, ErrorsKeepTheirIdentity) {
  EXPECT_EQ(LookupForIP(nullptr, "example.com", USE_IP, kNone).err()->Error(),
            "transport/internet: DNS client not initialized");
  auto rcode = std::make_shared<features::dns::RCodeError>(3);
  ScriptedDNS failing({{"4", {{}, 0, rcode}}});
  EXPECT_EQ(LookupForIP(&failing, "example.com", USE_IP4, kNone).err(), error(rcode));
  ScriptedDNS empty;
  EXPECT_EQ(LookupForIP(&empty, "example.com", USE_IP4, kNone).err(),
            features::dns::ErrEmptyAnswer());
}

// ParseAddress turns an IP text into an IP address and any other host into a domain, so the same
// helper builds both kinds of destination.
net::Destination Dest(const char* host, std::uint16_t port, net::Network n = net::TCP) {
  return {net::ParseAddress(host), net::Port(port), n};
}

// An empty gateway or original target leaves that field unset. The original target always gets UDP
// port 53, since the tests vary only its address family. The context holds this one outbound,
// which is therefore also the last.
Context WithOutbound(const char* name, const char* gateway, const char* original_target = "") {
  auto ob = std::make_shared<session::Outbound>();
  ob->Name = name;
  if (*gateway) ob->Gateway = net::ParseAddress(gateway);
  if (*original_target) ob->OriginalTarget = Dest(original_target, 53, net::UDP);
  return session::ContextWithOutbounds(Context(), {ob});
}

SocketConfig Strategy(DomainStrategy s) {
  SocketConfig c;
  c.set_domain_strategy(s);
  return c;
}

// DialSystem over doubles: the process-wide DNS client and outbound manager
// are set for the test and cleared after it.
class DialSystemTest : public ::testing::Test {
 protected:
  // Keeps its own reference to the DNS double so that a test can read the queries afterwards. Each
  // call replaces both globals: leaving out the manager removes one set earlier.
  void Use(std::map<std::string, features::dns::LookupResult> answers,
           std::shared_ptr<features::outbound::Manager> manager = nullptr) {
    dns_ = std::make_shared<ScriptedDNS>(std::move(answers));
    InitSystemDialer(dns_, std::move(manager));
  }
  // The process-wide state would otherwise keep these doubles and offer them to later tests.
  void TearDown() override { InitSystemDialer(nullptr, nullptr); }

  Result<std::shared_ptr<net::Conn>> Run(const Context& ctx, const net::Destination& d,
                                         const SocketConfig* s) {
    // The system clock is passed in, so any delay between racing attempts passes in real time.
    return DialSystem(ctx, d, s, {*dialer_, *records_, clock::System()});
  }
  // New doubles for the next case of a table.
  void Fresh(std::vector<std::string> refuse = {}) {
    // The calls recorded so far go away with the old dialer. The DNS double is not touched, so a
    // table that needs new answers calls Use() as well.
    dialer_ = std::make_unique<testing::RecordingDialer>(std::move(refuse));
    records_ = std::make_unique<testing::ScriptedRecords>();
  }
  std::vector<testing::RecordingDialer::Call> Calls() { return dialer_->Calls(); }
  // Returns "(none)" instead of reading past the end, which lets a table expect that no dial was
  // made.
  std::string Dialed(std::size_t i = 0) {
    auto calls = Calls();
    return i < calls.size() ? calls[i].dest.String() : "(none)";
  }

  std::shared_ptr<ScriptedDNS> dns_;
  std::unique_ptr<testing::RecordingDialer> dialer_ = std::make_unique<testing::RecordingDialer>();
  std::unique_ptr<testing::ScriptedRecords> records_ = std::make_unique<testing::ScriptedRecords>();
};

// Without settings there is no strategy, so the name is dialed although an answer for it is
// scripted. The source address still comes from the gateway of the session's outbound, so it does
// not depend on the settings.
TEST_F(DialSystemTest, WithoutSettingsTheDestinationGoesAsItIs) {
  Use({{"46", IPs({"10.0.0.1"})}});
  auto c = Run(WithOutbound("vless", "10.0.0.9"), Dest("example.com", 443), nullptr);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Dialed(), "tcp:example.com:443");
  EXPECT_EQ(Calls()[0].source.String(), "10.0.0.9");
  EXPECT_EQ(Calls()[0].settings, nullptr);
  EXPECT_TRUE(dns_->Queries().empty());
}

TEST_F(DialSystemTest, DomainStrategyOutcomes) {
  const error nxdomain = std::make_shared<features::dns::RCodeError>(3);
  struct Case {
    DomainStrategy strategy;
    std::map<std::string, features::dns::LookupResult> answers;
    std::string dialed;  // "(none)" when the dial fails first
    std::string err;
  };
  // An empty err means that the dial must succeed. Under USE_IP4 the DNS failure is dropped and
  // the name is dialed, so err is empty there although the lookup failed.
  const Case cases[] = {
      {AS_IS, {{"46", IPs({"10.0.0.1"})}}, "tcp:example.com:443", ""},
      {USE_IP, {{"46", IPs({"10.0.0.1"})}}, "tcp:10.0.0.1:443", ""},
      {FORCE_IP6, {{"6", IPs({"2001:db8::1"})}}, "tcp:[2001:db8::1]:443", ""},
      // No IPv4 answer: "force" fails with the DNS error, "use" dials the name.
      {FORCE_IP4, {{"4", {{}, 0, nxdomain}}}, "(none)", "rcode: 3"},
      {USE_IP4, {{"4", {{}, 0, nxdomain}}}, "tcp:example.com:443", ""},
      {FORCE_IP4, {}, "(none)", "features/dns: empty response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DomainStrategy_Name(c.strategy));
    Fresh();
    Use(c.answers);
    SocketConfig s = Strategy(c.strategy);
    auto conn = Run(Context(), Dest("example.com", 443), &s);
    EXPECT_EQ(conn.ok() ? "" : conn.err()->Error(), c.err);
    EXPECT_EQ(Dialed(), c.dialed);
    if (conn.ok()) {
      // The dialer must get the caller's own settings object, not a copy.
      EXPECT_EQ(Calls()[0].settings, &s);
    }
  }
}

// Even FORCE_IP leaves a literal address alone. The scripted answer differs from it, so a needless
// lookup would show both in the queries and in the dialed address.
TEST_F(DialSystemTest, IPDestinationIsNotResolved) {
  Use({{"46", IPs({"10.0.0.1"})}});
  SocketConfig s = Strategy(FORCE_IP);
  ASSERT_TRUE(Run(Context(), Dest("192.0.2.7", 80), &s).ok());
  EXPECT_EQ(Dialed(), "tcp:192.0.2.7:80");
  EXPECT_TRUE(dns_->Queries().empty());
}

TEST_F(DialSystemTest, OneOfSeveralAddressesIsPicked) {
  Use({{"46", IPs({"10.0.0.1", "10.0.0.2", "10.0.0.3"})}});
  SocketConfig s = Strategy(USE_IP);
  std::set<std::string> seen;
  // Each run makes one dial, so the last call belongs to this round. If the three addresses are
  // equally likely, the chance that 200 rounds miss one is about 3 * (2/3)^200, or 2 in 10^35.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(Run(Context(), Dest("example.com", 80), &s).ok());
    seen.insert(Calls().back().dest.Address.String());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
}

// The session's last outbound entry decides the source address and, for
// the direct outbound's UDP, the strategy's family.
TEST_F(DialSystemTest, SessionDecidesSourceAndDynamicStrategy) {
  struct Case {
    const char* name;
    const char* gateway;
    const char* first_target;
    net::Network network;
    std::string queries;
    std::string source;
  };
  const Case cases[] = {
      // USE_IP behaves as USE_IP64 after IPv6 traffic: IPv6 first, then IPv4.
      {"freedom", "", "2001:db8::53", net::UDP, "6 4", ""},
      {"freedom", "", "192.0.2.53", net::UDP, "4 6", ""},
      // Not for TCP, other outbounds, or with a source address.
      {"freedom", "", "2001:db8::53", net::TCP, "46", ""},
      {"vless", "", "2001:db8::53", net::UDP, "46", ""},
      {"freedom", "10.0.0.9", "2001:db8::53", net::UDP, "4", "10.0.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " gw=" + c.gateway + " first=" + c.first_target);
    Fresh();
    Use({});  // every answer empty, so the fallback shows
    // USE_IP falls back to dialing the name when every answer is empty. FORCE_IP would fail here,
    // and there would be no dial whose source could be checked.
    SocketConfig s = Strategy(USE_IP);
    ASSERT_TRUE(Run(WithOutbound(c.name, c.gateway, c.first_target),
                    Dest("example.com", 53, c.network), &s)
                    .ok());
    // The keys are joined with spaces, so "6 4" means two lookups, IPv6 first, while "46" is one
    // lookup for both families.
    std::string q;
    for (const auto& k : dns_->Queries()) q += (q.empty() ? "" : " ") + k;
    EXPECT_EQ(q, c.queries);
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].source.String(), c.source);
  }
}

TEST_F(DialSystemTest, RacingNeedsEveryCondition) {
  struct Case {
    std::string what;
    std::uint64_t delay_ms;
    std::uint32_t max_try;
    int addresses;
    net::Network network;
    bool races;
  };
  // The first row meets all four conditions: a delay, a non-zero concurrency, more than one
  // address and TCP. Each later row takes one of them away.
  const Case cases[] = {
      {"all hold", 1000, 2, 2, net::TCP, true},
      {"no delay", 0, 4, 2, net::TCP, false},
      {"no concurrency", 1000, 0, 2, net::TCP, false},
      {"one address", 1000, 2, 1, net::TCP, false},
      {"udp", 1000, 2, 2, net::UDP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first address is refused: a race goes on to the second at once.
    Fresh({"10.0.0.1"});
    Use({{"46", c.addresses == 1 ? IPs({"10.0.0.2"}) : IPs({"10.0.0.1", "10.0.0.2"})}});
    SocketConfig s = Strategy(USE_IP);
    s.mutable_happy_eyeballs()->set_try_delayms(c.delay_ms);
    s.mutable_happy_eyeballs()->set_max_concurrent_try(c.max_try);
    auto conn = Run(Context(), Dest("example.com", 443, c.network), &s);
    if (c.races) {
      ASSERT_TRUE(conn.ok()) << conn.err()->Error();
      // Two calls show the race: the refused first attempt and the one that followed it.
      EXPECT_EQ(Calls().size(), 2u);
    } else {
      // Without a race one address is picked, and with two on offer it may be the refused one. The
      // outcome is therefore not fixed, and only the number of dials is checked.
      EXPECT_EQ(Calls().size(), 1u);
    }
  }
}

// A proxy that cannot be found is an error, with separate texts for a missing manager and a
// missing handler. In neither case may the dial fall back to a direct connection, which would
// bypass the configured proxy; the empty Calls() at the end checks this.
TEST_F(DialSystemTest, DialerProxyErrors) {
  SocketConfig s;
  s.set_dialer_proxy("chain");
  Use({});
  auto none = Run(Context(), Dest("192.0.2.1", 80), &s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err()->Error(), "transport/internet: there is no outbound manager for dialerProxy");
  Use({}, std::make_shared<testing::TagManager>());
  auto missing = Run(Context(), Dest("192.0.2.1", 80), &s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err()->Error(), "transport/internet: there is no outbound handler for dialerProxy");
  EXPECT_TRUE(Calls().empty());
}

// Makes a single Read and returns just what it delivered, without looping to fill max. The
// datagram test depends on that to see where one message ends. Any read error, end of file
// included, fails the test.
std::string ReadSome(net::Conn& c, std::size_t max) {
  std::string out(max, '\0');
  io::IOResult r = c.Read({reinterpret_cast<std::uint8_t*>(out.data()), max});
  EXPECT_EQ(r.err, nullptr);
  out.resize(r.n);
  return out;
}

TEST_F(DialSystemTest, DialerProxyCarriesTheFlowThroughTheHandler) {
  for (net::Network network : {net::TCP, net::UDP}) {
    SCOPED_TRACE(net::Network_Name(network));
    auto handler = std::make_shared<testing::EchoHandler>("chain");
    auto manager = std::make_shared<testing::TagManager>();
    (void)manager->AddHandler(Context(), handler);
    Use({{"46", IPs({"10.0.0.1", "10.0.0.2"})}}, manager);
    SocketConfig s = Strategy(USE_IP);
    s.set_dialer_proxy("chain");
    // For TCP these settings together with the two addresses would start a race, and the gateway
    // would give a source address. An empty Calls() below thus shows that the proxy takes
    // precedence over both.
    s.mutable_happy_eyeballs()->set_try_delayms(100);
    s.mutable_happy_eyeballs()->set_max_concurrent_try(2);

    auto [ctx, cancel] = common::context::WithCancel(WithOutbound("vless", "10.0.0.9"));
    auto before = session::OutboundsFromContext(ctx);
    auto conn = Run(ctx, Dest("example.com", 443, network), &s);
    ASSERT_TRUE(conn.ok()) << conn.err()->Error();
    // No race and no source address; resolution still ran.
    EXPECT_EQ(dns_->Queries(), std::vector<std::string>{"46"});
    EXPECT_TRUE(Calls().empty());

    // The handler runs apart from this thread and may not have begun when Run() returns, so the
    // test waits for it before it looks at the context.
    Context served = handler->AwaitStart();
    auto outs = session::OutboundsFromContext(served);
    // Entry 0 is the caller's own outbound and entry 1 the one added for the proxied flow.
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[1]->Tag, "chain");
    EXPECT_TRUE(outs[1]->Gateway.IsNone());
    EXPECT_EQ(outs[1]->Target.Network, network);
    // The target is already an IP address, so the handler gets the resolved destination. Either of
    // the two addresses may have been picked, so only the family is checked.
    EXPECT_TRUE(outs[1]->Target.Address.Family().IsIPv4());
    EXPECT_EQ(session::OutboundsFromContext(ctx), before);  // caller's list untouched

    // The dial's context ending does not end the proxied flow.
    cancel();
    // The flow has its own lifetime: a caller may cancel its dial context once it has the
    // connection, and the echo below must still work.
    EXPECT_EQ(served.Err(), nullptr);
    ASSERT_EQ((*conn)->Write(testing::Bytes("ping")).err, nullptr);
    EXPECT_EQ(ReadSome(**conn, 64), "ping");
    // Closing the connection ends the handler's read loop, which is what AwaitEnd() waits for.
    ASSERT_EQ((*conn)->Close(), nullptr);
    EXPECT_TRUE(handler->AwaitEnd());
  }
}

TEST_F(DialSystemTest, DatagramsThroughTheProxyStayApart) {
  auto handler = std::make_shared<testing::EchoHandler>("chain");
  auto manager = std::make_shared<testing::TagManager>();
  (void)manager->AddHandler(Context(), handler);
  Use({}, manager);
  SocketConfig s;
  s.set_dialer_proxy("chain");
  auto conn = Run(Context(), Dest("192.0.2.1", 53, net::UDP), &s);
  ASSERT_TRUE(conn.ok());
  handler->AwaitStart();
  // Both messages are written before either is read. A byte stream could hand back "onetwo" from
  // one 64-byte read, while the UDP flow has to return them one at a time.
  ASSERT_EQ((*conn)->Write(testing::Bytes("one")).err, nullptr);
  ASSERT_EQ((*conn)->Write(testing::Bytes("two")).err, nullptr);
  EXPECT_EQ(ReadSome(**conn, 64), "one");
  EXPECT_EQ(ReadSome(**conn, 64), "two");
  (void)(*conn)->Close();
  EXPECT_TRUE(handler->AwaitEnd());
}

TEST_F(DialSystemTest, RecordRewrite) {
  struct Case {
    AddressPortStrategy strategy;
    const char* host;
    std::vector<std::string> txt;
    bool fail;
    std::string lookup;  // "" for none
    std::string dialed;
  };
  // Walked in order, "nohost" has no port and the port of "other.example:bad" does not parse, so
  // "txt.example:8443" is used and "late.example:9" is never reached. This also holds when only
  // the address is wanted: the record still needs a valid port to be chosen.
  const std::vector<std::string> txt = {"nohost", "other.example:bad", "txt.example:8443",
                                        "late.example:9"};
  // For SRV the host is split into service "svc", protocol "tcp" and name "example.com", with the
  // underscores dropped. The first record gives srv.example. and 5001: the port-only strategy
  // keeps the host and takes 5001, and the address-only strategy keeps 443 and takes the name,
  // final dot included.
  const Case cases[] = {
      {SrvPortOnly, "_svc._tcp.example.com", {}, false, "srv svc tcp example.com",
       "tcp:_svc._tcp.example.com:5001"},
      {SrvAddressOnly, "_svc._tcp.example.com", {}, false, "srv svc tcp example.com",
       "tcp:srv.example.:443"},
      {SrvPortAndAddress, "_svc._tcp.example.com", {}, false, "srv svc tcp example.com",
       "tcp:srv.example.:5001"},
      // Too few labels, or an empty one: no lookup, no rewrite.
      {SrvPortOnly, "_svc.example", {}, false, "", "tcp:_svc.example:443"},
      {SrvPortOnly, "_svc..example", {}, false, "", "tcp:_svc..example:443"},
      {SrvPortOnly, "_svc._tcp.example.com", {}, true, "srv svc tcp example.com",
       "tcp:_svc._tcp.example.com:443"},
      // TXT: the first record whose port parses.
      {TxtPortOnly, "example.com", txt, false, "txt example.com", "tcp:example.com:8443"},
      {TxtAddressOnly, "example.com", txt, false, "txt example.com", "tcp:txt.example:443"},
      {TxtPortAndAddress, "example.com", txt, false, "txt example.com",
       "tcp:txt.example:8443"},
      {TxtPortAndAddress, "example.com", {"a", "b.example"}, false, "txt example.com",
       "tcp:example.com:443"},
      {TxtPortOnly, "example.com", txt, true, "txt example.com", "tcp:example.com:443"},
      // IP destinations and unknown values are left alone.
      {SrvPortAndAddress, "192.0.2.1", {}, false, "", "tcp:192.0.2.1:443"},
      {static_cast<AddressPortStrategy>(42), "_svc._tcp.example.com", {}, false, "",
       "tcp:_svc._tcp.example.com:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(AddressPortStrategy_Name(c.strategy)) + " " + c.host);
    Fresh();
    // The second record is there to be ignored; a dial to port 5002 would mean that the first one
    // had not been used.
    records_->srv = {{"srv.example.", 5001, 10, 5}, {"second.example.", 5002, 20, 5}};
    records_->txt = c.txt;
    if (c.fail) records_->fail = MakeError("SERVFAIL");
    Use({});
    SocketConfig s;
    s.set_address_port_strategy(c.strategy);
    // Holds for every row, also those where the lookup fails or the name is malformed: a rewrite
    // that fails leaves the destination as it was and the dial goes on.
    ASSERT_TRUE(Run(Context(), Dest(c.host, 443), &s).ok());
    auto lookups = records_->Lookups();
    EXPECT_EQ(lookups.empty() ? "" : lookups[0], c.lookup);
    // At most one lookup may be made, so comparing the first entry above covers them all.
    EXPECT_LE(lookups.size(), 1u);
    EXPECT_EQ(Dialed(), c.dialed);
  }
}

// DialSystem goes on when a rewrite fails, so these errors can be checked only by calling
// RewriteFromRecords directly.
TEST(RecordRewrite, ErrorsSayWhatFailed) {
  testing::ScriptedRecords records;
  net::Destination d = Dest("_svc.example", 443);
  auto bad = RewriteFromRecords(Context(), d, SrvPortOnly, records);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err()->Error(), "transport/internet: invalid address format_svc.example");
  auto unknown = RewriteFromRecords(Context(), d, static_cast<AddressPortStrategy>(7), records);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.err()->Error(), "transport/internet: unknown AddressPortStrategy");
  // The name has the three labels an SRV lookup needs, and the resolver answers with an empty list
  // and no error. That still counts as a failure; its innermost cause is compared, whatever text
  // is wrapped around it.
  auto none = RewriteFromRecords(Context(), Dest("_a._b.c", 443), SrvPortOnly, records);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(common::errors::Cause(none.err())->Error(), "no record");
}

// A rewritten domain then goes through the domain strategy.
TEST_F(DialSystemTest, RewriteThenResolve) {
  records_->srv = {{"srv.example.", 5001, 0, 0}};
  Use({{"46", IPs({"10.0.0.7"})}});
  SocketConfig s = Strategy(USE_IP);
  s.set_address_port_strategy(SrvPortAndAddress);
  ASSERT_TRUE(Run(Context(), Dest("_svc._tcp.example.com", 443), &s).ok());
  // The only name resolved is the one from the SRV record, so the rewrite ran before the
  // resolution. The address then comes from DNS and the port 5001 from the record, not the 443
  // that was asked for.
  EXPECT_EQ(dns_->Domains(), std::vector<std::string>{"srv.example."});
  EXPECT_EQ(Dialed(), "tcp:10.0.0.7:5001");
}

}  // namespace
}  // namespace korrin::transport::internet
