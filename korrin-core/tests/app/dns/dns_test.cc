// The DNS client feature over scripted name servers: which servers a name
// goes to, static hosts before them, serial and parallel lookups, the merged
// failure, the per-server filters, deadline and tag, and construction errors.
#include "app/dns/dns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"
#include "common/geodata/rule_parser.h"
#include "common/lua/lua_test_util.h"
#include "common/session/session.h"
#include "common/signal/waitable.h"
#include "testutil/log_capture.h"

namespace korrin::app::dns {
namespace {

using namespace std::chrono_literals;
using features::dns::IPOption;
using features::dns::LookupResult;
namespace net = common::net;

// The first two flags choose the address family, IPv4 then IPv6, so each constant asks for exactly
// one family; the third flag is set in both.
constexpr IPOption kA{true, false, true};
constexpr IPOption kAAAA{false, true, true};

// A name server whose answer the test scripts; it records what it was asked
// and the tag and deadline of each query.
class FakeServer final : public Server {
 public:
  // One scripted outcome. The addresses are text and are parsed anew for each query; a default
  // Reply gives no addresses and a null error.
  struct Reply {
    std::vector<std::string> ips;
    error err;
  };
  FakeServer(std::string name, bool cache) : name_(std::move(name)), cache_(cache) {}

  bool IsDisableCache() const override { return !cache_; }
  std::string Name() const override { return name_; }
  // Records the name, tag and remaining time before it can block, so a test can see through
  // Asked() that a query has arrived while its answer is still pending.
  LookupResult QueryIP(const Context& ctx, const std::string& domain, const IPOption&) override {
    std::unique_lock lock(mu_);
    asked_.push_back(domain);
    auto in = common::session::InboundFromContext(ctx);
    tag_ = in ? in->Tag : "";
    // Measured on arrival against the system clock, not a fake one. A query without a deadline
    // leaves the value of the previous query in place.
    if (auto d = ctx.Deadline()) left_ = *d - common::clock::System().Now();
    // Read once on arrival: Silence(false) does not release a query that is already waiting here,
    // only its context can.
    if (silent_) {
      // No answer comes: the lookup ends with its deadline, as a cached
      // transport's does.
      lock.unlock();
      // The mutex is released before this wait. With it held, Asked() and Silence() would block
      // the test thread, which may be the one that has to advance the clock or cancel the context.
      common::signal::Wait(ctx.Done());
      return {{}, 0, ErrRecordNotFound()};
    }
    // The wait gives up the mutex, so Set and Open can run meanwhile. The reply is read only after
    // the gate opens, so a Set made during a Hold still decides the answer.
    gate_cv_.wait(lock, [&] { return open_; });
    LookupResult r;
    for (const auto& ip : reply_.ips) r.ips.push_back(net::ParseAddress(ip));
    // Fixed for every reply, which lets a test tell a server's answer from a static host's, whose
    // TTL is 10.
    r.ttl = 60;
    r.err = reply_.err;
    // Counted just before returning, so WaitAnswered proves that the server has replied, not that
    // the lookup has already handled the reply. Silent queries are not counted.
    ++answered_;
    answered_cv_.notify_all();
    return r;
  }
  void Close() override { closed_ = true; }

  void Set(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  // Answers nothing, ever.
  void Silence(bool on) {
    std::lock_guard lock(mu_);
    silent_ = on;
  }
  // Holds every query until Open.
  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    // Changed under the mutex, so a query that is about to wait cannot miss the wake-up. The gate
    // then stays open for later queries until the next Hold.
    open_ = true;
    gate_cv_.notify_all();
  }
  // Compares with the total since construction, not since this call: WaitAnswered(1) returns at
  // once if any earlier query was answered.
  void WaitAnswered(int n) {
    std::unique_lock lock(mu_);
    answered_cv_.wait(lock, [&] { return answered_ >= n; });
  }
  std::vector<std::string> Asked() {
    // Returns a copy made under the lock, since lookup threads may append to the list at the same
    // time.
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::string Tag() {
    std::lock_guard lock(mu_);
    return tag_;
  }
  common::clock::Duration Left() {
    std::lock_guard lock(mu_);
    return left_;
  }
  bool closed() const { return closed_; }

 private:
  const std::string name_;
  const bool cache_;
  std::mutex mu_;
  std::condition_variable gate_cv_, answered_cv_;
  Reply reply_;
  // Open from the start, so a server answers immediately unless a test calls Hold.
  bool open_ = true;
  bool silent_ = false;
  int answered_ = 0;
  std::vector<std::string> asked_;
  std::string tag_;
  common::clock::Duration left_{};
  // Atomic because closed() reads it without taking mu_.
  std::atomic<bool> closed_{false};
};

// The servers of one feature, by the domain text of their address.
struct Fakes {
  // Shares ownership with the feature, so a test can still inspect a server after the feature has
  // closed. A second server with the same address text replaces the first one here.
  std::map<std::string, std::shared_ptr<FakeServer>> by_name;
  bool cache = false;
  // The returned function holds a pointer to this object, so the Fakes must stay in place for as
  // long as the factory may be called. It reads cache at each call, so cache has to be set before
  // the feature is built.
  ServerFactory Factory() {
    return [this](const Context&, const ServerSpec& s) -> Result<std::shared_ptr<Server>> {
      auto f = std::make_shared<FakeServer>(s.address.String(), cache);
      by_name[s.address.String()] = f;
      return std::shared_ptr<Server>(f);
    };
  }
  // Uses at(), so a name for which no server was created throws instead of adding a null entry.
  FakeServer& operator[](const std::string& n) { return *by_name.at(n); }
};

// Puts the name in as a domain address whatever it looks like. Tests rely on that to pass
// "localhost" or a whole https URL, as the transport is chosen from this text.
NameServer NS(const std::string& name, std::vector<std::string> domains = {}) {
  NameServer ns;
  ns.mutable_address()->mutable_address()->set_domain(name);
  auto rules = common::geodata::ParseDomainRules(domains, common::geodata::Domain::RootDomain);
  EXPECT_TRUE(rules.ok());
  for (auto& r : *rules) *ns.add_domain() = r;
  return ns;
}

// Builds one static host entry. The proxied text is either another name to look up, such as
// "real.test", or "#" and a response code: "#3" makes the lookup fail with rcode 3.
Config::HostMapping Host(const std::string& rule, const std::string& proxied,
                         std::vector<std::string> ips = {}) {
  Config::HostMapping m;
  auto rules = common::geodata::ParseDomainRules({rule}, common::geodata::Domain::RootDomain);
  EXPECT_TRUE(rules.ok());
  *m.mutable_domain() = (*rules)[0];
  m.set_proxied_domain(proxied);
  for (const auto& ip : ips) {
    auto a = net::ParseAddress(ip);
    auto v = a.IPView();
    // The field carries the raw address bytes, not the text form.
    m.add_ip(std::string(v.begin(), v.end()));
  }
  return m;
}

// Reports a construction error and returns null, so callers assert on the pointer before using it.
// The fakes exist once this returns, which is why their replies are scripted after it and not
// before.
std::shared_ptr<DNS> Make(const Config& c, Fakes& f) {
  auto d = DNS::New(Context(), c, nullptr, f.Factory());
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.err()->Error());
  return d.ok() ? *d : nullptr;
}

// Keeps the order of the clients, so comparing the result checks the order of servers as well as
// the choice.
std::vector<std::string> Names(const std::vector<std::shared_ptr<app::dns::Client>>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c->Name());
  return out;
}

std::vector<std::string> Texts(const LookupResult& r) {
  std::vector<std::string> out;
  for (const auto& a : r.ips) out.push_back(a.String());
  return out;
}

// Checks only the list that sortClients gives; no query is made. Servers whose rule matches come
// first, then the others as fallbacks, unless a flag cuts the list short.
TEST(DNSServerOrder, RulesThenFallbackAsConfigured) {
  struct Case {
    const char* what;
    std::vector<NameServer> servers;
    bool disableFallback, disableFallbackIfMatch;
    const char* domain;
    std::vector<std::string> want;
  };
  // Takes the server by value and returns the changed copy, so it can wrap NS(...) inside the
  // table below.
  auto skip = [](NameServer ns) {
    ns.set_skipfallback(true);
    return ns;
  };
  auto final_ = [](NameServer ns) {
    ns.set_finalquery(true);
    return ns;
  };
  const std::vector<Case> cases = {
      {"no rules: configuration order", {NS("a"), NS("b")}, false, false, "x.com", {"a", "b"}},
      {"matched server first", {NS("a"), NS("b", {"domain:x.com"})}, false, false, "www.X.com", {"b", "a"}},
      {"finalQuery ends the list despite fallback",
       {NS("a"), final_(NS("b", {"domain:x.com"})), NS("c")}, false, false, "x.com", {"b"}},
      {"finalQuery in fallback ends it", {NS("a"), final_(NS("b")), NS("c")}, false, false, "y.com",
       {"a", "b"}},
      {"disableFallbackIfMatch, a match: only matched",
       {NS("a"), NS("b", {"domain:x.com"})}, false, true, "x.com", {"b"}},
      {"disableFallbackIfMatch, no match: all", {NS("a"), NS("b", {"domain:x.com"})}, false, true, "y.com",
       {"a", "b"}},
      {"skipFallback servers are not fallbacks", {skip(NS("a")), NS("b")}, false, false, "y.com", {"b"}},
      {"all skipFallback: the first alone", {skip(NS("a")), skip(NS("b"))}, false, false, "y.com", {"a"}},
      {"disableFallback: the first alone", {NS("a"), NS("b")}, true, false, "y.com", {"a"}},
      {"rules of one server taken once", {NS("a", {"domain:x.com", "full:www.x.com"}), NS("b")}, false,
       false, "www.x.com", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    for (const auto& s : c.servers) *config.add_name_server() = s;
    config.set_disablefallback(c.disableFallback);
    config.set_disablefallbackifmatch(c.disableFallbackIfMatch);
    Fakes f;
    // Has to exist before sortClients runs, since the warning checked below is logged there or
    // while the feature is built.
    testutil::LogCapture logs(common::log::Warning);
    auto d = Make(config, f);
    ASSERT_TRUE(d);
    EXPECT_EQ(Names(d->sortClients(c.domain)), c.want);
    bool warned = false;
    for (const auto& l : logs.Lines()) warned |= l.find("will use the first DNS: a") != std::string::npos;
    // The case's description doubles as the expectation: a warning must appear exactly when the
    // text contains "alone". Rewording a case can therefore change what it tests.
    EXPECT_EQ(warned, std::string(c.what).find("alone") != std::string::npos);
  }
}

// Follows one lookup through the steps that come before a server is asked: trimming the final dot,
// the family filter and the static hosts. Server a answers everything that reaches it, so its
// record shows which names got through.
TEST(DNSLookup, HostsNamesAndFamiliesBeforeTheServers) {
  Config config;
  config.set_query_strategy(USE_IP4);
  *config.add_name_server() = NS("a");
  *config.add_static_hosts() = Host("domain:blocked.test", "#3");
  *config.add_static_hosts() = Host("full:fixed.test", "", {"192.0.2.1", "2001:db8::1"});
  *config.add_static_hosts() = Host("full:alias.test", "real.test");
  Fakes f;
  auto d = Make(config, f);
  ASSERT_TRUE(d);
  f["a"].Set({{"198.51.100.9"}, nullptr});

  struct Case {
    std::string name;
    IPOption option;
    std::vector<std::string> ips;
    std::uint16_t rcode;
    std::string err;  // empty: none; "empty": the empty-response error
    // The name that server a must receive; empty means that no query may reach it.
    std::string asked;
  };
  // Only one final dot is removed: "two.dots.." reaches the server as "two.dots.", and "." becomes
  // empty and is refused. The first case's error keeps the caller's capitals but not the dot.
  // fixed.test has an address of each family, and the A lookup gets the IPv4 one alone.
  const std::vector<Case> cases = {
      {"ads.Blocked.test.", kA, {}, 3, "app/dns: returning nil for domain ads.Blocked.test > rcode: 3", ""},
      // IPv4 only: AAAA ends before the hosts, as an empty NOERROR answer.
      {"blocked.test.", kAAAA, {}, 0, "empty", ""},
      {"fixed.test.", kA, {"192.0.2.1"}, 0, "", ""},
      {"alias.test.", kA, {"198.51.100.9"}, 0, "", "real.test"},
      {"two.dots..", kA, {"198.51.100.9"}, 0, "", "two.dots."},
      {".", kA, {}, 0, "app/dns: empty domain name", ""},
      {"free.test.", kA, {"198.51.100.9"}, 0, "", "free.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases and its record only grows, so each case checks the
    // difference.
    std::size_t before = f["a"].Asked().size();
    LookupResult r = d->LookupIP(c.name, c.option);
    EXPECT_EQ(Texts(r), c.ips);
    // Code 0 does not mean success: the empty answer and the empty name also give 0, so the error
    // is checked separately below.
    EXPECT_EQ(features::dns::RCodeFromError(r.err), c.rcode);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err);
    } else if (c.err == "empty") {
      EXPECT_EQ(r.err, features::dns::ErrEmptyAnswer());
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->Error(), c.err);
    }
    auto asked = f["a"].Asked();
    if (c.asked.empty()) {
      EXPECT_EQ(asked.size(), before);
    } else {
      ASSERT_EQ(asked.size(), before + 1);
      EXPECT_EQ(asked.back(), c.asked);
    }
    if (c.name == "fixed.test.") {
      // The TTL of an answer from the static hosts; the fake server would have given 60.
      EXPECT_EQ(r.ttl, 10u);
    }
  }
}

// Server a fails with a response code and b answers, so the lookup must move past a and stop
// before c.
TEST(DNSLookup, SerialAsksInOrderUntilAnAnswer) {
  Config config;
  *config.add_name_server() = NS("a");
  *config.add_name_server() = NS("b");
  *config.add_name_server() = NS("c");
  Fakes f;
  auto d = Make(config, f);
  ASSERT_TRUE(d);
  f["a"].Set({{}, std::make_shared<features::dns::RCodeError>(2)});
  f["b"].Set({{"192.0.2.5"}, nullptr});
  testutil::LogCapture logs(common::log::Info);
  LookupResult r = d->LookupIP("x.test", kA);
  EXPECT_EQ(Texts(r), std::vector<std::string>{"192.0.2.5"});
  EXPECT_EQ(f["c"].Asked().size(), 0u);
  bool logged = false;
  for (const auto& l : logs.Lines()) {
    logged |= l.find("failed to lookup ip for domain x.test at server a in serial query mode") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// After a server has let a name run into its timeout, serial lookups of that name go straight to
// the next server, if there is one. The mark belongs to the pair of server and name.
TEST(DNSLookup, SerialPassesOverAServerThatJustLetTheNameRunOut) {
  struct Case {
    const char* what;
    std::vector<std::string> servers;  // the first is silent, with a 50 ms timeout
    std::vector<std::string> names;    // looked up in turn
    size_t silentAsked;
    std::vector<std::string> answer;  // of the last lookup
  };
  // In the first case three lookups of x.test give one timeout and two skips, so the silent server
  // is asked once. In the last case nothing follows the server, so both lookups ask it and both
  // fail.
  const std::vector<Case> cases = {
      {"the same name again skips it",
       {"silent", "b"},
       {"x.test", "x.test", "x.test"},
       1,
       {"192.0.2.5"}},
      {"another name still asks it", {"silent", "b"}, {"x.test", "y.test"}, 2, {"192.0.2.5"}},
      {"a server nothing follows is always asked", {"silent"}, {"x.test", "x.test"}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    for (const auto& name : c.servers) {
      NameServer ns = NS(name);
      // These lookups run on real time, so a short timeout keeps the test quick.
      if (name == "silent") ns.set_timeoutms(50);
      *config.add_name_server() = ns;
    }
    Fakes f;
    auto d = Make(config, f);
    ASSERT_TRUE(d);
    f["silent"].Silence(true);
    // Without this check the case with a single server would throw, as no fake named b was
    // created.
    if (c.servers.size() > 1) f["b"].Set({{"192.0.2.5"}, nullptr});
    testutil::LogCapture logs(common::log::Debug);
    LookupResult r;
    for (const auto& name : c.names) r = d->LookupIP(name, kA);
    EXPECT_EQ(f["silent"].Asked().size(), c.silentAsked);
    EXPECT_EQ(Texts(r), c.answer);
    if (c.answer.empty()) {
      // The lone server was asked again, so the error is its own "record not found" and not a
      // notice that it was skipped.
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->Error(),
                "app/dns: returning nil for domain x.test > app/dns: record not found");
    }
    size_t skipped = 0;
    for (const auto& l : logs.Lines()) {
      skipped += l.find(
                     "skip DNS resolution for domain x.test at server silent: no answer in time a "
                     "moment ago") != std::string::npos;
    }
    // Each lookup either asked the silent server or logged a skip: 3 - 1 = 2 in the first case, 2
    // - 2 = 0 in the other two.
    EXPECT_EQ(skipped, c.names.size() - c.silentAsked);
  }
}

// Drives a single client on a fake clock, so the limits of the back-off can be checked exactly and
// without real waiting. Each query to the silent server runs on its own thread, because it blocks
// until this thread advances the clock or cancels it.
TEST(DNSClient, SilenceLastsItsBackoffAndAnAnswerEndsIt) {
  common::clock::FakeClock clk;
  Fakes f;
  NameServer config = NS("a");
  config.set_timeoutms(1200);
  Client::Settings settings;
  settings.ipOption = {true, false, false};
  // The client is given a pointer, so the clock is declared first and outlives it.
  settings.clock = &clk;
  auto c = Client::New(Context(), config, settings, nullptr, nullptr, f.Factory());
  ASSERT_TRUE(c.ok());
  const app::dns::Client& client = **c;
  f["a"].Silence(true);
  auto ranOut =
      std::async(std::launch::async, [&] { return client.QueryIP(Context(), "x.test", kA); });
  while (f["a"].Asked().empty()) std::this_thread::sleep_for(1ms);
  // The query has arrived but its deadline has not passed, so nothing counts against the server
  // yet.
  EXPECT_FALSE(client.silentFor("x.test"));
  // Advance only after the server has seen the query, when its deadline is already set. Advancing
  // earlier would put the deadline 1200 ms after the new time, and get() below would never return.
  clk.Advance(1200ms);
  EXPECT_EQ(ranOut.get().err, ErrRecordNotFound());
  EXPECT_TRUE(client.silentFor("x.test"));
  // The mark is kept for each name, so a timeout on x.test leaves y.test unaffected.
  EXPECT_FALSE(client.silentFor("y.test"));
  // The back-off counts from the moment the query ran out. One second before its end the name is
  // still marked; at exactly kSilentServerBackoff it no longer is.
  clk.Advance(kSilentServerBackoff - 1s);
  EXPECT_TRUE(client.silentFor("x.test"));
  clk.Advance(1s);
  EXPECT_FALSE(client.silentFor("x.test")) << "the back-off is over";

  // A caller that gives up first says nothing of the server.
  auto [gone, cancel] = common::context::WithCancel(Context());
  // The context comes from a structured binding, so it is copied into the lambda by name and the
  // task holds its own copy.
  auto left = std::async(std::launch::async,
                         [&, gone = gone] { return client.QueryIP(gone, "x.test", kA); });
  while (f["a"].Asked().size() < 2) std::this_thread::sleep_for(1ms);
  // Ends the query while the clock stands still, so its own deadline cannot be the reason it
  // ended.
  cancel();
  (void)left.get();
  EXPECT_FALSE(client.silentFor("x.test"));

  // Lets the name run out once more, so that there is a mark for the answer below to clear. The
  // server has by now seen two queries, hence the wait for a third.
  auto again =
      std::async(std::launch::async, [&] { return client.QueryIP(Context(), "x.test", kA); });
  while (f["a"].Asked().size() < 3) std::this_thread::sleep_for(1ms);
  clk.Advance(1200ms);
  (void)again.get();
  ASSERT_TRUE(client.silentFor("x.test"));
  f["a"].Silence(false);
  f["a"].Set({{"192.0.2.9"}, nullptr});
  // QueryIP still asks a server that is marked silent; otherwise no answer could arrive here to
  // clear the mark.
  EXPECT_EQ(Texts(client.QueryIP(Context(), "x.test", kA)), std::vector<std::string>{"192.0.2.9"});
  EXPECT_FALSE(client.silentFor("x.test")) << "an answer ends the silence";
}

TEST(DNSMergeErrors, OneErrorForAllServers) {
  // Two separate objects with the same code: the merge has to recognise them as equal by code and
  // not by identity.
  error nx1 = std::make_shared<features::dns::RCodeError>(3);
  error nx2 = std::make_shared<features::dns::RCodeError>(3);
  error notFound = ErrRecordNotFound();
  // The merged text shows these errors with a "tests/app/dns: " prefix that is not part of the
  // string given here.
  error other = common::errors::New("i/o timeout");
  error other2 = common::errors::New("refused");
  struct Case {
    const char* what;
    std::vector<error> errs;
    std::string want;
  };
  // A response code outranks a server that found no record. When different other errors remain,
  // none is chosen: they are listed in the order of the servers, the "record not found" between
  // them included.
  const std::vector<Case> cases = {
      {"none", {}, "features/dns: empty response"},
      {"two NXDOMAIN", {nx1, nx2}, "app/dns: returning nil for domain d.test > rcode: 3"},
      {"timeout and NXDOMAIN", {notFound, nx1}, "app/dns: returning nil for domain d.test > rcode: 3"},
      {"all time out", {notFound, notFound},
       "app/dns: returning nil for domain d.test > app/dns: record not found"},
      {"only empty answers", {features::dns::ErrEmptyAnswer()}, "features/dns: empty response"},
      {"two other errors: all of them",
       {other, notFound, other2},
       "app/dns: returning nil for domain d.test > multierr: tests/app/dns: i/o timeout | app/dns: record "
       "not found | tests/app/dns: refused | "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    error e = mergeQueryErrors("d.test", c.errs);
    // The result is an error even for an empty list, so a caller cannot mistake "no server
    // answered" for success.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Error(), c.want);
  }
  // The code can still be read through the wrapping error, which is how it gets back to whoever
  // asked.
  EXPECT_EQ(features::dns::RCodeFromError(mergeQueryErrors("d.test", {notFound, nx1})), 3);
}

// Two groups: a, b (policy 1) and c (policy 2).
struct ParallelFixture {
  // Declared before d, so it is destroyed after it and the fakes outlast the feature.
  Fakes f;
  std::shared_ptr<DNS> d;
  explicit ParallelFixture(bool cache = false) {
    // Set before Make, because the factory reads it while the servers are being created.
    f.cache = cache;
    Config config;
    config.set_enableparallelquery(true);
    for (const char* n : {"a", "b", "c"}) {
      NameServer ns = NS(n);
      // Neighbouring servers with the same policy id form one group: a and b share 1, c stands
      // alone with 2.
      ns.set_policyid(std::string(n) == "c" ? 2 : 1);
      *config.add_name_server() = ns;
    }
    d = Make(config, f);
  }
};

// All groups are asked at once, but an answer from a later group is held back while an earlier
// group could still give one.
TEST(DNSParallel, LaterGroupWaitsForEveryEarlierMemberToFail) {
  ParallelFixture p;
  ASSERT_TRUE(p.d);
  p.f["a"].Set({{}, std::make_shared<features::dns::RCodeError>(3)});
  p.f["b"].Set({{}, common::errors::New("timeout")});
  p.f["b"].Hold();
  p.f["c"].Set({{"192.0.2.3"}, nullptr});
  // Runs on another thread because the lookup cannot finish until b is opened below.
  auto lookup = std::async(std::launch::async, [&] { return p.d->LookupIP("p.test", kA); });
  // Both waits return although b is held, which shows that c is asked without waiting for the
  // first group to finish.
  p.f["a"].WaitAnswered(1);
  p.f["c"].WaitAnswered(1);
  // a failed and c answered, but b of the first group is still out.
  EXPECT_EQ(lookup.wait_for(50ms), std::future_status::timeout);
  // Lets b deliver its failure. The first group is now exhausted, and the answer c gave earlier
  // may be used.
  p.f["b"].Open();
  LookupResult r = lookup.get();
  EXPECT_EQ(Texts(r), std::vector<std::string>{"192.0.2.3"});
}

// The failure of a does not decide its group: b's answer wins, and the lookup returns while c is
// still held.
TEST(DNSParallel, FirstAnswerOfTheFirstGroupWins) {
  ParallelFixture p;
  ASSERT_TRUE(p.d);
  p.f["a"].Set({{}, common::errors::New("timeout")});
  p.f["b"].Set({{"192.0.2.2"}, nullptr});
  p.f["c"].Set({{"192.0.2.3"}, nullptr});
  p.f["c"].Hold();
  LookupResult r = p.d->LookupIP("p.test", kA);
  EXPECT_EQ(Texts(r), std::vector<std::string>{"192.0.2.2"});
  // The query to c is still blocked at the gate after the lookup has returned, so it must be
  // released and seen to finish before the fixture goes away.
  p.f["c"].Open();
  p.f["c"].WaitAnswered(1);  // the task ends on its own after the lookup
}

TEST(DNSParallel, AllFailingGivesTheMergedError) {
  ParallelFixture p(/*cache=*/true);
  ASSERT_TRUE(p.d);
  for (const char* n : {"a", "b", "c"}) p.f[n].Set({{}, std::make_shared<features::dns::RCodeError>(3)});
  LookupResult r = p.d->LookupIP("p.test", kA);
  EXPECT_TRUE(r.ips.empty());
  // Three equal codes merge into one error that still yields code 3.
  EXPECT_EQ(features::dns::RCodeFromError(r.err), 3);
  // Caching servers get twice their timeout, detached from the lookup.
  EXPECT_GT(p.f["a"].Left(), 3s);
}

TEST(DNSClient, TagDeadlineAndAddressFilters) {
  // One text gives one rule, so the first element is the whole result.
  auto cidr = [](const std::string& text) {
    auto r = common::geodata::ParseIPRules({text});
    EXPECT_TRUE(r.ok());
    return (*r)[0];
  };
  struct Case {
    const char* what;
    std::vector<std::string> expected, unexpected;
    // These soften the two filters: when a filter would leave nothing, the full answer is kept
    // instead of an empty one.
    bool actPrior, actUnprior;
    std::vector<std::string> want;  // empty: the empty-response error
  };
  const std::vector<std::string> answer = {"192.0.2.1", "198.51.100.1", "203.0.113.1"};
  const std::vector<Case> cases = {
      {"no filters", {}, {}, false, false, answer},
      {"expected keeps matches", {"198.51.100.0/24"}, {}, false, false, {"198.51.100.1"}},
      {"expected without match empties", {"10.0.0.0/8"}, {}, false, false, {}},
      {"actPrior without match keeps all", {"10.0.0.0/8"}, {}, true, false, answer},
      {"actPrior with match prefers", {"203.0.113.0/24"}, {}, true, false, {"203.0.113.1"}},
      {"unexpected drops matches", {}, {"192.0.2.0/24"}, false, false, {"198.51.100.1", "203.0.113.1"}},
      {"expected then unexpected", {"192.0.2.0/23", "198.51.100.0/24"}, {"192.0.2.0/24"}, false, false,
       {"198.51.100.1"}},
      {"actUnprior when all match keeps all", {}, {"0.0.0.0/0"}, false, true, answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    NameServer ns = NS("a");
    ns.set_tag("dns-cn");
    ns.set_timeoutms(1200);
    for (const auto& e : c.expected) *ns.add_expected_ip() = cidr(e);
    for (const auto& e : c.unexpected) *ns.add_unexpected_ip() = cidr(e);
    ns.set_actprior(c.actPrior);
    ns.set_actunprior(c.actUnprior);
    *config.add_name_server() = ns;
    Fakes f;
    auto d = Make(config, f);
    ASSERT_TRUE(d);
    f["a"].Set({answer, nullptr});
    LookupResult r = d->LookupIP("f.test", kA);
    EXPECT_EQ(Texts(r), c.want);
    if (c.want.empty()) {
      // Addresses that are all filtered away count as an empty response, not as a success without
      // addresses.
      EXPECT_EQ(r.err, features::dns::ErrEmptyAnswer());
    }
    EXPECT_EQ(f["a"].Tag(), "dns-cn");
    // The deadline is 1200 ms from the start of the query, and the fake reads the clock a little
    // later. The lower bound allows 100 ms for that; the upper bound is exact.
    EXPECT_GT(f["a"].Left(), 1100ms);
    EXPECT_LE(f["a"].Left(), 1200ms);
  }
}

TEST(DNSClient, DefaultTimeoutTagsAndOwnLinks) {
  Config config;
  *config.add_name_server() = NS("a");
  NameServer b = NS("b");
  b.set_tag("dns-vpn");
  *config.add_name_server() = b;
  Fakes f;
  auto d = Make(config, f);
  ASSERT_TRUE(d);
  // A failure here makes the lookup go on to b, so both servers are asked.
  f["a"].Set({{}, common::errors::New("down")});
  f["b"].Set({{"192.0.2.9"}, nullptr});
  (void)d->LookupIP("t.test", kA);
  EXPECT_GT(f["a"].Left(), 3900ms);
  EXPECT_TRUE(f["a"].Tag().starts_with("korrin.system.")) << f["a"].Tag();
  // A server without a tag gets a generated one. Its ending differs from what a test could know,
  // so only the prefix and the 36 characters after it are checked.
  EXPECT_EQ(f["a"].Tag().size(), std::string("korrin.system.").size() + 36);

  // Makes a context like that of a connection that came in under the given tag, which is what
  // IsOwnLink goes by.
  auto flow = [](const std::string& tag) {
    auto in = std::make_shared<common::session::Inbound>();
    in->Tag = tag;
    return common::session::ContextWithInbound(Context(), in);
  };
  EXPECT_TRUE(d->IsOwnLink(flow("dns-vpn")));
  // A generated tag counts as well as a configured one; a foreign tag or a context without an
  // inbound does not.
  EXPECT_TRUE(d->IsOwnLink(flow(f["a"].Tag())));
  EXPECT_FALSE(d->IsOwnLink(flow("tun")));
  EXPECT_FALSE(d->IsOwnLink(Context()));
  EXPECT_FALSE(d->MayUseSystemResolver());
  d->Close();
  // Still readable after Close, because Fakes shares ownership of the servers.
  EXPECT_TRUE(f["a"].closed());
  EXPECT_TRUE(f["b"].closed());
}

// Each case starts from an empty configuration, makes one edit and compares the full error text,
// so the chain of " > " prefixes is checked too, not just the cause.
TEST(DNSNew, RefusesBadConfigurations) {
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"client IP length", [](Config& c) { c.set_client_ip("abc"); }, "app/dns: unexpected client IP length 3"},
      {"query strategy", [](Config& c) { c.set_query_strategy(static_cast<QueryStrategy>(7)); },
       "app/dns: unexpected query strategy 7"},
      {"hosts code", [](Config& c) { *c.add_static_hosts() = Host("full:a.test", "#x"); },
       "app/dns: failed to create hosts > app/dns: invalid response code in static hosts: #x"},
      {"no family left",
       [](Config& c) {
         // The feature allows only IPv4 and this server only IPv6, so no family is left for it.
         // Its port is unset, hence the 0 in the error.
         c.set_query_strategy(USE_IP4);
         NameServer ns;
         // The length is passed explicitly because these are four raw address bytes, not text.
         ns.mutable_address()->mutable_address()->set_ip(std::string("\x01\x01\x01\x01", 4));
         ns.set_query_strategy(USE_IP6);
         *c.add_name_server() = ns;
       },
       "app/dns: no QueryStrategy available for udp:1.1.1.1:0"},
      {"TCP endpoint",
       [](Config& c) {
         NameServer ns;
         ns.mutable_address()->mutable_address()->set_ip(std::string("\x01\x01\x01\x01", 4));
         ns.mutable_address()->set_network(net::TCP);
         ns.mutable_address()->set_port(53);
         *c.add_name_server() = ns;
       },
       "app/dns: failed to create client > app/dns: failed to create nameserver > app/dns: No available name "
       "server could be created from tcp:1.1.1.1:53"},
      {"bad URL", [](Config& c) { *c.add_name_server() = NS("https://dns.test:99999/q"); },
       "app/dns: failed to create client > app/dns: failed to create nameserver > app/dns: parse "
       "\"https://dns.test:99999/q\": invalid port"},
      {"script", [](Config& c) { c.set_script("/x.lua"); },
       "app/dns: failed to prepare DNS script > open /x.lua: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    c.edit(config);
    // No factory is given, so the cases about servers go through the real choice of transport.
    auto d = DNS::New(Context(), config, nullptr);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.err()->Error(), c.want);
  }
}

TEST(DNSNew, TransportFromTheAddressForm) {
  struct Case {
    std::string address;
    std::string name;  // empty: refused
  };
  // "LocalHost" is recognised regardless of case, a bare domain becomes a UDP server on port 53
  // with its name in capitals, and a URL keeps its text as the name.
  const std::vector<Case> cases = {
      {"LocalHost", "localhost"},
      {"dns.example", "UDP:DNS.EXAMPLE:53"},
      {"quic+local://dns.example", "quic+local://dns.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ServerSpec s;
    s.address = net::DomainAddress(c.address);
    // The server is only built and closed; no query is sent to it.
    auto server = NewServer(Context(), s);
    if (c.name.empty()) {
      EXPECT_FALSE(server.ok());
      continue;
    }
    ASSERT_TRUE(server.ok()) << server.err()->Error();
    EXPECT_EQ((*server)->Name(), c.name);
    (*server)->Close();
  }
  // No name servers: the system resolver, whose rules keep local names.
  auto d = DNS::New(Context(), Config(), nullptr);
  ASSERT_TRUE(d.ok());
  // An empty configuration is valid and gives exactly one client.
  EXPECT_EQ(Names((*d)->clients()), std::vector<std::string>{"localhost"});
  EXPECT_TRUE((*d)->MayUseSystemResolver());
}

TEST(DNSNew, SystemResolverServerGetsTheLocalNames) {
  Config config;
  *config.add_name_server() = NS("a");
  *config.add_name_server() = NS("localhost");
  Fakes f;
  auto factory = f.Factory();
  auto d = DNS::New(Context(), config, nullptr,
                    [&](const Context& ctx, const ServerSpec& s) -> Result<std::shared_ptr<Server>> {
                      // Only this server is real; the others come from the fakes, so f has no
                      // entry for "localhost".
                      if (s.address.String() == "localhost") return NewServer(ctx, s);
                      return factory(ctx, s);
                    });
  ASSERT_TRUE(d.ok());
  // A name without dots and names under lan, home.arpa and test go to the system resolver first,
  // although it is configured second. Server a remains as the fallback.
  for (const char* name : {"printer", "nas.lan", "box.home.arpa", "x.test"}) {
    EXPECT_EQ(Names((*d)->sortClients(name)), (std::vector<std::string>{"localhost", "a"})) << name;
  }
  // No local rule matches, so the configured order stands.
  EXPECT_EQ(Names((*d)->sortClients("example.com")), (std::vector<std::string>{"a", "localhost"}));
}

// The system resolver's server logs what it answers, as a line and as a DNS
// record of the core log, and says nothing of its failures.
TEST(LocalNameServer, LogsItsAnswersOnly) {
  LocalNameServer s;
  testutil::LogCapture logs;
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 5s);
  auto r = s.QueryIP(ctx, "127.0.0.1", kA);
  ASSERT_FALSE(r.err) << r.err->Error();
  EXPECT_EQ(r.ttl, 300u);
  auto lines = logs.Lines();
  // Searches the copy taken above, so lines logged later are not seen.
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Localhost got answer: 127.0.0.1 -> [127.0.0.1]"));
  // Differs from the line above only in its small first letter; the search is case-sensitive, so
  // each check finds its own entry.
  EXPECT_TRUE(has("localhost got answer: 127.0.0.1 -> [127.0.0.1]")) << "the DNS record";
  // The failing lookup must leave this count unchanged. Names under .invalid are reserved and do
  // not resolve.
  const std::size_t before = lines.size();
  auto bad = s.QueryIP(ctx, "name.invalid", kA);
  cancel();
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(logs.Lines().size(), before);
}

// A DNS script answers in place of the server choice: what it may return,
// and what korrin.dns shows it.
TEST(DNSScript, AnswersAndFaultsAsTheScriptReturnsThem) {
  testutil::ScriptDir dir;
  // The name looked up selects the branch, and each branch returns one kind of result or fault.
  // Other names are passed on to the first server. Lua counts from 1, so Servers[1] is a and
  // Servers[2] is FakeDNS, in the order they are added below.
  const std::string script = dir.Write("dns.lua", R"(
local dns = require('korrin.dns')
function HandleDNSQuery(domain, v4, v6, fake)
  if domain == 'nil.test' then return nil, 60, nil end
  if domain == 'table.test' then return {'192.0.2.1'}, 60, nil end
  if domain == 'negative.test' then return nil, -1, nil end
  if domain == 'fraction.test' then return nil, 1.5, nil end
  if domain == 'string.test' then return nil, 0, 'refused by the script' end
  if domain == 'number.test' then return nil, 0, 42 end
  if domain == 'fake.test' then return dns.Servers[2]:Query(domain, v4, v6, false) end
  if domain == 'query.test' then return nil, 0, 'Query is ' .. tostring(dns.Query) end
  if domain == 'id.test' then return nil, 0, dns.Servers[1].ID .. ' ' .. #dns.Servers end
  if domain == 'raise.test' then error('raised') end
  if domain == 'nodomain.test' then return dns.Servers[1]:Query(1, true, false, false) end
  if domain == 'noflags.test' then return dns.Servers[1]:Query(domain) end
  local ips, ttl, err = dns.Servers[1]:Query(domain, v4, v6, fake)
  return ips, 60, err
end
)");
  Config c;
  auto a = NS("a");
  // Read back by the id.test branch, which returns "srv-a 2": this id and the number of servers.
  a.set_id("srv-a");
  *c.add_name_server() = a;
  *c.add_name_server() = NS("FakeDNS");
  c.set_script(script);
  Fakes f;
  auto d = Make(c, f);
  ASSERT_TRUE(d);
  f["a"].Set({{"192.0.2.8"}, nullptr});
  // The script is initialised here and not in New, so lookups have to come after it.
  ASSERT_EQ(d->Start(), nullptr);

  struct Case {
    const char* domain;
    std::vector<std::string> ips;
    std::uint32_t ttl;
    std::string error;
  };
  // A failed lookup has TTL 0 whatever the script returned: nil.test gives back 60 but 0 is
  // expected. table.test fails because a plain Lua table is refused, while the value that Query
  // returns is accepted and passed through by Mixed.Test.
  for (const Case& k : std::vector<Case>{
           {"Mixed.Test", {"192.0.2.8"}, 60, ""},
           {"nil.test", {}, 0, "empty response"},
           {"table.test", {}, 0, "DNS script IPs must be native IP slice userdata"},
           {"negative.test", {}, 0, "DNS script returned invalid TTL"},
           {"fraction.test", {}, 0, "DNS script returned invalid TTL"},
           {"string.test", {}, 0, "refused by the script"},
           {"number.test", {}, 0, "DNS script error must be an error or string"},
           {"fake.test", {}, 0, "empty response"},
           {"query.test", {}, 0, "Query is nil"},
           {"id.test", {}, 0, "srv-a 2"},
           {"raise.test", {}, 0, "raised"},
           {"nodomain.test", {}, 0, "server:Query requires a domain"},
           {"noflags.test", {}, 0, "boolean expected"},
       }) {
    SCOPED_TRACE(k.domain);
    LookupResult r = d->LookupIP(k.domain, kA);
    EXPECT_EQ(Texts(r), k.ips);
    EXPECT_EQ(r.ttl, k.ttl);
    if (k.error.empty()) {
      EXPECT_FALSE(r.err) << r.err->Error();
    } else {
      ASSERT_TRUE(r.err);
      // Compares a part of the text only, as the error may carry more around the message, such as
      // the position in the script.
      EXPECT_NE(r.err->Error().find(k.error), std::string::npos) << r.err->Error();
    }
  }
  // The script is handed the name lower-cased; FakeDNS was never asked.
  EXPECT_EQ(f["a"].Asked(), std::vector<std::string>{"mixed.test"});
  // The fake.test branch did call Query on this server, but with the last flag false, and got an
  // empty response without a query being made.
  EXPECT_TRUE(f["FakeDNS"].Asked().empty());
  EXPECT_EQ(d->Close(), nullptr);
  EXPECT_TRUE(d->LookupIP("nil.test", kA).err) << "a closed pool answers nothing";
}

// The two stages fail at different points: a file that cannot be opened stops New, while one that
// loads but lacks the handler passes New and stops Start.
TEST(DNSScript, LoadFaultsFailNewOrStart) {
  testutil::ScriptDir dir;
  Config c;
  *c.add_name_server() = NS("a");
  // The added ending names a file that does not exist inside a directory that does.
  c.set_script(dir.Write("missing.lua", "") + ".gone");
  Fakes f;
  auto missing = DNS::New(Context(), c, nullptr, f.Factory());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err()->Error().find("failed to prepare DNS script"), std::string::npos);
  c.set_script(dir.Write("empty.lua", "x = 1\n"));
  auto d = Make(c, f);
  ASSERT_TRUE(d);
  error e = d->Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e->Error().find("failed to initialize DNS script"), std::string::npos) << e->Error();
  // Both the outer message and the cause are checked, so the reason must survive the wrapping.
  EXPECT_NE(e->Error().find("DNS script must define HandleDNSQuery(...)"), std::string::npos) << e->Error();
}

TEST(ServerURL, SplitsWhatTheTransportsNeed) {
  auto u = ParseServerURL("HTTPS://[2001:db8::1]:8443/dns-query?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  // host keeps the brackets and the port, as needed where the two are written together; hostname
  // has neither.
  EXPECT_EQ(u->host, "[2001:db8::1]:8443");
  EXPECT_EQ(u->hostname, "2001:db8::1");
  EXPECT_EQ(u->port, "8443");
  // The path and the query string stay together in one piece.
  EXPECT_EQ(u->rest, "/dns-query?x=1");
  // In turn: no host, a space in the host, no scheme, an unclosed bracket, and a port that is not
  // a number.
  for (const char* bad : {"https://", "https://a b/", "://x", "https://[::1/", "https://h:12a/"}) {
    EXPECT_FALSE(ParseServerURL(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace korrin::app::dns
