// The DNS outbound over pipes, with the engine's rules and a scripted DNS
// client: answers are parsed back with the DNS message library. Its relays
// run in a whole core, against name servers nobody here wrote: dig -> a test
// inbound -> the router -> the DNS outbound, which relays to dnsmasq or
// unbound on loopback (an ephemeral port) through its own outbound handler's
// dial, or resolves through the DNS client, whose own queries come back to it
// as routed flows.
#include "proxy/dns/dns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/dns/config.pb.h"
#include "common/buf/multi_buffer.h"
#include "common/session/session.h"
#include "pki.h"
#include "platform/dns/edns.h"
#include "platform/dns/message.h"
#include "platform/sync/sync.h"
#include "testutil/dig.h"
#include "testutil/dns_core.h"
#include "testutil/dnsmasq_loopback.h"
#include "testutil/flow_core.h"
#include "testutil/flow_inbound.h"
#include "testutil/log_capture.h"
#include "testutil/socket_conn.h"
#include "testutil/unbound_doh.h"
#include "transport/pipe/pipe.h"

namespace korrin::proxy::dns {
namespace {

namespace pdns = tivane::platform::dns;
namespace buf = common::buf;
namespace net = common::net;
namespace ptest = tivane::platform::tls::testing;

// Answers from a table whose keys are the lower-case name followed by 4 or 6 for the family. The
// name keeps its final dot, so "two.test.4" is two.test. asked for IPv4.
class ScriptedClient final : public features::dns::Client {
 public:
  features::dns::LookupResult LookupIP(const std::string& domain, const features::dns::IPOption& o) override {
    // Names are matched without regard to case, as name servers do.
    std::string key = domain;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = answers.find(key + (o.IPv4Enable ? "4" : "6"));
    // A name missing from the table fails with an error that carries no response code;
    // timeout.test. relies on this.
    if (it == answers.end()) return {{}, 0, MakeError("every server timed out")};
    return it->second;
  }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  std::map<std::string, features::dns::LookupResult> answers;
};

// For flows that should not get an upstream connection. The relay tests look for its error text to
// see that a dial was tried and that its cause was kept.
class NoDialer final : public transport::internet::Dialer {
 public:
  net::Address DestIpAddress() override { return {}; }
  Result<std::shared_ptr<net::Conn>> Dial(const Context&, const net::Destination&) override {
    return error(MakeError("no dial here"));
  }
  void SetOutboundGateway(const Context&, common::session::Outbound&) override {}
};

// Types 1 (A) and 28 (AAAA) go to the DNS client. The second rule names no type, so it takes
// whatever the first did not and returns code 5, refused; the order of the two rules therefore
// matters.
Config EngineRules() {
  Config c;
  auto* h = c.add_rule();
  h->set_action(Hijack);
  h->add_q_type(1);
  h->add_q_type(28);
  auto* r = c.add_rule();
  r->set_action(Return);
  r->set_r_code(5);
  return c;
}

// Builds the bytes of one query; edit can change the message before it is packed. The parsed name
// is used without a check, so it has to be valid.
std::vector<uint8_t> Q(uint16_t id, const std::string& name, pdns::Type t,
                       std::function<void(pdns::Message&)> edit = {}) {
  pdns::Message m = pdns::MakeQuery(id, *pdns::Name::Parse(name), t);
  if (edit) edit(m);
  return *m.Pack();
}

// Runs one flow: the queries go in (each a datagram, or all in one TCP
// segment), the input ends, and every answer is collected by id.
struct Flow {
  std::map<uint16_t, pdns::Message> answers;
  int unparsed = 0;
  error result;
};

// Process runs on its own thread while this one writes the queries. Closing the input lets the
// flow end, and the join makes f.result readable here. Answers wait in the output pipe until then
// and are read only afterwards. Without a dialer, any dial fails.
Flow RunFlow(Handler& h, net::Network network, const std::vector<std::vector<uint8_t>>& queries,
             transport::internet::Dialer* dialer = nullptr) {
  auto [in_r, in_w] = transport::pipe::New();
  auto [out_r, out_w] = transport::pipe::New();
  auto ob = std::make_shared<common::session::Outbound>();
  // The network given here also decides the framing: one message per datagram, or length-prefixed
  // messages in a stream.
  ob->Target = net::Destination{net::ParseAddress("192.0.2.53"), net::Port(53), network};
  Context ctx = common::session::ContextWithOutbounds(Context(), {ob});
  Flow f;
  std::thread t([&, in_r = in_r, out_w = out_w] {
    NoDialer d;
    f.result = h.Process(ctx, {in_r, out_w}, dialer ? *dialer : d);
  });
  if (network == net::TCP) {
    std::vector<uint8_t> segment;
    for (const auto& q : queries) {
      // Over TCP each message follows its length in two bytes, high byte first: 300 bytes would be
      // 0x01 0x2c. All queries share one write, so the handler has to split them itself.
      segment.push_back(static_cast<uint8_t>(q.size() >> 8));
      segment.push_back(static_cast<uint8_t>(q.size()));
      segment.insert(segment.end(), q.begin(), q.end());
    }
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, segment);
    (void)in_w->WriteMultiBuffer(std::move(mb));
  } else {
    for (const auto& q : queries) {
      buf::MultiBuffer mb;
      buf::MergeBytes(mb, q);
      (void)in_w->WriteMultiBuffer(std::move(mb));
    }
  }
  (void)in_w->Close();
  t.join();
  // The outbound handler ends the link after the flow; here the test does.
  (void)out_w->Close();
  std::string bytes;
  std::vector<std::string> datagrams;
  for (;;) {
    auto r = out_r->ReadMultiBuffer();
    // Both views are collected: a UDP answer is one buffer, while a TCP answer may span several
    // and is cut out of the joined bytes below. The text is copied before the buffers are
    // released.
    for (auto& b : r.mb) {
      bytes += b->String();
      datagrams.push_back(b->String());
    }
    buf::ReleaseMulti(r.mb);
    // The error is looked at last, since a read may bring data together with the end of the
    // stream.
    if (r.err) break;
  }
  auto add = [&](const std::string& s) {
    auto m = pdns::Message::Unpack(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    if (!m) {
      ++f.unparsed;
    } else {
      // emplace keeps the first answer for an id, so the queries of one flow need distinct ids.
      f.answers.emplace(m->header.id, *m);
    }
  };
  if (network == net::TCP) {
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
      // Without the casts a byte such as 0x81 could be negative and spoil the length. If the
      // length runs past the end, substr clips the message and the loop then stops.
      size_t n = (static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]);
      add(bytes.substr(at + 2, n));
      at += 2 + n;
    }
  } else {
    for (const auto& d : datagrams) add(d);
  }
  return f;
}

features::dns::LookupResult Ips(std::vector<std::vector<uint8_t>> ips, uint32_t ttl) {
  features::dns::LookupResult r;
  for (auto& ip : ips) r.ips.push_back(net::IPAddress(ip));
  r.ttl = ttl;
  return r;
}

// Runs each test once over UDP and once over TCP, with a fresh handler that has the engine's rules
// and a scripted client.
class DNSOutbound : public ::testing::TestWithParam<net::Network> {
 protected:
  void SetUp() override {
    client_ = std::make_shared<ScriptedClient>();
    // Three ways to have no address: code 3 for a name that does not exist, an empty answer for a
    // name without that family, and code 2 for a failing server.
    client_->answers["blocked.test.4"] = {{}, 0, std::make_shared<features::dns::RCodeError>(3)};
    client_->answers["v4only.test.6"] = {{}, 0, features::dns::ErrEmptyAnswer()};
    client_->answers["broken.test.4"] = {{}, 0, std::make_shared<features::dns::RCodeError>(2)};
    client_->answers["two.test.4"] = Ips({{192, 0, 2, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 2}}, 77);
    // The reverse case: an IPv4 address for an AAAA question, which has to go out as
    // ::ffff:192.0.2.3.
    client_->answers["mapped.test.6"] = Ips({{192, 0, 2, 3}}, 60);
    ASSERT_EQ(h_.Init(EngineRules(), client_, nullptr), nullptr);
  }
  std::shared_ptr<ScriptedClient> client_;
  Handler h_;
};

TEST_P(DNSOutbound, AnswersEachQueryByTheRules) {
  using T = pdns::Type;
  // All twelve inputs share one flow, so one that gets no answer must not hold up or end the ones
  // after it.
  Flow f = RunFlow(h_, GetParam(),
               {Q(1, "blocked.test.", T::kA), Q(2, "v4only.test.", T::kAAAA), Q(3, "mail.test.", T::kMX),
                Q(4, "broken.test.", T::kA), Q(5, "timeout.test.", T::kA), Q(6, "two.test.", T::kA),
                Q(7, "mapped.test.", T::kAAAA), {0x00, 0x08, 0x01},  // no whole header
                Q(8, ".", T::kNS), Q(9, ".", T::kA),
                Q(10, "Two.TEST.", T::kA,
                  [](pdns::Message& m) {
                    // This query clears recursion desired, asks in class CH and adds an OPT
                    // record. The answer must still show recursion desired, class IN and no
                    // additional records, so the header and question class are not simply echoed.
                    m.header.recursion_desired = false;
                    m.questions[0].klass = pdns::Class::kCH;
                    m.additionals.push_back(pdns::MakeOPT({}));
                  }),
                Q(11, "nothing.test.", T::kA, [](pdns::Message& m) { m.questions.clear(); })});
  EXPECT_EQ(f.result, nullptr);
  EXPECT_EQ(f.unparsed, 0);
  struct Want {
    uint16_t id;
    pdns::RCode rcode;
    std::vector<std::string> records;  // data text of each answer
  };
  auto text = [](const pdns::Resource& r) {
    if (auto* a = std::get_if<pdns::AData>(&r.data)) return net::IPAddress(a->address).String();
    if (auto* a = std::get_if<pdns::AAAAData>(&r.data)) {
      // Shown as the 16 bytes' last four, with the mapped prefix checked.
      bool mapped = a->address[10] == 0xff && a->address[11] == 0xff;
      return std::string(mapped ? "::ffff:" : "") + std::to_string(a->address[12]) + "." +
             std::to_string(a->address[13]) + "." + std::to_string(a->address[14]) + "." +
             std::to_string(a->address[15]);
    }
    // No expected list contains this text, so an answer of any other type fails the comparison.
    return std::string("?");
  };
  // The lookup's code 3 becomes a name error and code 2 a server failure, while an empty answer is
  // a success without records. The MX query and the root NS query fall to the second rule and are
  // refused.
  const std::vector<Want> wants = {
      {1, pdns::RCode::kNameError, {}},
      {2, pdns::RCode::kSuccess, {}},
      {3, pdns::RCode::kRefused, {}},
      {4, pdns::RCode::kServerFailure, {}},
      {6, pdns::RCode::kSuccess, {"192.0.2.1", "192.0.2.2"}},
      {7, pdns::RCode::kSuccess, {"::ffff:192.0.2.3"}},
      {8, pdns::RCode::kRefused, {}},
      {10, pdns::RCode::kSuccess, {"192.0.2.1", "192.0.2.2"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    // Stops here when the answer is missing, because at() below would throw.
    ASSERT_TRUE(f.answers.contains(w.id));
    const pdns::Message& m = f.answers.at(w.id);
    EXPECT_TRUE(m.header.response);
    EXPECT_TRUE(m.header.authoritative);
    EXPECT_TRUE(m.header.recursion_desired);
    EXPECT_TRUE(m.header.recursion_available);
    EXPECT_EQ(m.header.rcode, w.rcode);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].klass, pdns::Class::kIN);
    EXPECT_TRUE(m.authorities.empty());
    EXPECT_TRUE(m.additionals.empty());
    std::vector<std::string> got;
    for (const auto& r : m.answers) got.push_back(text(r));
    EXPECT_EQ(got, w.records);
  }
  EXPECT_EQ(f.answers.at(10).questions[0].name.ToString(), "Two.TEST.") << "the name as asked";
  // The lifetime is the 77 scripted with the lookup result, carried into the record.
  EXPECT_EQ(f.answers.at(6).answers[0].header.ttl, 77u);
  // A lookup that failed without a response code, the root A lookup (which
  // fails the same way), the unreadable query and the one without a question
  // get no answer; every other query still does.
  for (uint16_t silent : {5, 9, 11}) EXPECT_FALSE(f.answers.contains(silent)) << silent;
  EXPECT_EQ(f.answers.size(), wants.size());
}

// The suffix puts the network into the test's name, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(UDPAndTCP, DNSOutbound, ::testing::Values(net::UDP, net::TCP),
                         [](const auto& info) { return info.param == net::TCP ? "TCP" : "UDP"; });

TEST(DNSOutboundTCP, LengthAboveTheLimitEndsTheFlow) {
  auto client = std::make_shared<ScriptedClient>();
  Handler h;
  ASSERT_EQ(h.Init(EngineRules(), client, nullptr), nullptr);
  auto [in_r, in_w] = transport::pipe::New();
  auto [out_r, out_w] = transport::pipe::New();
  auto ob = std::make_shared<common::session::Outbound>();
  ob->Target = net::Destination{net::ParseAddress("192.0.2.53"), net::Port(53), net::TCP};
  buf::MultiBuffer mb;
  // 0x2001 is 8193, and 2 + 8193 = 8195 bytes are all present. The flow must therefore end because
  // of the stated size, not because data is missing.
  std::vector<uint8_t> big(8195, 0);
  big[0] = 0x20;
  big[1] = 0x01;  // 8193
  buf::MergeBytes(mb, big);
  (void)in_w->WriteMultiBuffer(std::move(mb));
  NoDialer d;
  // The input is left open, so Process has to return on its own, without waiting for the client to
  // finish.
  error e = h.Process(common::session::ContextWithOutbounds(Context(), {ob}), {in_r, out_w}, d);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("connection ends"), std::string::npos) << e->Error();
  EXPECT_NE(e->Error().find("message size too large: 8193"), std::string::npos) << e->Error();
}

TEST(DNSOutboundInit, RefusesWhatItCannotServe) {
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"rcode over 4 bits", [](Config& c) { c.mutable_rule(1)->set_r_code(16); },
            "response code above 15: 16"},
           {"unknown action",
            [](Config& c) { c.mutable_rule(1)->set_action(static_cast<RuleAction>(9)); },
            "unknown rule action"}}) {
    // Each case spoils only the second rule of a config that is otherwise accepted, so the error
    // can come from nothing else.
    Config cfg = EngineRules();
    c.edit(cfg);
    Handler h;
    error e = h.Init(cfg, std::make_shared<ScriptedClient>(), nullptr);
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_NE(e->Error().find(c.text), std::string::npos) << e->Error();
  }
}

TEST(DNSOutboundInit, AcceptsTheEnginesEmptyRewriteEndpoint) {
  Config cfg = EngineRules();
  // Asking for the mutable field makes the endpoint present with none of its fields set. Init must
  // take that as valid, not as an incomplete address.
  cfg.mutable_rewrite_server();
  Handler h;
  EXPECT_EQ(h.Init(cfg, std::make_shared<ScriptedClient>(), nullptr), nullptr);
}

TEST(DNSRule, TypesAndDefaults) {
  Handler none;
  ASSERT_EQ(none.Init({}, std::make_shared<ScriptedClient>(), nullptr), nullptr);
  // With no rules at all, types 1 and 28 are still resolved and other types, such as 15, are
  // returned with code 0.
  EXPECT_EQ(none.applyRules(1, "a.test.").first, Hijack);
  EXPECT_EQ(none.applyRules(28, "a.test.").first, Hijack);
  EXPECT_EQ(none.applyRules(15, "a.test."), std::make_pair(Return, uint16_t{0}));
  // A rule that lists types matches only those; an empty list, as in the last check, matches even
  // type 99.
  DNSRule onlyA{Drop, {1}, nullptr, 0};
  EXPECT_TRUE(onlyA.Apply(1, "x."));
  EXPECT_FALSE(onlyA.Apply(28, "x."));
  EXPECT_TRUE((DNSRule{Drop, {}, nullptr, 0}).Apply(99, "x."));
}

// The DNS client of a core whose name servers' own flows come back here.
class OwnLinkClient final : public features::dns::Client, public features::dns::OwnLinkVerifier {
 public:
  features::dns::LookupResult LookupIP(const std::string&,
                                       const features::dns::IPOption&) override {
    ++lookups;
    return {{}, 0, MakeError("looked up again")};
  }
  // Claims every flow as its own, which makes the handler relay the query before its rules apply.
  // Resolving it instead would ask this client again for what it is already asking.
  bool IsOwnLink(const Context&) const override { return true; }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  // Atomic because the handler may run lookups on tasks other than the test's thread.
  std::atomic<int> lookups{0};
};

TEST(DNSOutboundRelay, ADialThatFailsEndsTheFlowWithItsCause) {
  Config direct;
  direct.add_rule()->set_action(Direct);
  Config drop;
  drop.add_rule()->set_action(Drop);
  struct Case {
    const char* what;
    Config config;
    std::shared_ptr<features::dns::Client> client;
    std::vector<uint8_t> query;
    // Whether the flow should reach the dialer, and so fail with the dialer's error.
    bool dials;
  };
  auto own = std::make_shared<OwnLinkClient>();
  const std::vector<Case> cases = {
      {"a Direct rule", direct, std::make_shared<ScriptedClient>(),
       Q(1, "relay.test.", pdns::Type::kTXT), true},
      // Relayed whole and unread, even what does not parse.
      {"the DNS client's own query", EngineRules(), own, {0x00, 0x08, 0x01}, true},
      // Nothing relayed, nothing dialled: the flow ends cleanly.
      {"a Drop rule", drop, std::make_shared<ScriptedClient>(),
       Q(2, "relay.test.", pdns::Type::kTXT), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handler h;
    ASSERT_EQ(h.Init(c.config, c.client, nullptr), nullptr);
    // In place before the flow starts, since the failure is logged while it runs.
    testutil::LogCapture log;
    Flow f = RunFlow(h, net::UDP, {c.query});
    EXPECT_TRUE(f.answers.empty());
    bool logged = false;
    for (const std::string& l : log.Lines()) {
      // Both texts have to be on the same line, so that the log message carries the cause of the
      // failure.
      logged |= l.find("failed to dial outbound connection") != std::string::npos &&
                l.find("no dial here") != std::string::npos;
    }
    if (!c.dials) {
      EXPECT_EQ(f.result, nullptr);
      EXPECT_FALSE(logged);
      continue;
    }
    ASSERT_NE(f.result, nullptr);
    EXPECT_NE(f.result->Error().find("connection ends"), std::string::npos) << f.result->Error();
    EXPECT_NE(f.result->Error().find("no dial here"), std::string::npos) << f.result->Error();
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(own->lookups, 0) << "an own query is never resolved again";
}

// Hands out one end of a stream socket pair as the upstream connection.
class PairDialer final : public transport::internet::Dialer {
 public:
  // Good for a single dial, because each call would wrap the same descriptor. The destination is
  // kept so the test can check what the handler rewrote.
  explicit PairDialer(int fd) : fd_(fd) {}
  net::Address DestIpAddress() override { return {}; }
  Result<std::shared_ptr<net::Conn>> Dial(const Context&, const net::Destination& d) override {
    dialled = d;
    return std::shared_ptr<net::Conn>(
        std::make_shared<testutil::SocketConn>(fd_, net::SocketAddr::Kind::TCP));
  }
  void SetOutboundGateway(const Context&, common::session::Outbound&) override {}
  net::Destination dialled;

 private:
  int fd_;
};

TEST(DNSOutboundRelay, AnUpstreamThatClosesFirstEndsTheFlowAfterItsReply) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Only the handler's end is non-blocking; the other stays blocking, so the server thread can
  // simply wait in read.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  Config cfg;
  cfg.add_rule()->set_action(Direct);
  auto* rs = cfg.mutable_rewrite_server();
  rs->set_port(5353);
  rs->set_network(net::TCP);
  Handler h;
  ASSERT_EQ(h.Init(cfg, std::make_shared<ScriptedClient>(), nullptr), nullptr);
  // The server reads one framed query, answers with bytes no one here
  // would build, and closes.
  const std::vector<uint8_t> query = Q(9, "relay.test.", pdns::Type::kTXT);
  // Eight bytes, hence the length 00 08 sent ahead of them. A DNS header alone takes twelve, so
  // this arrives only if the relay passes replies on without parsing them.
  const std::vector<uint8_t> reply = {0x00, 0x09, 0x81, 0x80, 0xde, 0xad, 0xbe, 0xef};
  std::vector<uint8_t> got(2 + query.size());
  std::thread server([&] {
    size_t n = 0;
    // A stream may deliver the query in pieces, so the server reads until the whole frame is in.
    // An error or early end leaves the loop, and the thread can still be joined.
    while (n < got.size()) {
      ssize_t r = read(fds[1], got.data() + n, got.size() - n);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
    (void)!write(fds[1], "\x00\x08", 2);
    (void)!write(fds[1], reply.data(), reply.size());
    close(fds[1]);
  });
  auto [in_r, in_w] = transport::pipe::New();
  auto [out_r, out_w] = transport::pipe::New();
  buf::MultiBuffer mb;
  // The high length byte is fixed at 0, which is right for a query under 256 bytes; this one has
  // 28.
  std::vector<uint8_t> framed = {0, static_cast<uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  buf::MergeBytes(mb, framed);
  (void)in_w->WriteMultiBuffer(std::move(mb));  // the client's input stays open
  auto ob = std::make_shared<common::session::Outbound>();
  ob->Target = net::Destination{net::ParseAddress("192.0.2.53"), net::Port(53), net::TCP};
  PairDialer d(fds[0]);
  EXPECT_EQ(h.Process(common::session::ContextWithOutbounds(Context(), {ob}), {in_r, out_w}, d),
            nullptr);
  // The join has to come before got is compared, as the server thread writes it.
  server.join();
  EXPECT_EQ(d.dialled.String(), "tcp:192.0.2.53:5353")
      << "the address kept, the port and network rewritten";
  EXPECT_EQ(got, framed) << "relayed as it came";
  (void)out_w->Close();
  std::string bytes;
  for (;;) {
    auto r = out_r->ReadMultiBuffer();
    for (auto& b : r.mb) bytes += b->String();
    buf::ReleaseMulti(r.mb);
    if (r.err) break;
  }
  // The explicit length of 2 is needed because the first byte is zero and would otherwise end the
  // string.
  std::string want = std::string("\x00\x08", 2) + std::string(reply.begin(), reply.end());
  EXPECT_EQ(bytes, want);
}

// Holds every lookup until opened; counts the lookups inside.
class GatedClient final : public features::dns::Client {
 public:
  features::dns::LookupResult LookupIP(const std::string&,
                                       const features::dns::IPOption&) override {
    std::unique_lock lock(mu_);
    // Counts entries and is not lowered when a lookup leaves. RunBurst asks before the gate opens,
    // when nobody has left yet.
    ++inside_;
    // One condition variable serves both the held lookups and WaitInside, so all are woken; waking
    // a single waiter could pick one whose condition does not hold.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return Ips({{192, 0, 2, 1}}, 60);
  }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  // Gives up after 20 seconds and returns false, so a lookup that never starts fails the test
  // instead of hanging it.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Its lookups run on the handler's tasks, fibers that must not block their worker.
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar changed_;
  int inside_ = 0;
  bool open_ = false;
};

// Threads added while flows x perFlow lookups wait, and the answers each
// flow got once they were let through.
struct Burst {
  int addedThreads = 0;
  std::vector<size_t> answered;
};
// Starts the flows, waits until their queries are read and as many lookups as can run are held at
// the gate, and counts the threads at that point. Then it opens the gate, ends the flows and
// counts the answers of each.
Burst RunBurst(int flows, int perFlow) {
  auto client = std::make_shared<GatedClient>();
  Handler h;
  EXPECT_EQ(h.Init(EngineRules(), client, nullptr), nullptr);
  // Taken after Init, so threads that Init itself may start are part of the baseline and not of
  // the growth.
  const int before = testutil::ThreadCount();
  struct One {
    std::shared_ptr<transport::pipe::Writer> in;
    std::shared_ptr<transport::pipe::Reader> in_r, out_r;
    std::shared_ptr<transport::pipe::Writer> out_w;
    std::thread t;
  };
  // Sized once and never grown, so references to its elements stay valid.
  std::vector<One> all(static_cast<size_t>(flows));
  for (int i = 0; i < flows; ++i) {
    One& o = all[static_cast<size_t>(i)];
    std::tie(o.in_r, o.in) = transport::pipe::New();
    std::tie(o.out_r, o.out_w) = transport::pipe::New();
    // The pipe ends are copied into the thread, while the handler is only referenced; each thread
    // is joined before this function returns.
    o.t = std::thread([&h, in_r = o.in_r, out_w = o.out_w] {
      auto ob = std::make_shared<common::session::Outbound>();
      ob->Target = net::Destination{net::ParseAddress("192.0.2.53"),
                                    net::Port(static_cast<uint16_t>(53)), net::UDP};
      NoDialer d;
      (void)h.Process(common::session::ContextWithOutbounds(Context(), {ob}), {in_r, out_w}, d);
    });
    for (int q = 0; q < perFlow; ++q) {
      buf::MultiBuffer mb;
      buf::MergeBytes(
          mb, Q(static_cast<uint16_t>(q), "n" + std::to_string(q) + ".test.", pdns::Type::kA));
      (void)o.in->WriteMultiBuffer(std::move(mb));
    }
  }
  // Every query read (so handed on) and the lookups that can run are inside.
  for (auto& o : all) {
    // Polls for up to 2000 * 10 ms = 20 seconds per flow until the handler has drained the input.
    for (int i = 0; i < 2000 && o.in->Len() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(o.in->Len(), 0);
  }
  // With more queries than workers only kMaxLookupWorkers lookups can be inside at once, so
  // waiting for all of them would time out.
  EXPECT_TRUE(
      client->WaitInside(std::min<int>(flows * perFlow, static_cast<int>(kMaxLookupWorkers))));
  Burst b;
  // Measured before the gate opens, while the lookups are still waiting; afterwards they finish,
  // and the count would no longer show the load.
  b.addedThreads = testutil::ThreadCount() - before;
  client->Open();
  for (auto& o : all) {
    (void)o.in->Close();
    o.t.join();
    (void)o.out_w->Close();
    size_t n = 0;
    for (;;) {
      auto r = o.out_r->ReadMultiBuffer();
      // Over UDP each answer is one buffer, so the buffers count the answers.
      n += r.mb.size();
      buf::ReleaseMulti(r.mb);
      if (r.err) break;
    }
    b.answered.push_back(n);
  }
  return b;
}

TEST(DNSOutboundLookups, ThreadsDoNotGrowWithTheQueries) {
  constexpr int kFlows = 8;
  // A thread per flow here (its Process); the lookups share the handler's
  // workers, and a flow that relays nothing starts no task of its own.
  const int bound = kFlows + static_cast<int>(kMaxLookupWorkers) + 4;
  // 8 * 4 = 32 lookups here against 8 * 64 = 512 in the next burst, with the same number of flows.
  Burst few = RunBurst(kFlows, 4);
  Burst many = RunBurst(kFlows, 64);
  EXPECT_LE(few.addedThreads, bound);
  EXPECT_LE(many.addedThreads, bound) << "512 lookups waiting";
  // Sixteen times the queries may cost at most 8 more threads. This catches growth that the fixed
  // bound alone could let through.
  EXPECT_LE(many.addedThreads, few.addedThreads + 8);
  // Every query is answered in both bursts: the limit on workers makes lookups wait but drops
  // none.
  EXPECT_EQ(few.answered, std::vector<size_t>(kFlows, 4));
  EXPECT_EQ(many.answered, std::vector<size_t>(kFlows, 64));
}

// Flows from "test-in" and from the DNS client's server tagged "dns-vpn"
// all go to "dns-out".
app::router::Config RelayRouting() {
  app::router::Config r;
  auto* rule = r.add_rule();
  rule->set_tag("dns-out");
  rule->add_inbound_tag("test-in");
  rule->add_inbound_tag("dns-vpn");
  return r;
}

// The one rule names no type, so it relays every query and none reaches the DNS client.
Config RelayAll() {
  Config c;
  c.add_rule()->set_action(Direct);
  return c;
}

TEST(DNSOutboundRelay, RelaysToDnsmasqAndUnbound) {
  std::string why;
  auto dnsmasq = testutil::DnsmasqLoopback::Start(&why);
  ptest::TempDir dir;
  // The directory is declared before the server that uses it, so it is removed only after the
  // server is gone.
  testutil::UnboundPlain unbound(dir.path());
  struct Server {
    const char* name;
    std::uint16_t port;
  };
  std::vector<Server> servers;
  if (dnsmasq) servers.push_back({"dnsmasq", dnsmasq->port()});
  if (unbound.ready()) servers.push_back({"unbound", unbound.port()});
  if (servers.empty()) GTEST_SKIP() << "neither dnsmasq nor unbound is available";

  struct Case {
    const char* what;
    bool tcp;  // the client's network
    // The flow's target and the outbound's settings, for the server's port.
    std::function<net::Destination(std::uint16_t)> target;
    std::function<Config(std::uint16_t)> out;
    bool ownQueries;       // the DNS client asks the server through the outbound
    const char* mxStatus;  // what the server says, or the outbound's own refusal
  };
  auto at = [](net::Network n) {
    return [n](std::uint16_t port) {
      return net::Destination{net::LoopbackIPv4(), net::Port(port), n};
    };
  };
  auto elsewhere = [](std::uint16_t) {
    return net::Destination{net::ParseAddress("192.0.2.53"), net::Port(53), net::UDP};
  };
  auto relayAll = [](std::uint16_t) { return RelayAll(); };
  // In the last row an A query is resolved by the DNS client, whose own query enters the router as
  // dns-vpn, returns to this outbound and is relayed to the server. MX never gets that far: the
  // engine's second rule refuses it, so REFUSED marks the outbound's own answer, while the
  // relaying rows show the server's NOERROR.
  const std::vector<Case> cases = {
      {"UDP relayed to the server asked", false, at(net::UDP), relayAll, false, "NOERROR"},
      {"TCP relayed to the server asked", true, at(net::TCP), relayAll, false, "NOERROR"},
      {"UDP client rewritten to the server over TCP", false, elsewhere,
       [](std::uint16_t port) {
         Config c = RelayAll();
         auto* rs = c.mutable_rewrite_server();
         // Four raw bytes, high byte first, for 127.0.0.1. The length is given because the text
         // contains zero bytes.
         rs->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
         rs->set_port(port);
         rs->set_network(net::TCP);
         return c;
       },
       false, "NOERROR"},
      {"the DNS client's own queries passed through", false, elsewhere,
       [](std::uint16_t) { return EngineRules(); }, true, "REFUSED"},
  };
  for (const Server& s : servers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.what);
      // The client's own query crosses the core twice; its default 4 s runs
      // out on a loaded machine, where the row then failed now and then.
      app::dns::NameServer ns = testutil::LoopbackUDPServer(s.port, 20000);
      // The tag must match the one in RelayRouting; it is what brings the client's own queries
      // back to the DNS outbound.
      ns.set_tag("dns-vpn");
      app::dns::Config dns = testutil::EngineDNS({ns});
      // Without its own server the client has nothing to ask: every answer
      // below then comes from the relay.
      if (!c.ownQueries) dns.clear_name_server();
      const app::router::Config routing = RelayRouting();
      auto core = testutil::DNSCore(dns, c.out(s.port), &routing);
      ASSERT_TRUE(core);
      auto d = core->GetFeature<features::routing::Dispatcher>();
      net::Destination target = c.target(s.port);
      // The inbound listens on both networks and needs a target for each. They differ only in the
      // network, so each arriving flow keeps its own.
      net::Destination tcpTarget = target, udpTarget = target;
      tcpTarget.Network = net::TCP;
      udpTarget.Network = net::UDP;
      testutil::FlowInbound in(*d, tcpTarget, udpTarget, "test-in");
      ASSERT_TRUE(in.Start());
      const std::uint16_t port = c.tcp ? in.TcpPort() : in.UdpPort();

      testutil::Dug a = testutil::Dig(port, "host.example.test", "A", c.tcp);
      EXPECT_EQ(a.status, "NOERROR");
      EXPECT_EQ(a.answers, std::vector<std::string>{"A 192.0.2.8"});
      EXPECT_EQ(testutil::Dig(port, "host.example.test", "MX", c.tcp).status, c.mxStatus);
      // The missing name has to come out the same on both paths: relayed as the server said it, or
      // rebuilt from the code in the client's lookup error.
      EXPECT_EQ(testutil::Dig(port, "nx.test", "A", c.tcp).status, "NXDOMAIN");
      // The inbound hands its flows to the core's dispatcher, so it stops before the core closes.
      in.Stop();
      EXPECT_EQ(core->Close(), nullptr);
    }
  }
}

}  // namespace
}  // namespace korrin::proxy::dns
