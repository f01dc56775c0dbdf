/*
 * Checks how the router picks an outbound for a flow, through rules, domain strategies and a Lua
 * script, and how a local connection is traced to its process. A Flow holds plain values, View
 * turns them into a session context, and PickRoute answers that context with a route or an error.
 * Condition tests send one rule at a time through the free Pick, which reduces the outcome to
 * "hit" or "". Script tests use ScriptRouter, which also calls Start and gives the outcome as
 * "outbound|rule tag" or as error text. ErrNotEnoughInfo means no decision in both ways of
 * routing, so the tests keep it apart from other errors.
 */
#include "app/router/router.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "common/geodata/rule_parser.h"
#include "common/protocol/account.h"
#include "common/errors/errors.h"
#include "common/net/find_process.h"
#include "common/net/local_ip.h"
#include "common/session/session.h"
#include "common/lua/lua_test_util.h"
#include "features/routing/session/context.h"
#include "testutil/log_capture.h"
#include "transport/internet/test_util.h"

namespace korrin::app::router {
namespace {

namespace net = common::net;
namespace session = common::session;
namespace geodata = common::geodata;

// The path is absolute, so the lists must be present on the machine that runs the tests. A file
// that can't be opened gives an empty vector and no error, because the first getline fails; the
// caller has to check for that.
std::vector<std::string> RuleLines(const std::string& file) {
  std::ifstream f("/work/shared/data/rules/" + file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

// ASSERT_TRUE needs a void function and leaves only this one. After a parse error the test is
// marked as failed, but the caller goes on with a rule that lacks these domains.
void AddDomains(RoutingRule& r, const std::vector<std::string>& texts) {
  auto rules = geodata::ParseDomainRules(texts, geodata::Domain::Substr);
  ASSERT_TRUE(rules.ok()) << rules.err()->Error();
  for (auto& d : *rules) *r.add_domain() = d;
}

// Takes the repeated field itself instead of the rule, so one helper serves the target, source and
// local address conditions. Entries are appended, and what the field already holds stays.
void AddIPs(google::protobuf::RepeatedPtrField<geodata::IPRule>* out,
            const std::vector<std::string>& texts) {
  auto rules = geodata::ParseIPRules(texts);
  ASSERT_TRUE(rules.ok()) << rules.err()->Error();
  for (auto& i : *rules) *out->Add() = i;
}

// Stores both ends as given, without ordering them, so that a case can hand the router a range
// such as 500 to 400.
void Ports(net::PortList* l, std::uint32_t from, std::uint32_t to) {
  auto* r = l->add_range();
  r->set_from(from);
  r->set_to(to);
}

// A flow as routing sees it; every field a condition reads.
struct Flow {
  std::string inbound_tag = "tun";
  net::Network network = net::TCP;
  std::string source = "10.0.0.2";
  std::uint16_t source_port = 40000;
  std::string local = "10.0.0.1";
  std::uint16_t local_port = 1080;
  std::string target = "93.184.216.34";  // an IP or a domain
  std::uint16_t target_port = 443;
  std::string protocol;
  std::string user;
  std::uint16_t vless_route = 0;
  std::map<std::string, std::string> attributes;

  // Builds new session objects on each call, so a test can alter one view, as with SkipDNSResolve,
  // without touching the Flow or a later view. The one network value goes into the source, local
  // and target destinations alike.
  features::routing::session::Context View() const {
    features::routing::session::Context c;
    c.Inbound = std::make_shared<session::Inbound>();
    c.Inbound->Tag = inbound_tag;
    c.Inbound->Source = {net::ParseAddress(source), net::Port(source_port), network};
    c.Inbound->Local = {net::ParseAddress(local), net::Port(local_port), network};
    c.Inbound->VlessRoute = vless_route;
    // An empty user leaves Inbound->User unassigned instead of adding a user with an empty email,
    // so the cases without a user also cover a flow that has none.
    if (!user.empty()) {
      auto u = std::make_shared<common::protocol::MemoryUser>();
      u->Email = user;
      c.Inbound->User = u;
    }
    c.Outbound = std::make_shared<session::Outbound>();
    c.Outbound->Target = {net::ParseAddress(target), net::Port(target_port), network};
    c.Content = std::make_shared<session::Content>();
    c.Content->Protocol = protocol;
    if (!attributes.empty()) c.Content->Attributes = attributes;
    return c;
  }
};

// A failed Init is reported but doesn't stop the test, and the router is returned even then.
std::unique_ptr<Router> MakeRouter(const Config& config) {
  auto r = std::make_unique<Router>();
  error e = r->Init(korrin::Context(), config, nullptr, nullptr, nullptr);
  EXPECT_FALSE(e) << e->Error();
  return r;
}

// The outbound tag the one rule gives the flow, or "" when it does not match.
std::string Pick(const RoutingRule& rule, const Flow& flow) {
  Config c;
  *c.add_rule() = rule;
  // The tag is set on the copy inside the config, so the caller's rule stays unchanged and a case
  // needs no tag of its own.
  c.mutable_rule(0)->set_tag("hit");
  Router r;
  if (error e = r.Init(korrin::Context(), c, nullptr, nullptr, nullptr)) {
    ADD_FAILURE() << e->Error();
    // "?" equals neither "hit" nor "", so a rule that Init refuses can't pass for a rule that
    // merely doesn't match.
    return "?";
  }
  auto view = flow.View();
  auto route = r.PickRoute(view);
  if (!route.ok()) {
    // No match is accepted only as ErrNotEnoughInfo. Another error still returns "", but it marks
    // the test as failed here, so a case that expects no match can't hide it.
    EXPECT_EQ(route.err(), common::ErrNotEnoughInfo());
    return "";
  }
  return (*route)->GetOutboundTag();
}

// One row of the condition table: rule fills in an empty RoutingRule, flow edits a default Flow,
// and match says whether Pick should give "hit".
struct Case {
  const char* name;
  std::function<void(RoutingRule&)> rule;
  std::function<void(Flow&)> flow;
  bool match;
};

TEST(RouterConditionTest, EveryConditionKind) {
  const auto cn = RuleLines("cn-domains.txt");
  const auto ads = RuleLines("ads.txt");
  const auto trackers = RuleLines("trackers.txt");
  const auto cn_ip = RuleLines("cn-ipv4.txt");
  // One empty list is enough to stop the test. The table below calls ads.front() and
  // trackers.back(), which are undefined on an empty vector.
  ASSERT_FALSE(cn.empty() || ads.empty() || trackers.empty() || cn_ip.empty());
  auto none = [](Flow&) {};
  auto domain = [](std::string d) { return [d](Flow& f) { f.target = d; }; };
  // Holds the three lists by reference, and copies of this lambda inside the table refer to the
  // same vectors. They have to stay alive until the loop over the cases is done.
  auto lists = [&](RoutingRule& r) {
    AddDomains(r, cn);
    AddDomains(r, ads);
    AddDomains(r, trackers);
  };
  // Rows often come in pairs around a limit: port 53 matches the range 53 to 53 and 54 doesn't,
  // and local port 1080 lies one above 1079. With 500 to 400 even 450 finds no match. The
  // substr(5) calls drop the first five characters of a list line and use the rest as host name,
  // so the first ads line and the last tracker line need a prefix of that length. For users,
  // "regexp:" with nothing after it is compared as plain text, while the invalid pattern
  // "regexp:(" matches nobody and still lets Init succeed.
  const std::vector<Case> cases = {
      {"inbound tag equal", [](RoutingRule& r) { r.add_inbound_tag("tun"); }, none, true},
      {"inbound tag other", [](RoutingRule& r) { r.add_inbound_tag("dns-vpn"); }, none, false},
      {"inbound tag case", [](RoutingRule& r) { r.add_inbound_tag("TUN"); }, none, false},
      {"inbound tags empty", [](RoutingRule& r) { r.add_inbound_tag(""); r.add_inbound_tag(""); },
       none, false},
      {"inbound tag none on flow", [](RoutingRule& r) { r.add_inbound_tag("tun"); },
       [](Flow& f) { f.inbound_tag = ""; }, false},
      {"network tcp", [](RoutingRule& r) { r.add_networks(net::TCP); }, none, true},
      {"network udp for tcp", [](RoutingRule& r) { r.add_networks(net::UDP); }, none, false},
      {"network udp", [](RoutingRule& r) { r.add_networks(net::UDP); },
       [](Flow& f) { f.network = net::UDP; }, true},
      {"target port 53 of 53", [](RoutingRule& r) { Ports(r.mutable_port_list(), 53, 53); },
       [](Flow& f) { f.target_port = 53; }, true},
      {"target port 54 of 53", [](RoutingRule& r) { Ports(r.mutable_port_list(), 53, 53); },
       [](Flow& f) { f.target_port = 54; }, false},
      {"target port range ends", [](RoutingRule& r) { Ports(r.mutable_port_list(), 400, 443); },
       none, true},
      {"target port from above to", [](RoutingRule& r) { Ports(r.mutable_port_list(), 500, 400); },
       [](Flow& f) { f.target_port = 450; }, false},
      {"source port", [](RoutingRule& r) { Ports(r.mutable_source_port_list(), 40000, 40000); },
       none, true},
      {"local port", [](RoutingRule& r) { Ports(r.mutable_local_port_list(), 1, 1079); }, none,
       false},
      {"vless route", [](RoutingRule& r) { Ports(r.mutable_vless_route_list(), 7, 9); },
       [](Flow& f) { f.vless_route = 8; }, true},
      {"target CIDR", [](RoutingRule& r) { AddIPs(r.mutable_ip(), {"93.184.0.0/16"}); }, none,
       true},
      {"target CIDR reversed", [](RoutingRule& r) { AddIPs(r.mutable_ip(), {"!93.184.0.0/16"}); },
       none, false},
      {"target China list", [&](RoutingRule& r) { AddIPs(r.mutable_ip(), cn_ip); },
       [](Flow& f) { f.target = "1.0.1.7"; }, true},
      {"target China list miss", [&](RoutingRule& r) { AddIPs(r.mutable_ip(), cn_ip); }, none,
       false},
      {"target CIDR on a domain", [](RoutingRule& r) { AddIPs(r.mutable_ip(), {"0.0.0.0/0"}); },
       domain("example.com"), false},
      {"source CIDR", [](RoutingRule& r) { AddIPs(r.mutable_source_ip(), {"10.0.0.0/24"}); },
       none, true},
      {"source CIDR v6", [](RoutingRule& r) { AddIPs(r.mutable_source_ip(), {"fd00::/8"}); },
       [](Flow& f) { f.source = "fd00::5"; }, true},
      {"local CIDR", [](RoutingRule& r) { AddIPs(r.mutable_local_ip(), {"10.0.0.1/32"}); }, none,
       true},
      {"domain suffix list", lists, domain("www.baidu.com"), true},
      {"domain suffix itself", lists, domain("baidu.com"), true},
      {"domain full list", lists, domain(ads.front().substr(5)), true},
      {"domain full not sub", lists, domain("x." + ads.front().substr(5)), false},
      {"domain tracker", lists, domain(trackers.back().substr(5)), true},
      {"domain upper case", lists, domain("WWW.BAIDU.COM"), true},
      {"domain elsewhere", lists, domain("example.org"), false},
      {"domain on an IP target", lists, none, false},
      {"domain keyword", [](RoutingRule& r) { AddDomains(r, {"keyword:ample"}); },
       domain("www.example.org"), true},
      {"domain regexp", [](RoutingRule& r) { AddDomains(r, {"regexp:^ww[a-z]\\."}); },
       domain("www.example.org"), true},
      {"domain regexp miss", [](RoutingRule& r) { AddDomains(r, {"regexp:^ww[a-z]\\."}); },
       domain("mail.example.org"), false},
      {"protocol prefix", [](RoutingRule& r) { r.add_protocol("http"); },
       [](Flow& f) { f.protocol = "http1"; }, true},
      {"protocol none sniffed", [](RoutingRule& r) { r.add_protocol("tls"); }, none, false},
      {"user plain", [](RoutingRule& r) { r.add_user_email("a@x"); },
       [](Flow& f) { f.user = "a@x"; }, true},
      {"user regexp", [](RoutingRule& r) { r.add_user_email("regexp:^a"); },
       [](Flow& f) { f.user = "alice"; }, true},
      {"user regexp word alone", [](RoutingRule& r) { r.add_user_email("regexp:"); },
       [](Flow& f) { f.user = "regexp:"; }, true},
      {"user bad regexp", [](RoutingRule& r) { r.add_user_email("regexp:("); },
       [](Flow& f) { f.user = "("; }, false},
      {"attribute upper key", [](RoutingRule& r) { (*r.mutable_attributes())[":METHOD"] = "GE"; },
       [](Flow& f) { f.attributes[":method"] = "GET"; }, true},
      {"attribute none", [](RoutingRule& r) { (*r.mutable_attributes())[":method"] = "GET"; },
       none, false},
      // The machine the core runs on, in any case; another system's name never holds.
      {"local os linux", [](RoutingRule& r) { r.add_local_os("Linux"); }, none, true},
      {"local os darwin", [](RoutingRule& r) { r.add_local_os("darwin"); }, none, false},
      {"process of a remote source", [](RoutingRule& r) { r.add_process("self/"); }, none, false},
      {"all conditions together",
       [&](RoutingRule& r) {
         r.add_inbound_tag("tun");
         r.add_networks(net::TCP);
         Ports(r.mutable_port_list(), 443, 443);
         AddIPs(r.mutable_source_ip(), {"10.0.0.0/8"});
         lists(r);
       },
       domain("news.baidu.com"), true},
  };
  for (const auto& c : cases) {
    // Rule and flow are new for each case, since the lambdas only add to what they are given and
    // leftovers would change the next result.
    RoutingRule rule;
    c.rule(rule);
    Flow flow;
    c.flow(flow);
    EXPECT_EQ(Pick(rule, flow), c.match ? "hit" : "") << c.name;
  }
}

// Needs a live connection, because the process condition is looked up from the addresses and ports
// of the flow. The test listens on loopback, lets socat connect, and builds a Flow from the two
// real ports.
TEST(RouterConditionTest, ProcessOfARealSocket) {
  // A listener of ours; socat, a program nobody here wrote, connects to it.
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  // The zeroed struct leaves sin_port at 0, so bind lets the kernel choose a free port and
  // parallel runs don't collide.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 4), 0);
  // Overwrites the struct with the address really bound, which is the only way to learn the port
  // that the kernel chose.
  ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  // The shell command exits with 0 when socat is found. GTEST_SKIP returns from the test at once,
  // so the listener has to be closed before it.
  if (transport::internet::testing::RunProgram({"sh", "-c", "command -v socat >/dev/null"}) != 0) {
    close(ls);
    GTEST_SKIP() << "socat is missing";
  }
  // Runs in a thread because accept below has to be reached while the program is still running.
  // The sleep keeps socat's standard input open for three seconds; with input at its end socat
  // would soon hang up, and the lookups need its socket to exist.
  std::thread client([port] {
    transport::internet::testing::RunProgram(
        {"sh", "-c", "sleep 3 | socat - TCP:127.0.0.1:" + std::to_string(port)});
  });
  sockaddr_in peer{};
  len = sizeof peer;
  // Blocks until socat has connected. The kernel fills peer with the client's end, and its port
  // becomes the source port of the flow.
  int c = accept(ls, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_GE(c, 0);
  Flow flow;
  flow.source = "127.0.0.1";
  flow.source_port = ntohs(peer.sin_port);
  flow.target = "127.0.0.1";
  flow.target_port = static_cast<std::uint16_t>(port);
  std::string socat_path;
  {
    char buf[4096];
    // readlink -f follows symbolic links, so the path names the real executable and not a link to
    // it. fgets keeps the line end, which is stripped afterwards because a process entry has to
    // match the path exactly.
    FILE* p = popen("readlink -f \"$(command -v socat)\"", "r");
    if (p && fgets(buf, sizeof buf, p)) socat_path = buf;
    if (p) pclose(p);
    while (!socat_path.empty() && socat_path.back() == '\n') socat_path.pop_back();
  }
  // The + 1 keeps the closing slash, so /usr/bin/socat gives /usr/bin/. The folder entries in the
  // table all end in a slash.
  const std::string folder = socat_path.substr(0, socat_path.rfind('/') + 1);
  struct ProcCase {
    std::vector<std::string> entries;
    bool match;
  };
  // The program matches by name, by name with .exe, by full path and by folder. "self/" must fail
  // here, since the source port belongs to socat and not to the test process.
  const std::vector<ProcCase> cases = {
      {{"socat"}, true},     {{"socat.exe"}, true}, {{socat_path}, true}, {{folder}, true},
      {{"curl"}, false},     {{"self/"}, false},    {{"/nowhere/"}, false},
  };
  for (const auto& pc : cases) {
    RoutingRule rule;
    for (const auto& e : pc.entries) rule.add_process(e);
    EXPECT_EQ(Pick(rule, flow), pc.match ? "hit" : "") << pc.entries[0];
  }
  // Our own accepted socket, seen from the other end, is ours.
  Flow self = flow;
  // Only the ports change places, as both addresses are 127.0.0.1. If the listener has port 50000
  // and socat 40100, the flow now runs from 50000 to 40100, and that is the socket accepted as c.
  self.source_port = static_cast<std::uint16_t>(port);
  self.target_port = ntohs(peer.sin_port);
  RoutingRule own;
  own.add_process("self/");
  EXPECT_EQ(Pick(own, self), "hit");
  // c has to stay open up to here, because the "self/" lookup above searches for it. The join
  // comes last and waits until the client thread has finished.
  close(c);
  close(ls);
  client.join();
}

TEST(FindProcessTest, ErrorsNameTheFlow) {
  auto remote = net::FindProcess("tcp", "203.0.113.9", 1234, "", 0);
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.err(), net::ErrSourceNotLocal());
  EXPECT_EQ(remote.err()->Error(), "common/net: the source address is not from local machine.");
  auto text = net::FindProcess("udp", "not-an-ip", 1234, "", 0);
  EXPECT_EQ(text.err(), net::ErrSourceNotLocal());
  // Port 1 of loopback: nobody holds it.
  auto nobody = net::FindProcess("tcp", "127.0.0.1", 1, "127.0.0.1", 2);
  ASSERT_FALSE(nobody.ok());
  EXPECT_NE(nobody.err()->Error().find(
                "process not found for tcp connection from 127.0.0.1:1 to 127.0.0.1:2"),
            std::string::npos)
      << nobody.err()->Error();
}

TEST(RouterTest, RuleListAndErrors) {
  // An outbound tag and a rule tag only label a rule. With no field that tests the flow,
  // BuildCondition is expected to refuse it.
  RoutingRule empty;
  empty.set_tag("x");
  empty.set_rule_tag("r");
  auto cond = BuildCondition(empty);
  ASSERT_FALSE(cond.ok());
  EXPECT_EQ(cond.err()->Error(), "app/router: this rule has no effective fields");

  Config dup;
  for (int i = 0; i < 2; ++i) {
    auto* r = dup.add_rule();
    r->set_tag("proxy");
    r->set_rule_tag("same");
    // Gives both rules a valid condition, so the repeated rule tag is the only thing left for Init
    // to object to.
    r->add_inbound_tag("tun");
  }
  Router r;
  error e = r.Init(korrin::Context(), dup, nullptr, nullptr, nullptr);
  ASSERT_TRUE(e);
  EXPECT_NE(e->Error().find("duplicate ruleTag same"), std::string::npos) << e->Error();

  Config ok;
  // Makes the rules out-a, out-b and out-, whose rule tags are "a", "b" and empty, each matching
  // UDP.
  for (const char* tag : {"a", "b", ""}) {
    auto* rr = ok.add_rule();
    rr->set_tag(std::string("out-") + tag);
    rr->set_rule_tag(tag);
    rr->add_networks(net::UDP);
  }
  // The first rule now asks for the inbound tag "dns". The UDP flow below arrives on "tun", passes
  // over that rule and reaches "b", which shows that rules are tried in order.
  ok.mutable_rule(0)->clear_networks();
  ok.mutable_rule(0)->add_inbound_tag("dns");
  auto owned = MakeRouter(ok);
  Router& router = *owned;
  ASSERT_EQ(router.ListRule().size(), 3u);
  EXPECT_EQ(router.ListRule()[1]->GetOutboundTag(), "out-b");
  Flow f;
  f.network = net::UDP;
  auto view = f.View();
  auto route = router.PickRoute(view);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ((*route)->GetRuleTag(), "b");
  EXPECT_EQ((*route)->GetTargetPort().Value(), 443);
  // An empty tag is an error even though the third rule has an empty rule tag, whereas a tag that
  // no rule carries is no error and changes nothing.
  EXPECT_EQ(router.RemoveRule("")->Error(), "app/router: empty tag name!");
  EXPECT_FALSE(router.RemoveRule("nobody"));
  EXPECT_FALSE(router.RemoveRule("b"));
  // With "b" gone the same view falls through to the last rule, so a removal takes effect on the
  // next pick.
  route = router.PickRoute(view);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ((*route)->GetOutboundTag(), "out-");

  // An append that repeats a rule tag leaves the rules in force.
  Config again;
  *again.add_rule() = ok.rule(0);
  EXPECT_TRUE(router.ReloadRules(again, true));
  EXPECT_EQ(router.ListRule().size(), 2u);
  // With false the new rules replace the old list instead of joining it. The rule tag "a" then has
  // nothing to clash with, and the count goes from 2 to 1.
  EXPECT_FALSE(router.ReloadRules(again, false));
  EXPECT_EQ(router.ListRule().size(), 1u);

  // A config without rules passes Init and leads to no decision, not to a fault.
  Config no_rules;
  auto bare = MakeRouter(no_rules);
  EXPECT_EQ(bare->PickRoute(view).err(), common::ErrNotEnoughInfo());
}

// Answers one name, counting the lookups.
class OneNameDNS final : public features::dns::Client {
 public:
  error Start() override { return nullptr; }
  error Close() override { return nullptr; }
  features::dns::LookupResult LookupIP(const std::string& domain,
                                       const features::dns::IPOption&) override {
    // Counts before looking at the name, so a failed lookup counts too; the unknown.test case
    // relies on that.
    ++lookups;
    if (domain == "known.test") return {{net::ParseAddress("10.9.9.9")}, 60, nullptr};
    return {{}, 0, common::errors::New("no such name")};
  }
  // A plain int without a lock, so picks that reach this client must not run at the same time.
  int lookups = 0;
};

// Checks which strategies resolve a domain for address rules, and how many lookups one pick costs.
TEST(RouterTest, DomainStrategies) {
  auto dns = std::make_shared<OneNameDNS>();
  struct StrategyCase {
    Config::DomainStrategy strategy;
    std::string target;
    bool skip;
    std::string want;  // outbound tag, "" for no match
    int lookups;
  };
  const std::vector<StrategyCase> cases = {
      {Config::AsIs, "known.test", false, "", 0},
      {Config::IpIfNonMatch, "known.test", false, "by-ip", 1},
      {Config::IpIfNonMatch, "known.test", true, "", 0},
      {Config::IpOnDemand, "known.test", false, "by-ip", 1},
      {Config::IpOnDemand, "unknown.test", false, "", 1},
      {Config::IpIfNonMatch, "10.9.9.9", false, "by-ip", 0},
  };
  for (const auto& sc : cases) {
    // The client is shared by all the cases, so the count has to start again for each.
    dns->lookups = 0;
    Config c;
    c.set_domain_strategy(sc.strategy);
    auto* r = c.add_rule();
    r->set_tag("by-ip");
    AddIPs(r->mutable_ip(), {"10.9.9.0/24"});
    auto* r2 = c.add_rule();  // a second address rule must not look up again
    r2->set_tag("other");
    AddIPs(r2->mutable_ip(), {"10.8.0.0/16"});
    Router router;
    ASSERT_FALSE(router.Init(korrin::Context(), c, dns, nullptr, nullptr));
    Flow f;
    f.target = sc.target;
    auto view = f.View();
    // Flow has no field for this flag, so it is set on the finished view, before the pick reads
    // it.
    view.Content->SkipDNSResolve = sc.skip;
    auto route = router.PickRoute(view);
    EXPECT_EQ(route.ok() ? (*route)->GetOutboundTag() : "", sc.want) << sc.target << sc.strategy;
    EXPECT_EQ(dns->lookups, sc.lookups) << sc.target << sc.strategy;
  }
}


// Looks for the text anywhere inside a captured line, so whatever the logger puts around it
// doesn't matter.
bool Logged(const testutil::LogCapture& logs, const std::string& text) {
  for (const auto& l : logs.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A router driven by a script file; Start has run.
struct ScriptRouter {
  // Declared before the router, so it is constructed first and destroyed last: the script's
  // directory object outlives the router that was given its path.
  testutil::ScriptDir dir;
  Router router;
  // Both errors are kept instead of asserted, because some tests expect them. A test that needs a
  // working router has to check start first.
  error init, start;

  ScriptRouter(const std::string& source, std::shared_ptr<features::dns::Client> dns = nullptr) {
    Config c;
    c.set_script(dir.Write("route.lua", source));
    // This rule would match the default flow, which arrives on "tun". If rules were consulted
    // after all, "rule" would turn up in the answer.
    auto* r = c.add_rule();  // never used while a script routes
    r->set_tag("rule");
    r->add_inbound_tag("tun");
    init = router.Init(korrin::Context(), c, std::move(dns), nullptr, nullptr);
    // Start runs only after a successful Init. Otherwise start repeats the Init error, so checking
    // start alone covers both steps.
    start = init ? init : router.Start();
  }
  ~ScriptRouter() { router.Close(); }

  // The outbound and rule tag, or "error: " and the pick's error.
  std::string Pick(const Flow& f) {
    // An empty rule tag still leaves the separator: "direct|" means outbound "direct" and no rule
    // tag.
    auto view = f.View();
    auto route = router.PickRoute(view);
    if (!route.ok()) return "error: " + route.err()->Error();
    EXPECT_EQ((*route)->GetTargetPort(), net::Port(f.target_port)) << "the route keeps the flow's context";
    return (*route)->GetOutboundTag() + "|" + (*route)->GetRuleTag();
  }
};

constexpr char kAnswers[] = R"(
local router = require('korrin.router')
local dns = require('korrin.dns')
function HandleRoute(ctx, inbound, sport, tport, lport, domain, network, protocol, user, vless, skip)
  if domain == 'nothing.test' then return end
  if domain == 'direct.test' then return 'direct' end
  if domain == 'tagged.test' then return 'proxy', 'r1' end
  if domain == 'empty.test' then return '', 'r1' end
  if domain == 'number.test' then return 42 end
  if domain == 'badrule.test' then return 'proxy', {} end
  if domain == 'err.test' then return nil, nil, 'refused by the script' end
  if domain == 'errtags.test' then return 'proxy', 'r1', 'refused anyway' end
  if domain == 'errnum.test' then return 'proxy', nil, 7 end
  if domain == 'raise.test' then error('raised') end
  if domain == 'args.test' then
    return table.concat({inbound, sport, tport, lport, network, protocol, user, vless, tostring(skip)}, ',')
  end
  if domain == 'constants.test' then
    return router.LocalOS .. ' ' .. router.NetworkUnknown .. router.NetworkTCP .. router.NetworkUDP .. router.NetworkUNIX
  end
  if domain == 'lists.test' then
    local s, t = ctx:GetSourceIPs(), ctx:GetTargetIPs()
    return #s .. ':' .. s[1][1] .. '.' .. s[1][4] .. ' target ' .. tostring(t == nil) .. ' local ' .. #ctx:GetLocalIPs()
  end
  if domain == '' then
    local t = ctx:GetTargetIPs()
    return 'target ' .. #t .. ':' .. t[1][1] .. '.' .. t[1][4]
  end
  if domain == 'readonly.test' then local s = ctx:GetSourceIPs(); s[1] = s[1] end
  if domain == 'attrs.test' then
    local a = ctx:GetAttributes()
    return tostring(a[':method']) .. ' ' .. tostring(a[':METHOD']) .. ' ' .. tostring(a[':path'])
  end
  if domain == 'notctx.test' then return ctx.GetSourceIPs({}) end
  if domain == 'balancer.test' then local o, e = router.PickOutbound('lb'); return o, nil, e end
  if domain == 'balnum.test' then return router.PickOutbound(1) end
  if domain == 'unix.test' then local pid, name, path, e = router.FindProcess(ctx); return nil, nil, e end
  if domain == 'fpctx.test' then return router.FindProcess('x') end
  if domain == 'dns.test' then
    local ips, ttl, e = dns.Query('known.test', true, false, false)
    return 'dns ' .. #ips .. ':' .. ips[1][1] .. '.' .. ips[1][4] .. ' ' .. ttl
  end
  if domain == 'sandbox.test' then
    return table.concat({type(io), type(os.execute), type(os.getenv), type(loadstring), type(dofile),
      type(load), type(debug), type(package and package.loadlib)}, ',')
  end
  return 'fallback', 'last'
end
)";

// What the script answers decides the pick: tags, no decision, or the
// script's error, and the faults of wrong answers.
TEST(RoutingScript, AnswersAsTheScriptReturnsThem) {
  ScriptRouter sr(kAnswers, std::make_shared<OneNameDNS>());
  ASSERT_FALSE(sr.start) << sr.start->Error();
  // Built from the error itself, so an expected "no decision" follows its wording.
  const std::string none = "error: " + common::ErrNotEnoughInfo()->Error();
  struct Case {
    std::string target;
    std::string want;  // whole answer, or the error's text after "error: ... "
    std::function<void(Flow&)> edit = nullptr;
  };
  const std::vector<Case> cases = {
      {"nothing.test", none},
      {"direct.test", "direct|"},
      {"Tagged.TEST", "proxy|r1"},
      {"empty.test", none},
      {"number.test", "error: routing script outboundTag must be a string or nil"},
      {"badrule.test", "error: routing script ruleTag must be a string"},
      {"err.test", "error: refused by the script"},
      {"errtags.test", "error: refused anyway"},
      {"errnum.test", "error: routing script error must be an error or string"},
      {"raise.test", "error: raised"},
      {"args.test", "tun,40000,443,1080,2,http,me@test,7,false|",
       [](Flow& f) {
         f.protocol = "http";
         f.user = "me@test";
         f.vless_route = 7;
       }},
      {"constants.test", "linux 0234|"},
      {"lists.test", "1:10.2 target true local 1|"},
      {"192.0.2.9", "target 1:192.9|"},
      {"readonly.test", "error: slice is read-only"},
      {"attrs.test", "GET nil nil|", [](Flow& f) { f.attributes[":method"] = "GET"; }},
      {"notctx.test", "error: routing context expected"},
      {"balancer.test", "error: balancer lb not found"},
      {"balnum.test", "error: balancer tag must be a string"},
      {"unix.test", "error: process lookup requires TCP or UDP", [](Flow& f) { f.network = net::UNIX; }},
      {"fpctx.test", "error: routing context expected"},
      {"dns.test", "dns 1:10.9 60|"},
      {"sandbox.test", "nil,nil,nil,nil,nil,nil,nil,nil|"},
      {"other.test", "fallback|last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Flow f;
    f.target = c.target;
    if (c.edit) c.edit(f);
    std::string got = sr.Pick(f);
    // Errors are compared loosely, since other text may surround the script's own message: the
    // answer must begin with "error: " and contain the rest, which substr(7) yields by cutting
    // those seven characters. No decision is compared whole, so ErrNotEnoughInfo has to arrive
    // with nothing added.
    if (c.want.rfind("error: ", 0) == 0 && c.want != none) {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
      EXPECT_NE(got.find(c.want.substr(7)), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Skipping DNS reaches the script as its last argument; no rule, no domain
// strategy and no lookup take part while it routes.
TEST(RoutingScript, ReplacesRulesAndResolution) {
  auto dns = std::make_shared<OneNameDNS>();
  ScriptRouter sr(R"(
function HandleRoute(ctx, inbound, sport, tport, lport, domain, network, protocol, user, vless, skip)
  return tostring(skip) .. ' ' .. tostring(ctx:GetTargetIPs())
end
)", dns);
  ASSERT_FALSE(sr.start) << sr.start->Error();
  Flow f;
  f.target = "known.test";
  auto view = f.View();
  // Changes this view only. The later sr.Pick(f) builds its own from the same Flow, which is why
  // the first argument shown goes from "true" to "false".
  view.Content->SkipDNSResolve = true;
  auto route = sr.router.PickRoute(view);
  ASSERT_TRUE(route.ok()) << route.err()->Error();
  EXPECT_EQ((*route)->GetOutboundTag(), "true nil");
  EXPECT_EQ(sr.Pick(f), "false nil|");
  // The router was given a DNS client, and both picks ask for the target IPs of a name it could
  // resolve. The "nil" answers and a count of zero show that asking doesn't start a lookup.
  EXPECT_EQ(dns->lookups, 0);
}

// A state lives on after a normal return, an error value included; a raised
// error or the time limit closes it, and the next pick gets a fresh one.
TEST(RoutingScript, StatesAfterFaults) {
  // n is a global of the script, so it lives as long as its Lua state and counts the calls that
  // state has served. A result of 1 means a new state.
  ScriptRouter sr(R"(
n = 0
function HandleRoute(ctx, inbound, sport, tport, lport, domain)
  n = n + 1
  if domain == 'raise.test' then error('raised') end
  if domain == 'err.test' then return nil, nil, 'err ' .. n end
  if domain == 'spin.test' then while true do end end
  return 'state ' .. n
end
)");
  ASSERT_FALSE(sr.start) << sr.start->Error();
  auto pick = [&](const char* d) {
    Flow f;
    f.target = d;
    return sr.Pick(f);
  };
  // The order matters, as each pick builds on the one before. The first three share a state and
  // count 1, 2, 3; raise.test ends it, so the next pick shows 1 again. spin.test then takes that
  // state to 2 before it is stopped, and the last pick starts once more at 1.
  EXPECT_EQ(pick("a.test"), "state 1|");
  EXPECT_NE(pick("err.test").find("err 2"), std::string::npos);
  EXPECT_EQ(pick("a.test"), "state 3|");
  EXPECT_NE(pick("raise.test").find("raised"), std::string::npos);
  EXPECT_EQ(pick("a.test"), "state 1|");
  const std::string spun = pick("spin.test");  // the 6-second limit
  EXPECT_NE(spun.find("context deadline exceeded"), std::string::npos) << spun;
  EXPECT_EQ(pick("a.test"), "state 1|");
}

TEST(RoutingScript, LoadFaultsStopTheRouter) {
  testutil::ScriptDir dir;
  Config c;
  // The suffix turns the path of a file just written into one that doesn't exist, in a directory
  // that does.
  c.set_script(dir.Write("x.lua", "") + ".gone");
  Router missing;
  error e = missing.Init(korrin::Context(), c, nullptr, nullptr, nullptr);
  ASSERT_TRUE(e);
  // rfind with position 0 can match only at the start, so this checks the prefix of the message
  // and leaves open what follows.
  EXPECT_EQ(e->Error().rfind("app/router: failed to prepare routing script > ", 0), 0u) << e->Error();
  // A syntax error is already reported by Init, with the script's file name and line.
  ScriptRouter broken("function HandleRoute(");
  ASSERT_TRUE(broken.init);
  EXPECT_NE(broken.init->Error().find("failed to prepare routing script > "), std::string::npos);
  EXPECT_NE(broken.init->Error().find("route.lua:1: <name> or '...' expected near '<eof>'"), std::string::npos)
      << broken.init->Error();

  struct Case {
    const char* source;
    const char* cause;
  };
  // These sources are valid Lua, so the fault appears only when the script is run. The error is
  // expected to say so, with "failed to initialize" in place of "failed to prepare".
  for (const Case& k : std::vector<Case>{
           {"x = 1", "routing script must define HandleRoute(...)"},
           {"HandleRoute = 'not a function'", "routing script must define HandleRoute(...)"},
           {"error('top level fails')", "top level fails"},
       }) {
    SCOPED_TRACE(k.source);
    // The capture has to exist before the ScriptRouter, whose constructor already runs Init and
    // Start and so writes the log lines.
    testutil::LogCapture logs;
    ScriptRouter sr(k.source);
    ASSERT_TRUE(sr.start);
    EXPECT_NE(sr.start->Error().find("failed to initialize routing script"), std::string::npos) << sr.start->Error();
    EXPECT_NE(sr.start->Error().find(k.cause), std::string::npos) << sr.start->Error();
    EXPECT_FALSE(Logged(logs, "routing script initialized"));
  }
  testutil::LogCapture logs;
  ScriptRouter good("function HandleRoute() return 'direct' end");
  EXPECT_FALSE(good.start);
  EXPECT_TRUE(Logged(logs, "routing script initialized"));
}

// Flows routed at once each get a state of their own.
TEST(RoutingScript, ConcurrentPicks) {
  // busy is a global of the Lua state and is true only while a call runs. A second flow entering
  // the same state in that time would see it and return 'state shared'; the loop makes that time
  // longer.
  ScriptRouter sr(R"(
busy = false
function HandleRoute(ctx, inbound, sport)
  if busy then return nil, nil, 'state shared' end
  busy = true
  local x = 0
  for i = 1, 2000 do x = x + i end
  busy = false
  return 'port ' .. sport
end
)");
  ASSERT_FALSE(sr.start) << sr.start->Error();
  std::vector<std::thread> threads;
  // Atomic because eight threads may count a wrong answer at the same moment.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is shared by reference
    // and has to outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Flow f;
        // Each thread uses its own source port, so an answer delivered to the wrong flow is
        // noticed too. Thread 3 expects "port 1003|" fifty times.
        f.source_port = static_cast<std::uint16_t>(1000 + t);
        if (sr.Pick(f) != "port " + std::to_string(1000 + t) + "|") ++wrong;
      }
    });
  }
  // Joining comes before the count is read, so all 400 picks are included and no thread outlives
  // the router.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korrin::app::router
