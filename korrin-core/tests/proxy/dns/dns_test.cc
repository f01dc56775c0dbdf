// The DNS outbound over pipes, with the engine's rules and a scripted DNS
// client: answers are parsed back with the DNS message library.
#include "proxy/dns/dns.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/buf/multi_buffer.h"
#include "common/session/session.h"
#include "platform/dns/edns.h"
#include "platform/dns/message.h"
#include "transport/pipe/pipe.h"

namespace korrin::proxy::dns {
namespace {

namespace pdns = tivane::platform::dns;
namespace buf = common::buf;
namespace net = common::net;

class ScriptedClient final : public features::dns::Client {
 public:
  features::dns::LookupResult LookupIP(const std::string& domain, const features::dns::IPOption& o) override {
    // Names are matched without regard to case, as name servers do.
    std::string key = domain;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = answers.find(key + (o.IPv4Enable ? "4" : "6"));
    if (it == answers.end()) return {{}, 0, MakeError("every server timed out")};
    return it->second;
  }
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  std::map<std::string, features::dns::LookupResult> answers;
};

class NoDialer final : public transport::internet::Dialer {
 public:
  net::Address DestIpAddress() override { return {}; }
  Result<std::shared_ptr<net::Conn>> Dial(const Context&, const net::Destination&) override {
    return error(MakeError("no dial here"));
  }
  void SetOutboundGateway(const Context&, common::session::Outbound&) override {}
};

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

Flow RunFlow(Handler& h, net::Network network, const std::vector<std::vector<uint8_t>>& queries) {
  auto [in_r, in_w] = transport::pipe::New();
  auto [out_r, out_w] = transport::pipe::New();
  auto ob = std::make_shared<common::session::Outbound>();
  ob->Target = net::Destination{net::ParseAddress("192.0.2.53"), net::Port(53), network};
  Context ctx = common::session::ContextWithOutbounds(Context(), {ob});
  Flow f;
  std::thread t([&, in_r = in_r, out_w = out_w] {
    NoDialer d;
    f.result = h.Process(ctx, {in_r, out_w}, d);
  });
  if (network == net::TCP) {
    std::vector<uint8_t> segment;
    for (const auto& q : queries) {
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
    for (auto& b : r.mb) {
      bytes += b->String();
      datagrams.push_back(b->String());
    }
    buf::ReleaseMulti(r.mb);
    if (r.err) break;
  }
  auto add = [&](const std::string& s) {
    auto m = pdns::Message::Unpack(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    if (!m) {
      ++f.unparsed;
    } else {
      f.answers.emplace(m->header.id, *m);
    }
  };
  if (network == net::TCP) {
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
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

class DNSOutbound : public ::testing::TestWithParam<net::Network> {
 protected:
  void SetUp() override {
    client_ = std::make_shared<ScriptedClient>();
    client_->answers["blocked.test.4"] = {{}, 0, std::make_shared<features::dns::RCodeError>(3)};
    client_->answers["v4only.test.6"] = {{}, 0, features::dns::ErrEmptyAnswer()};
    client_->answers["broken.test.4"] = {{}, 0, std::make_shared<features::dns::RCodeError>(2)};
    client_->answers["two.test.4"] = Ips({{192, 0, 2, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 2}}, 77);
    client_->answers["mapped.test.6"] = Ips({{192, 0, 2, 3}}, 60);
    ASSERT_EQ(h_.Init(EngineRules(), client_, nullptr), nullptr);
  }
  std::shared_ptr<ScriptedClient> client_;
  Handler h_;
};

TEST_P(DNSOutbound, AnswersEachQueryByTheRules) {
  using T = pdns::Type;
  Flow f = RunFlow(h_, GetParam(),
               {Q(1, "blocked.test.", T::kA), Q(2, "v4only.test.", T::kAAAA), Q(3, "mail.test.", T::kMX),
                Q(4, "broken.test.", T::kA), Q(5, "timeout.test.", T::kA), Q(6, "two.test.", T::kA),
                Q(7, "mapped.test.", T::kAAAA), {0x00, 0x08, 0x01},  // no whole header
                Q(8, ".", T::kNS), Q(9, ".", T::kA),
                Q(10, "Two.TEST.", T::kA,
                  [](pdns::Message& m) {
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
    return std::string("?");
  };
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
  EXPECT_EQ(f.answers.at(6).answers[0].header.ttl, 77u);
  // A lookup that failed without a response code, the root A lookup (which
  // fails the same way), the unreadable query and the one without a question
  // get no answer; every other query still does.
  for (uint16_t silent : {5, 9, 11}) EXPECT_FALSE(f.answers.contains(silent)) << silent;
  EXPECT_EQ(f.answers.size(), wants.size());
}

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
  std::vector<uint8_t> big(8195, 0);
  big[0] = 0x20;
  big[1] = 0x01;  // 8193
  buf::MergeBytes(mb, big);
  (void)in_w->WriteMultiBuffer(std::move(mb));
  NoDialer d;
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
           {"rcode over 4 bits", [](Config& c) { c.mutable_rule(1)->set_r_code(16); }, "response code above 15: 16"},
           {"unknown action", [](Config& c) { c.mutable_rule(1)->set_action(static_cast<RuleAction>(9)); },
            "unknown rule action"},
           {"a rewrite that changes something", [](Config& c) { c.mutable_rewrite_server()->set_port(5353); },
            "rewrite server is not supported"}}) {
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
  cfg.mutable_rewrite_server();
  Handler h;
  EXPECT_EQ(h.Init(cfg, std::make_shared<ScriptedClient>(), nullptr), nullptr);
}

TEST(DNSRule, TypesAndDefaults) {
  Handler none;
  ASSERT_EQ(none.Init({}, std::make_shared<ScriptedClient>(), nullptr), nullptr);
  EXPECT_EQ(none.applyRules(1, "a.test.").first, Hijack);
  EXPECT_EQ(none.applyRules(28, "a.test.").first, Hijack);
  EXPECT_EQ(none.applyRules(15, "a.test."), std::make_pair(Return, uint16_t{0}));
  DNSRule onlyA{Drop, {1}, nullptr, 0};
  EXPECT_TRUE(onlyA.Apply(1, "x."));
  EXPECT_FALSE(onlyA.Apply(28, "x."));
  EXPECT_TRUE((DNSRule{Drop, {}, nullptr, 0}).Apply(99, "x."));
}

}  // namespace
}  // namespace korrin::proxy::dns
