// Blocked-name counting: the matcher, the inspection of answers as tables of
// built messages, the day's keys on a fake clock, and answers from dnsmasq
// and the core's own hosts through the resolver outbound.
#include "engine/blocked.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/all.h"
#include "app/dispatcher/config.pb.h"
#include "app/dns/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "common/buf/multi_buffer.h"
#include "common/clock/fake_clock.h"
#include "common/net/destination.h"
#include "common/serial/typed_message.h"
#include "common/session/session.h"
#include "engine/geodata.h"
#include "engine/params.h"
#include "platform/dns/message.h"
#include "proxy/dns/config.pb.h"
#include "proxy/freedom/config.pb.h"
#include "transport/pipe/pipe.h"
#include "testutil/probe_spawn.h"

namespace tivane::engine {
namespace {

using namespace std::chrono_literals;
namespace pdns = tivane::platform::dns;
namespace geodata = korrin::common::geodata;
namespace net = korrin::common::net;

// Checks how blocked DNS names are counted as ads, trackers or malicious, from a single matcher up
// to a running core. D builds list entries and Lists makes matchers of them; Answer and Framed
// build packets that go to inspectAnswer, and the resulting totals are read with take(). The later
// tests send such packets through answerReader and then, with ResolverConfig and Ask, through a
// running core. take() zeroes the totals but not the names already seen that day, so the order of
// calls within a test matters.
geodata::Domain D(geodata::Domain::Type type, const std::string& value) {
  geodata::Domain d;
  d.set_type(type);
  d.set_value(value);
  return d;
}

// The letter case of Full, RootDomain and Substr values does not matter, so "TRACK" finds
// "mytracker.net". A Regex value is taken as written, and "Upper" does not find "upper.example".
// Lowering a pattern could change its meaning, for example by turning the class \D into \d.
TEST(BlockedTest, MatcherRules) {
  const std::vector<geodata::Domain> rules = {
      D(geodata::Domain::Full, "Exact.Example"),       D(geodata::Domain::RootDomain, "Ads.Example"),
      D(geodata::Domain::Substr, "TRACK"),             D(geodata::Domain::Regex, "^px[0-9]+\\.cdn\\."),
      D(geodata::Domain::Regex, "(unclosed"),          D(geodata::Domain::Regex, "Upper"),
  };
  const siteMatcher m = newSiteMatcher(rules);
  struct Case {
    const char* name;
    bool match;
  };
  for (const Case& c : {
           Case{"exact.example", true},
           Case{"www.exact.example", false},  // full is exact
           Case{"ads.example", true},
           Case{"a.b.c.ads.example", true},  // every label off the front
           Case{"badads.example", false},    // a suffix ends at a dot
           Case{"example", false},
           Case{"mytracker.net", true},  // keyword, lowered
           Case{"px12.cdn.example", true},
           Case{"a.px12.cdn.example", false},  // anchored pattern
           Case{"upper.example", false},       // patterns are not lowered
           Case{"", false},
       }) {
    EXPECT_EQ(m.match(c.name), c.match) << c.name;
  }
  // The pattern that does not compile is skipped; the others still match.
  EXPECT_TRUE(newSiteMatcher(std::vector{D(geodata::Domain::Regex, "(x"), D(geodata::Domain::Regex, "y$")})
                  .match("ay"));
}

// Starts from a query so that the question section is present, then turns it into an answer. Every
// record carries the question's name, a CNAME too, and takes its type from the variant it holds;
// what is neither AData nor AAAAData is labelled CNAME. The name must parse, since the result of
// Parse is dereferenced unchecked. With response false the packet differs from an answer in that
// one header flag, which is what the "a query" row needs.
std::vector<uint8_t> Answer(const std::string& name, pdns::Type type, pdns::RCode rcode,
                            std::vector<pdns::RData> records, bool response = true) {
  pdns::Message m = pdns::MakeQuery(7, *pdns::Name::Parse(name), type);
  m.header.response = response;
  m.header.rcode = rcode;
  for (auto& r : records) {
    pdns::Type t = std::holds_alternative<pdns::AData>(r)      ? pdns::Type::kA
                   : std::holds_alternative<pdns::AAAAData>(r) ? pdns::Type::kAAAA
                                                               : pdns::Type::kCNAME;
    m.answers.push_back({{*pdns::Name::Parse(name), t, pdns::Class::kIN, 60}, std::move(r)});
  }
  return *m.Pack();
}

pdns::RData A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return pdns::AData{{a, b, c, d}}; }

// The initializer list is evaluated before insert runs, so the two bytes hold the length without
// the prefix, high byte first: a 300-byte message gets 0x01 0x2c. A message must stay below 65536
// bytes for its length to fit.
std::vector<uint8_t> Framed(std::vector<uint8_t> msg) {
  msg.insert(msg.begin(), {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())});
  return msg;
}

// The first matcher is the ads list and the second the trackers list, so swapping them would
// change the expected totals. both.example is on both, which lets a test see which kind wins.
blockLists Lists() {
  return {newSiteMatcher(std::vector{D(geodata::Domain::RootDomain, "ads.example"),
                                     D(geodata::Domain::Full, "both.example")}),
          newSiteMatcher(std::vector{D(geodata::Domain::Full, "track.example"),
                                     D(geodata::Domain::Full, "both.example")})};
}

TEST(BlockedTest, InspectionCountsAtMostOneNamePerAnswer) {
  const pdns::RCode nx = pdns::RCode::kNameError, ok = pdns::RCode::kSuccess;
  const auto zero = A(0, 0, 0, 0);
  const auto cname = pdns::RData(pdns::CNAMEData{*pdns::Name::Parse("x.example.")});
  auto truncated = Answer("m.example.", pdns::Type::kA, ok, {zero});
  truncated.erase(truncated.end() - 2, truncated.end());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool blocking;
    const char* counted;
  };
  const Case cases[] = {
      {"NXDOMAIN of an ad name", Answer("x.ads.example.", pdns::Type::kA, nx, {}), true, "ads=1 trackers=0 malicious=0"},
      {"NXDOMAIN of a tracker", Answer("track.example.", pdns::Type::kA, nx, {}), true, "ads=0 trackers=1 malicious=0"},
      {"on both lists: a tracker", Answer("both.example.", pdns::Type::kA, nx, {}), true, "ads=0 trackers=1 malicious=0"},
      {"blocking off", Answer("x.ads.example.", pdns::Type::kA, nx, {}), false, "ads=0 trackers=0 malicious=0"},
      {"NXDOMAIN of another name", Answer("news.example.", pdns::Type::kA, nx, {}), true, "ads=0 trackers=0 malicious=0"},
      {"0.0.0.0", Answer("m.example.", pdns::Type::kA, ok, {zero}), true, "ads=0 trackers=0 malicious=1"},
      {"0.0.0.0, blocking off", Answer("m.example.", pdns::Type::kA, ok, {zero}), false, "ads=0 trackers=0 malicious=1"},
      {"two 0.0.0.0", Answer("m.example.", pdns::Type::kA, ok, {zero, zero}), true, "ads=0 trackers=0 malicious=1"},
      {"another address, then 0.0.0.0", Answer("m.example.", pdns::Type::kA, ok, {A(192, 0, 2, 1), zero}), true,
       "ads=0 trackers=0 malicious=1"},
      {"a CNAME, then 0.0.0.0", Answer("m.example.", pdns::Type::kA, ok, {cname, zero}), true,
       "ads=0 trackers=0 malicious=1"},
      {"an ordinary answer", Answer("m.example.", pdns::Type::kA, ok, {A(192, 0, 2, 1)}), true,
       "ads=0 trackers=0 malicious=0"},
      {"0.0.0.0 in an ad name's answer", Answer("x.ads.example.", pdns::Type::kA, ok, {zero}), true,
       "ads=0 trackers=0 malicious=1"},
      {"a query", Answer("x.ads.example.", pdns::Type::kA, nx, {}, false), true, "ads=0 trackers=0 malicious=0"},
      {"AAAA NXDOMAIN", Answer("x.ads.example.", pdns::Type::kAAAA, nx, {}), true, "ads=0 trackers=0 malicious=0"},
      {"AAAA ::", Answer("m.example.", pdns::Type::kAAAA, ok, {pdns::AAAAData{}}), true,
       "ads=0 trackers=0 malicious=0"},
      {"TCP framing", Framed(Answer("x.ads.example.", pdns::Type::kA, nx, {})), true, "ads=1 trackers=0 malicious=0"},
      {"TCP framing, 0.0.0.0", Framed(Answer("m.example.", pdns::Type::kA, ok, {zero})), true,
       "ads=0 trackers=0 malicious=1"},
      {"truncated record", truncated, true, "ads=0 trackers=0 malicious=0"},
      {"shorter than a header", {0x80, 0x00, 0x00}, true, "ads=0 trackers=0 malicious=0"},
      {"empty", {}, true, "ads=0 trackers=0 malicious=0"},
  };
  const blockLists lists = Lists();
  const WallTime now = std::chrono::system_clock::now();
  for (const Case& c : cases) {
    blockedCounters counters;  // a fresh day's keys for each case
    inspectAnswer(c.bytes, c.blocking ? &lists : nullptr, now, counters);
    EXPECT_EQ(counters.take(), c.counted) << c.what;
  }
}

TEST(BlockedTest, NamesCountOncePerLocalDayAndKind) {
  const blockLists lists = Lists();
  korrin::common::clock::FakeClock clock;
  blockedCounters counters;
  auto nx = [&](const std::string& name) {
    inspectAnswer(Answer(name, pdns::Type::kA, pdns::RCode::kNameError, {}), &lists, clock.WallNow(), counters);
  };
  auto zero = [&](const std::string& name) {
    inspectAnswer(Answer(name, pdns::Type::kA, pdns::RCode::kSuccess, {A(0, 0, 0, 0)}), &lists, clock.WallNow(),
                  counters);
  };
  nx("x.ads.example.");
  nx("x.ads.example.");
  nx("X.Ads.EXAMPLE.");  // the same key: lower case, no trailing dot
  zero("x.ads.example.");  // another kind, another key
  EXPECT_EQ(counters.take(), "ads=1 trackers=0 malicious=1");
  EXPECT_EQ(counters.take(), "ads=0 trackers=0 malicious=0");
  nx("x.ads.example.");
  EXPECT_EQ(counters.take(), "ads=0 trackers=0 malicious=0") << "taken, yet still seen today";

  // Just past local midnight the day's keys are gone.
  time_t t = std::chrono::system_clock::to_time_t(clock.WallNow());
  struct tm tm {};
  localtime_r(&t, &tm);
  // Moves to one second past the next local midnight. At 10:00:00 local time 36000 seconds of the
  // day are gone, so the step is 86400 - 36000 + 1 = 50401 seconds. It has to be worked out in
  // local time, because a step to midnight UTC could end within the same local day and leave the
  // keys in place.
  clock.Advance(std::chrono::seconds(86400 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) + 1));
  nx("x.ads.example.");
  zero("x.ads.example.");
  EXPECT_EQ(counters.take(), "ads=1 trackers=0 malicious=1");
}

TEST(BlockedTest, PastTheDaysBoundRepeatsCountEveryTime) {
  blockedCounters counters;
  const WallTime now = std::chrono::system_clock::now();
  // Distinct names fill the set exactly to kMaxSeenKeys, which is 8192 as the next total shows.
  // One fixed time serves the whole test, so a real midnight during the loop cannot empty the set.
  for (size_t i = 0; i < kMaxSeenKeys; ++i) counters.countRefused("n" + std::to_string(i), 'm', now);
  EXPECT_EQ(counters.take(), "ads=0 trackers=0 malicious=8192");
  counters.countRefused("n0", 'm', now);  // remembered
  counters.countRefused("late", 'm', now);
  counters.countRefused("late", 'm', now);  // not remembered: counted again
  // The same name under another kind is a separate count. With the two uncached "late" calls
  // before it this gives ads=1 malicious=2, while "n0" was stored by the loop and adds nothing.
  counters.countRefused("late", 'a', now);
  EXPECT_EQ(counters.take(), "ads=1 trackers=0 malicious=2");
}

// What the resolver outbound writes goes on unchanged, answers or not, and
// closing the wrapper ends the link as closing the pipe would.
TEST(BlockedTest, AnswerReaderPassesEverythingOnAndClosesTheLink) {
  namespace buf = korrin::common::buf;
  auto [reader, writer] = korrin::transport::pipe::New();
  korrin::common::clock::FakeClock clock;
  blockedCounters counters;
  answerReader answers(writer, std::make_shared<const blockLists>(Lists()), clock, counters);
  const std::vector<uint8_t> garbage = {0xde, 0xad, 0xbe, 0xef};
  const std::vector<uint8_t> answer = Answer("x.ads.example.", pdns::Type::kA, pdns::RCode::kNameError, {});
  // The two byte strings go into separate buffers because each buffer is parsed by itself. In a
  // shared buffer the four garbage bytes would stand where the DNS header begins, and the NXDOMAIN
  // behind them would not be recognised.
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, garbage);
  auto second = buf::New();
  second->Write(answer);
  mb.push_back(std::move(second));
  ASSERT_EQ(answers.WriteMultiBuffer(std::move(mb)), nullptr);
  ASSERT_EQ(answers.Close(), nullptr);
  std::vector<uint8_t> got;
  // A read may return any part of the data, so the pieces are collected until an error ends the
  // loop. The bytes are copied out before ReleaseMulti gives the buffers back. The five-second
  // limit turns a close that never arrives into a failed check instead of a hang.
  for (;;) {
    auto r = std::static_pointer_cast<korrin::transport::pipe::Reader>(reader)->ReadMultiBufferTimeout(5s);
    for (auto& b : r.mb) {
      auto bytes = b->Bytes();
      got.insert(got.end(), bytes.begin(), bytes.end());
    }
    buf::ReleaseMulti(r.mb);
    if (r.err) {
      EXPECT_EQ(r.err, korrin::io::ErrEOF()) << "the close reached the pipe: " << r.err->Error();
      break;
    }
  }
  std::vector<uint8_t> want = garbage;
  want.insert(want.end(), answer.begin(), answer.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(counters.take(), "ads=1 trackers=0 malicious=0") << "each buffer is one answer";
}

// These counters belong to the process and not to the test, so the first take discards totals left
// by whatever ran before.
TEST(BlockedTest, TakeBlockedReportsAndZeroes) {
  (void)TakeBlocked();
  // The name must be one that nothing else in this process counts as 't' today. Seen names stay
  // remembered after a take, and a repeat would report trackers=0.
  processBlockedCounters().countRefused("blocked-test.example", 't', std::chrono::system_clock::now());
  EXPECT_EQ(TakeBlocked(), "ads=0 trackers=1 malicious=0");
  EXPECT_EQ(TakeBlocked(), "ads=0 trackers=0 malicious=0");
}

// ---- the resolver outbound ----

// The core's dial path keeps the last instance's DNS client in a process-wide
// slot until exit; the system clock its cache timers use must outlive that
// slot, so it is made first.
[[maybe_unused]] auto& kClockFirst = korrin::common::clock::System();

korrin::core::OutboundHandlerConfig Outbound(const std::string& tag, const google::protobuf::Message& proxy) {
  korrin::core::OutboundHandlerConfig o;
  o.set_tag(tag);
  *o.mutable_proxy_settings() = *korrin::common::serial::ToTypedMessage(&proxy);
  return o;
}

// Dispatcher, outbounds "direct" (the default, which carries the name
// server's queries) and "dns-out" with the engine's rules, and a DNS
// application asking the server at 127.0.0.1:port whose hosts answer
// `hostNx` with NXDOMAIN, as BLOCK=ads does.
korrin::core::Config ResolverConfig(uint16_t port, const std::string& hostNx) {
  korrin::core::Config c;
  korrin::app::dispatcher::Config dispatcher;
  *c.add_app() = *korrin::common::serial::ToTypedMessage(&dispatcher);
  korrin::app::proxyman::OutboundConfig outbounds;
  *c.add_app() = *korrin::common::serial::ToTypedMessage(&outbounds);
  korrin::app::dns::Config dns;
  auto* server = dns.add_name_server();
  server->mutable_address()->set_network(korrin::common::net::UDP);
  // The explicit length is required: the four address bytes include zeros, and a string made from
  // the literal alone would end after the first byte.
  server->mutable_address()->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  server->mutable_address()->set_port(port);
  auto* host = dns.add_static_hosts();
  *host->mutable_domain()->mutable_custom() = D(geodata::Domain::Full, hostNx);
  // A "#" with a number in place of a domain stands for a DNS response code, here 3, NXDOMAIN.
  host->set_proxied_domain("#3");
  *c.add_app() = *korrin::common::serial::ToTypedMessage(&dns);
  korrin::proxy::freedom::Config direct;
  *c.add_outbound() = Outbound("direct", direct);
  // This outbound has to be added last, because CountLookupsErrors removes the last one to get a
  // core without a resolver outbound.
  korrin::proxy::dns::Config rules;
  auto* hijack = rules.add_rule();
  hijack->set_action(korrin::proxy::dns::Hijack);
  hijack->add_q_type(1);
  hijack->add_q_type(28);
  // The first rule hands types 1 (A) and 28 (AAAA) to the DNS application. This one names no type
  // and takes what is left, so the MX query in the last test gets code 5, REFUSED.
  auto* refuse = rules.add_rule();
  refuse->set_action(korrin::proxy::dns::Return);
  refuse->set_r_code(5);
  *c.add_outbound() = Outbound("dns-out", rules);
  return c;
}

// An empty configuration has no outbound manager at all, while one without "dns-out" has a manager
// but no outbound to count on; the two messages keep these cases apart. Neither instance is
// started, so nothing is sent to port 53.
TEST(BlockedTest, CountLookupsErrors) {
  korrin::app::LinkAll();
  Params blocking;
  blocking.BlockAds = true;
  {
    auto bare = korrin::core::Instance::NewWithContext(korrin::Context(), korrin::core::Config());
    ASSERT_TRUE(bare.ok()) << bare.err()->Error();
    error e = countLookups(*bare, blocking);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Error(), "no outbound manager");
  }
  korrin::core::Config config = ResolverConfig(53, "unused.example");
  config.mutable_outbound()->RemoveLast();
  auto inst = korrin::core::Instance::NewWithContext(korrin::Context(), config);
  ASSERT_TRUE(inst.ok()) << inst.err()->Error();
  error e = countLookups(*inst, blocking);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error(), "no resolver outbound");
  (void)(*inst)->Close();
}

// One query through the outbound "dns-out" as the TUN inbound would carry
// it; the answer's response code, or -1 when none came.
int Ask(korrin::core::Instance& inst, const std::string& name, pdns::Type type, net::Network network) {
  korrin::Context ctx = korrin::common::session::SetForcedOutboundTagToContext(korrin::Context(), "dns-out");
  auto [timed, cancel] = korrin::common::context::WithTimeout(ctx, 5s);
  net::Destination dest{net::ParseAddress("172.19.0.1"), net::Port(53), network};
  auto conn = korrin::core::Dial(timed, inst, dest);
  if (!conn.ok()) return -1;
  std::vector<uint8_t> q = *pdns::MakeQuery(9, *pdns::Name::Parse(name), type).Pack();
  if (network == net::TCP) q = Framed(std::move(q));
  int rcode = -1;
  if (!(*conn)->Write(q).err) {
    std::vector<uint8_t> in(4096);
    std::size_t got = 0;
    // TCP is a stream, so a reply can arrive in pieces: with a length prefix of 45, reading goes
    // on until 47 bytes are in. The got < 2 check has to come first, since got - 2 is unsigned and
    // would wrap. A UDP read is taken as one whole message. A read error or a message that does
    // not parse leaves the result at -1.
    while (got < in.size()) {
      auto r = (*conn)->Read(std::span(in).subspan(got));
      if (r.err) break;
      got += r.n;
      std::span<const uint8_t> msg(in.data(), got);
      if (network == net::TCP) {
        if (got < 2 || got - 2 < ((size_t{in[0]} << 8) | in[1])) continue;
        msg = msg.subspan(2);
      }
      if (auto m = pdns::Message::Unpack(msg); m.ok()) rcode = static_cast<int>(m->header.rcode);
      break;
    }
  }
  (void)(*conn)->Close();
  cancel();
  return rcode;
}

TEST(BlockedRootTest, AnswersFromDnsmasqAndTheCoresHosts) {
  auto ads = adSites();
  auto trackers = trackerSites();
  ASSERT_TRUE(ads.ok() && trackers.ok());
  ASSERT_FALSE(ads->empty() || trackers->empty());
  // The list values are used below as names to ask for, which works for a Full entry; a pattern or
  // a keyword need not be a valid name.
  ASSERT_EQ((*ads)[0].type(), geodata::Domain::Full);
  ASSERT_EQ((*trackers)[0].type(), geodata::Domain::Full);
  const std::string ad = (*ads)[0].value(), tracker = (*trackers)[0].value();

  // The ad name fails in the core's own hosts, the tracker at dnsmasq.
  std::string why;
  // An --address option with nothing after the name makes dnsmasq answer NXDOMAIN, and one with an
  // address makes it answer with that address. Where dnsmasq cannot be started the test is skipped
  // and does not fail.
  auto dnsmasq = testing::Dnsmasq::Start({"--address=/" + tracker + "/", "--address=/malware.test/0.0.0.0",
                                          "--address=/malware.test/::",
                                          "--address=/fine.test/192.0.2.1"},
                                         &why);
  if (!dnsmasq) GTEST_SKIP() << why;
  korrin::app::LinkAll();
  auto inst = korrin::core::Instance::NewWithContext(korrin::Context(), ResolverConfig(dnsmasq->port(), ad));
  ASSERT_TRUE(inst.ok()) << inst.err()->Error();
  // The instance goes on using this clock and these counters after countLookups returns, as the
  // later Advance shows, so both must live until it is closed.
  korrin::common::clock::FakeClock clock;
  blockedCounters counters;
  Params params;
  params.BlockAds = true;
  ASSERT_EQ(countLookups(**inst, params, clock, counters), nullptr);
  ASSERT_EQ((*inst)->Start(), nullptr);

  const int kNx = 3, kOk = 0, kRefused = 5;
  struct Case {
    std::string name;
    pdns::Type type;
    net::Network network;
    int rcode;
    const char* counted;
  };
  const Case cases[] = {
      {ad + ".", pdns::Type::kA, net::UDP, kNx, "ads=1 trackers=0 malicious=0"},
      {ad + ".", pdns::Type::kA, net::UDP, kNx, "ads=0 trackers=0 malicious=0"},  // once a day
      {ad + ".", pdns::Type::kA, net::TCP, kNx, "ads=0 trackers=0 malicious=0"},
      {ad + ".", pdns::Type::kAAAA, net::UDP, kNx, "ads=0 trackers=0 malicious=0"},  // AAAA never
      {tracker + ".", pdns::Type::kA, net::TCP, kNx, "ads=0 trackers=1 malicious=0"},  // TCP framing
      {"malware.test.", pdns::Type::kA, net::TCP, kOk, "ads=0 trackers=0 malicious=1"},
      {"malware.test.", pdns::Type::kA, net::UDP, kOk, "ads=0 trackers=0 malicious=0"},
      {"malware.test.", pdns::Type::kAAAA, net::UDP, kOk, "ads=0 trackers=0 malicious=0"},
      {"fine.test.", pdns::Type::kA, net::UDP, kOk, "ads=0 trackers=0 malicious=0"},
      {ad + ".", pdns::Type::kMX, net::UDP, kRefused, "ads=0 trackers=0 malicious=0"},
  };
  // The rows share one set of counters, so their order matters: the first A answer for a blocked
  // name raises the count and later ones do not, over UDP and TCP alike. Taking the totals after
  // each row leaves just that row's own addition to compare.
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(**inst, c.name, c.type, c.network), c.rcode) << c.name;
    EXPECT_EQ(counters.take(), c.counted) << c.name << " " << pdns::TypeName(c.type);
  }
  // A new local day counts the same names again.
  time_t t = std::chrono::system_clock::to_time_t(clock.WallNow());
  struct tm tm {};
  localtime_r(&t, &tm);
  clock.Advance(std::chrono::seconds(86400 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) + 1));
  // Two of the three blocked names are asked again, so trackers stays at zero although the new day
  // has cleared that key as well.
  EXPECT_EQ(Ask(**inst, ad + ".", pdns::Type::kA, net::UDP), kNx);
  EXPECT_EQ(Ask(**inst, "malware.test.", pdns::Type::kA, net::UDP), kOk);
  EXPECT_EQ(counters.take(), "ads=1 trackers=0 malicious=1");
  (void)(*inst)->Close();
}

}  // namespace
}  // namespace tivane::engine
