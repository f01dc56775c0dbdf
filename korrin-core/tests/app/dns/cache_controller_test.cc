#include "app/dns/cache_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "testutil/log_capture.h"

namespace korrin::app::dns {
namespace {

using namespace std::chrono_literals;
using features::dns::IPOption;
using features::dns::LookupResult;

constexpr IPOption kBoth{true, true, false};
constexpr IPOption kV4{true, false, false};

// A name server whose answers are scripted per family: each query it sends is
// counted and answered at once through the cache, unless the script has none.
class ScriptedServer final : public CachedNameserver {
 public:
  explicit ScriptedServer(common::clock::Clock& clk, bool serveStale = false, uint32_t window = 0,
                          size_t maxNames = kMaxCachedNames)
      : cache_("test", false, serveStale, window, clk, maxNames), clk_(clk) {}

  CacheController& getCacheController() override { return cache_; }
  void sendQuery(const Context&, std::shared_ptr<ErrorQueue>, const std::string& fqdn,
                 const IPOption& option) override {
    auto reqs = buildReqMsgs(fqdn, option, RandomID, std::nullopt, clk_);
    for (const dnsRequest& r : reqs.requests) {
      ++sent;
      if (gate) gate();
      auto it = answers.find(r.reqType);
      if (it == answers.end()) continue;
      IPRecord rec = it->second;
      rec.ReqID = r.msg.header.id;
      rec.Expire = clk_.Now() + ttl;
      cache_.updateRecord(r, rec);
    }
  }

  std::map<uint16_t, IPRecord> answers;
  std::chrono::seconds ttl = 60s;
  std::atomic<int> sent{0};
  std::function<void()> gate;

 private:
  CacheController cache_;
  common::clock::Clock& clk_;
};

IPRecord Addresses(std::vector<std::string> ips, uint16_t rcode = 0) {
  IPRecord r;
  for (auto& s : ips) r.IP.push_back(common::net::ParseAddress(s));
  r.RCode = rcode;
  return r;
}

std::vector<std::string> Texts(const LookupResult& r) {
  std::vector<std::string> out;
  for (const auto& a : r.ips) out.push_back(a.String());
  return out;
}

TEST(CachedQuery, LiveAnswersComeFromTheCacheUntilTheyExpire) {
  struct Case {
    const char* what;
    std::map<uint16_t, IPRecord> answers;
    IPOption option;
    std::chrono::seconds ttl;
    std::vector<std::string> ips;
    uint32_t firstTTL;
    uint16_t rcode;
  };
  const std::vector<Case> cases = {
      {"both families, TTL capped at 300", {{1, Addresses({"192.0.2.1"})}, {28, Addresses({"2001:db8::1"})}},
       kBoth, 600s, {"192.0.2.1", "[2001:db8::1]"}, 300, 0},
      {"one family keeps its own TTL", {{1, Addresses({"192.0.2.1"})}}, kV4, 600s, {"192.0.2.1"}, 600, 0},
      {"NXDOMAIN is cached with its code", {{1, Addresses({}, 3)}}, kV4, 300s, {}, 300, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::clock::FakeClock clk;
    ScriptedServer ns(clk);
    ns.answers = c.answers;
    ns.ttl = c.ttl;
    LookupResult first = queryIP(Context(), ns, "example.org", c.option);
    EXPECT_EQ(Texts(first), c.ips);
    EXPECT_EQ(first.ttl, c.firstTTL);
    EXPECT_EQ(features::dns::RCodeFromError(first.err), c.rcode);
    int sent = ns.sent;

    clk.Advance(c.ttl - 10s);
    LookupResult hit = queryIP(Context(), ns, "example.org.", c.option);
    EXPECT_EQ(ns.sent, sent) << "a live answer is served without a query";
    EXPECT_EQ(Texts(hit), c.ips);
    EXPECT_EQ(hit.ttl, std::min<uint32_t>(10, c.firstTTL));
    EXPECT_EQ(features::dns::RCodeFromError(hit.err), c.rcode);

    clk.Advance(11s);
    (void)queryIP(Context(), ns, "example.org.", c.option);
    EXPECT_GT(ns.sent, sent) << "an expired answer is fetched again";
  }
}

TEST(CachedQuery, AMissingFamilyIsFetchedAndNeverArrivingIsRecordNotFound) {
  common::clock::FakeClock clk;
  ScriptedServer ns(clk);
  ns.answers = {{1, Addresses({"192.0.2.1"})}};
  ASSERT_EQ(Texts(queryIP(Context(), ns, "example.org.", kV4)), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(ns.sent, 1);

  // AAAA never comes: the lookup ends with the context, even though A is known.
  auto [ctx, cancel] = common::context::WithCancel(Context());
  cancel();
  LookupResult both = queryIP(ctx, ns, "example.org.", kBoth);
  EXPECT_EQ(ns.sent, 3) << "both families are asked again";
  EXPECT_TRUE(both.ips.empty());
  EXPECT_EQ(both.err, ErrRecordNotFound());
  EXPECT_EQ(both.ttl, 0u);
}

TEST(CachedQuery, TruncatedReplyIsHandedOnButNotCached) {
  common::clock::FakeClock clk;
  ScriptedServer ns(clk);
  IPRecord cut = Addresses({});
  cut.RawHeader.truncated = true;
  ns.answers = {{1, cut}};
  LookupResult r = queryIP(Context(), ns, "example.org.", kV4);
  EXPECT_EQ(r.err, features::dns::ErrEmptyAnswer());
  EXPECT_FALSE(ns.getCacheController().findRecords("example.org.").has_value());
  (void)queryIP(Context(), ns, "example.org.", kV4);
  EXPECT_EQ(ns.sent, 2);
}

TEST(CachedQuery, ConcurrentLookupsOfOneKeyShareOneQuery) {
  common::clock::FakeClock clk;
  ScriptedServer ns(clk);
  ns.answers = {{1, Addresses({"192.0.2.1"})}};
  // The first query waits until the second lookup has joined it.
  std::atomic<bool> release{false};
  ns.gate = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  LookupResult a, b;
  std::thread t1([&] { a = queryIP(Context(), ns, "example.org.", kV4); });
  while (ns.sent == 0) std::this_thread::sleep_for(1ms);
  std::thread t2([&] { b = queryIP(Context(), ns, "example.org.", kV4); });
  std::this_thread::sleep_for(50ms);
  release = true;
  t1.join();
  t2.join();
  EXPECT_EQ(ns.sent, 1);
  EXPECT_EQ(Texts(a), Texts(b));
  EXPECT_EQ(Texts(b), std::vector<std::string>{"192.0.2.1"});
}

// Until the cache holds the answer with this address (a bounded wait).
bool WaitForCached(ScriptedServer& ns, const std::string& fqdn, const std::string& ip) {
  for (int i = 0; i < 2000; ++i) {
    auto r = ns.getCacheController().findRecords(fqdn);
    if (r && r->A && !r->A->IP.empty() && r->A->IP[0].String() == ip) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(CacheController, StaleAnswerIsServedThenRefreshedOnceInTheBackground) {
  common::clock::FakeClock clk;
  testutil::LogCapture log;
  ScriptedServer ns(clk, /*serveStale=*/true, /*window=*/30);
  ns.answers = {{1, Addresses({"192.0.2.1"})}};
  ns.ttl = 60s;
  (void)queryIP(Context(), ns, "example.org.", kV4);
  ns.answers = {{1, Addresses({"192.0.2.2"})}};
  clk.Advance(70s);  // 10 s past expiry, inside the window
  // The refresh waits at the server until every stale lookup was served.
  std::atomic<bool> release{false};
  ns.gate = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  for (int i = 0; i < 3; ++i) {
    LookupResult stale = queryIP(Context(), ns, "example.org.", kV4);
    EXPECT_EQ(stale.ttl, 1u);
    EXPECT_EQ(Texts(stale), std::vector<std::string>{"192.0.2.1"});
  }
  release = true;
  ASSERT_TRUE(WaitForCached(ns, "example.org.", "192.0.2.2"));
  LookupResult fresh = queryIP(Context(), ns, "example.org.", kV4);
  EXPECT_EQ(Texts(fresh), std::vector<std::string>{"192.0.2.2"});
  EXPECT_EQ(fresh.ttl, 60u);
  EXPECT_EQ(ns.sent, 2) << "one refresh for three stale answers";

  auto count = [&](const std::string& text) {
    int n = 0;
    for (const std::string& l : log.Lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  // The refresh's own record follows its store.
  for (int i = 0; i < 2000 && count("test got answer: example.org. -> [") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count("test cache OPTIMISTE: example.org. -> [192.0.2.1]"), 3);
  EXPECT_EQ(count("test got answer: example.org. TypeA -> [192.0.2.2], rtt: 0s, lock: 0s"), 1);
  EXPECT_EQ(count("test got answer: example.org. -> [192.0.2.2]"), 1);
  EXPECT_EQ(count("test cache HIT: example.org. -> [192.0.2.2]"), 1);

  clk.Advance(100s);  // 40 s past the new answer's expiry: fetched while the caller waits
  ns.gate = nullptr;
  ns.answers = {{1, Addresses({"192.0.2.3"})}};
  EXPECT_EQ(Texts(queryIP(Context(), ns, "example.org.", kV4)),
            std::vector<std::string>{"192.0.2.3"});
  EXPECT_EQ(ns.sent, 3);
}

TEST(CacheController, ARefreshStillWaitingEndsWithItsServer) {
  common::clock::FakeClock clk;  // never reaches the refresh's deadline
  auto ns = std::make_unique<ScriptedServer>(clk, /*serveStale=*/true);
  ns->answers = {{1, Addresses({"192.0.2.1"})}};
  (void)queryIP(Context(), *ns, "example.org.", kV4);
  ns->answers.clear();  // the refresh gets no answer
  clk.Advance(70s);
  EXPECT_EQ(Texts(queryIP(Context(), *ns, "example.org.", kV4)),
            std::vector<std::string>{"192.0.2.1"});
  for (int i = 0; i < 2000 && ns->sent < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ns->sent, 2);
  ns.reset();  // returns: the refresh is cancelled, not left behind
}

TEST(CacheController, BoundDropsTheOldestNameFirst) {
  common::clock::FakeClock clk;
  // Stale serving without a window never cleans up: only the bound holds it.
  ScriptedServer ns(clk, /*serveStale=*/true, /*window=*/0, /*maxNames=*/3);
  ns.answers = {{1, Addresses({"192.0.2.1"})}};
  for (const char* n : {"a.test.", "b.test.", "c.test.", "d.test."}) (void)queryIP(Context(), ns, n, kV4);
  CacheController& c = ns.getCacheController();
  EXPECT_EQ(c.size(), 3u);
  EXPECT_FALSE(c.findRecords("a.test.").has_value());
  EXPECT_TRUE(c.findRecords("d.test.").has_value());
  EXPECT_FALSE(c.cleanupRunning());
}

TEST(CacheController, CleanupDropsExpiredNamesAndStopsWhenEmpty) {
  common::clock::FakeClock clk;
  ScriptedServer ns(clk);
  ns.answers = {{1, Addresses({"192.0.2.1"})}};
  ns.ttl = 10s;
  (void)queryIP(Context(), ns, "a.test.", kV4);
  CacheController& c = ns.getCacheController();
  EXPECT_TRUE(c.cleanupRunning()) << "the first stored answer starts the cleanup";
  clk.Advance(kCacheCleanupInterval + 1s);
  EXPECT_EQ(c.size(), 0u);
  clk.Advance(kCacheCleanupInterval + 1s);
  EXPECT_FALSE(c.cleanupRunning());
  error e = c.CacheCleanup();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("nothing to do. stopping..."), std::string::npos);
}

}  // namespace
}  // namespace korrin::app::dns
