/*
 * Tests the DNS answer cache through queryIP and through direct calls on CacheController. A
 * scripted name server answers from a table straight into the cache and counts its queries, so
 * that count tells whether a lookup was served from the cache, joined another or went out. Expiry
 * and cleanup follow a fake clock, while refreshes, migrations and concurrent lookups run on real
 * threads; the tests wait for those with bounded polling and hold them at a gate or a log line
 * where the order matters. The later tests fill the cache without a server, to reach the sizes at
 * which its table is shrunk or rebuilt.
 */
#include "app/dns/cache_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/log/log.h"
#include "testutil/log_capture.h"

namespace korrin::app::dns {
namespace {

using namespace std::chrono_literals;
using features::dns::IPOption;
using features::dns::LookupResult;

// The first flag asks for A records and the second for AAAA, so a lookup with kBoth sends two
// queries and one with kV4 sends one.
constexpr IPOption kBoth{true, true, false};
constexpr IPOption kV4{true, false, false};

// A name server whose answers are scripted per family: each query it sends is
// counted and answered at once through the cache, unless the script has none.
class ScriptedServer final : public CachedNameserver {
 public:
  // The server and its cache use the same clock, so an expiry set here is judged by the same time
  // in the cache. The clock must outlive the server.
  explicit ScriptedServer(common::clock::Clock& clk, bool serveStale = false, uint32_t window = 0,
                          size_t maxNames = kMaxCachedNames)
      : cache_("test", false, serveStale, window, clk, maxNames), clk_(clk) {}

  CacheController& getCacheController() override { return cache_; }
  void sendQuery(const Context&, std::shared_ptr<ErrorQueue>, const std::string& fqdn,
                 const IPOption& option) override {
    auto reqs = buildReqMsgs(fqdn, option, RandomID, std::nullopt, clk_);
    for (const dnsRequest& r : reqs.requests) {
      // Counted before the gate, so a test that sees the count rise knows the query has been sent
      // and is not yet answered.
      ++sent;
      if (gate) gate();
      auto it = answers.find(r.reqType);
      // No answer and no error is reported, as with a lost reply: the caller waits until its
      // context ends.
      if (it == answers.end()) continue;
      IPRecord rec = it->second;
      // The answer takes the id of the request it belongs to, and its expiry is counted from the
      // clock's present time.
      rec.ReqID = r.msg.header.id;
      rec.Expire = clk_.Now() + ttl;
      // Stored on the thread that sent the query, so a lookup without a gate has its answer before
      // sendQuery returns.
      cache_.updateRecord(r, rec);
    }
  }

  // Keyed by DNS record type: 1 is A, 28 is AAAA.
  std::map<uint16_t, IPRecord> answers;
  std::chrono::seconds ttl = 60s;
  // Atomic because background refreshes and test threads raise it while the test reads it.
  std::atomic<int> sent{0};
  // Runs on the querying thread, so blocking in it holds back that one query's answer.
  std::function<void()> gate;

 private:
  CacheController cache_;
  common::clock::Clock& clk_;
};

// An empty list with code 3 makes an NXDOMAIN record.
IPRecord Addresses(std::vector<std::string> ips, uint16_t rcode = 0) {
  IPRecord r;
  for (auto& s : ips) r.IP.push_back(common::net::ParseAddress(s));
  r.RCode = rcode;
  return r;
}

// Keeps the order of the result, so the comparisons also check that A addresses come before AAAA.
// IPv6 addresses are printed in brackets.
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
    // The TTL of the fetched answer in seconds. When both families are merged, 600 is cut to 300;
    // with one family it stays 600.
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
    // Asked without the final dot here and with it below: both spellings must lead to the same
    // cache entry.
    LookupResult first = queryIP(Context(), ns, "example.org", c.option);
    EXPECT_EQ(Texts(first), c.ips);
    EXPECT_EQ(first.ttl, c.firstTTL);
    EXPECT_EQ(features::dns::RCodeFromError(first.err), c.rcode);
    int sent = ns.sent;

    // Leaves 10 s of life. For a TTL of 600 the clock moves 590 s, and the hit must report the 10
    // s that remain, not the TTL first stored.
    clk.Advance(c.ttl - 10s);
    LookupResult hit = queryIP(Context(), ns, "example.org.", c.option);
    EXPECT_EQ(ns.sent, sent) << "a live answer is served without a query";
    EXPECT_EQ(Texts(hit), c.ips);
    EXPECT_EQ(hit.ttl, std::min<uint32_t>(10, c.firstTTL));
    EXPECT_EQ(features::dns::RCodeFromError(hit.err), c.rcode);

    // Ten seconds were left, so this is one second past expiry.
    clk.Advance(11s);
    (void)queryIP(Context(), ns, "example.org.", c.option);
    // Greater and not one more, because the case with both families sends two queries.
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
  // Cancelled up front, so the lookup does not wait for an AAAA answer that will not come.
  cancel();
  LookupResult both = queryIP(ctx, ns, "example.org.", kBoth);
  // One query from the first lookup and two from this one: a missing AAAA makes the whole pair be
  // fetched, although A is still live.
  EXPECT_EQ(ns.sent, 3) << "both families are asked again";
  // The known A address is not returned alone, since that would look like a complete answer for
  // both families.
  EXPECT_TRUE(both.ips.empty());
  EXPECT_EQ(both.err, ErrRecordNotFound());
  EXPECT_EQ(both.ttl, 0u);
}

TEST(CachedQuery, TruncatedReplyIsHandedOnButNotCached) {
  common::clock::FakeClock clk;
  ScriptedServer ns(clk);
  IPRecord cut = Addresses({});
  // A truncated reply without addresses. The caller gets the empty-answer error, which shows that
  // the reply arrived; a lost one would end as record not found.
  cut.RawHeader.truncated = true;
  ns.answers = {{1, cut}};
  LookupResult r = queryIP(Context(), ns, "example.org.", kV4);
  EXPECT_EQ(r.err, features::dns::ErrEmptyAnswer());
  EXPECT_FALSE(ns.getCacheController().findRecords("example.org.").has_value());
  (void)queryIP(Context(), ns, "example.org.", kV4);
  // The second lookup had to ask again, because nothing was kept from the first.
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
  // Gives the second lookup time to join. If it is slower than that, it finds the stored answer
  // instead, so the count stays at 1 either way and a slow machine does not break the test.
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
  // Up to 2000 waits of 5 ms, about 10 s of real time. The refresh runs on a thread of its own,
  // which the fake clock does not move.
  for (int i = 0; i < 2000; ++i) {
    auto r = ns.getCacheController().findRecords(fqdn);
    if (r && r->A && !r->A->IP.empty() && r->A->IP[0].String() == ip) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// An answer past its expiry but inside the window is served at once with a TTL of 1, while a
// single refresh fetches the new one.
TEST(CacheController, StaleAnswerIsServedThenRefreshedOnceInTheBackground) {
  common::clock::FakeClock clk;
  testutil::LogCapture logs;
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
  // The gate keeps the refresh unfinished, so all three lookups still find the old answer. Without
  // it the refresh could finish in between and the later ones would see the new address.
  for (int i = 0; i < 3; ++i) {
    LookupResult stale = queryIP(Context(), ns, "example.org.", kV4);
    EXPECT_EQ(stale.ttl, 1u);
    EXPECT_EQ(Texts(stale), std::vector<std::string>{"192.0.2.1"});
  }
  release = true;
  ASSERT_TRUE(WaitForCached(ns, "example.org.", "192.0.2.2"));
  LookupResult fresh = queryIP(Context(), ns, "example.org.", kV4);
  EXPECT_EQ(Texts(fresh), std::vector<std::string>{"192.0.2.2"});
  // The clock has not moved since the refresh, so the full TTL is left.
  EXPECT_EQ(fresh.ttl, 60u);
  EXPECT_EQ(ns.sent, 2) << "one refresh for three stale answers";

  auto count = [&](const std::string& text) {
    int n = 0;
    for (const std::string& l : logs.Lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  // The refresh's own record follows its store.
  for (int i = 0; i < 2000 && count("test got answer: example.org. -> [") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count("test cache OPTIMISTE: example.org. -> [192.0.2.1]"), 3);
  // The round trip is 0s because the fake clock stands still while the query is held.
  EXPECT_EQ(count("test got answer: example.org. TypeA -> [192.0.2.2], rtt: 0s, lock: 0s"), 1);
  EXPECT_EQ(count("test got answer: example.org. -> [192.0.2.2]"), 1);
  EXPECT_EQ(count("test cache HIT: example.org. -> [192.0.2.2]"), 1);

  clk.Advance(100s);  // 40 s past the new answer's expiry: fetched while the caller waits
  ns.gate = nullptr;
  ns.answers = {{1, Addresses({"192.0.2.3"})}};
  // Being 40 s past expiry is outside the window of 30, so the old address must not be served any
  // more.
  EXPECT_EQ(Texts(queryIP(Context(), ns, "example.org.", kV4)),
            std::vector<std::string>{"192.0.2.3"});
  EXPECT_EQ(ns.sent, 3);
}

// Held by a unique_ptr so that the test can destroy the server at a chosen moment, while its
// refresh is still waiting for an answer.
TEST(CacheController, ARefreshStillWaitingEndsWithItsServer) {
  common::clock::FakeClock clk;  // never reaches the refresh's deadline
  auto ns = std::make_unique<ScriptedServer>(clk, /*serveStale=*/true);
  ns->answers = {{1, Addresses({"192.0.2.1"})}};
  (void)queryIP(Context(), *ns, "example.org.", kV4);
  ns->answers.clear();  // the refresh gets no answer
  // The answer lived 60 s, so it is now 10 s past expiry. With stale serving on and a window of 0
  // it is still served.
  clk.Advance(70s);
  EXPECT_EQ(Texts(queryIP(Context(), *ns, "example.org.", kV4)),
            std::vector<std::string>{"192.0.2.1"});
  // The refresh must have sent its query before the server is destroyed; otherwise the test could
  // miss the waiting state it is about.
  for (int i = 0; i < 2000 && ns->sent < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ns->sent, 2);
  ns.reset();  // returns: the refresh is cancelled, not left behind
}

TEST(CacheController, BoundDropsTheOldestNameFirst) {
  common::clock::FakeClock clk;
  // Stale serving without a window never cleans up: only the bound holds it.
  ScriptedServer ns(clk, /*serveStale=*/true, /*window=*/0, /*maxNames=*/3);
  ns.answers = {{1, Addresses({"192.0.2.1"})}};
  // The fourth name exceeds the bound of 3, so a.test., stored first, has to go.
  for (const char* n : {"a.test.", "b.test.", "c.test.", "d.test."}) (void)queryIP(Context(), ns, n, kV4);
  CacheController& c = ns.getCacheController();
  EXPECT_EQ(c.size(), 3u);
  EXPECT_FALSE(c.findRecords("a.test.").has_value());
  EXPECT_TRUE(c.findRecords("d.test.").has_value());
  EXPECT_FALSE(c.cleanupRunning());
}

TEST(CachedQuery, AJoinedCallerGivesUpAtItsOwnDeadline) {
  common::clock::FakeClock clk;
  ScriptedServer ns(clk);
  ns.answers = {{1, Addresses({"192.0.2.1"})}};
  // The first fetch is held at the server, as a slow refresh is; a watchdog
  // lets it go in the end, so that a caller that keeps waiting is seen.
  std::atomic<bool> released{false};
  // Opens by itself after about 3 s and then sets released. A hurried caller that wrongly waited
  // for the fetch would thus return with released already true, and the check below fails instead
  // of the test hanging.
  ns.gate = [&] {
    for (int i = 0; i < 3000 && !released; ++i) std::this_thread::sleep_for(1ms);
    released = true;
  };
  LookupResult leader, patient;
  std::thread t1([&] { leader = queryIP(Context(), ns, "example.org.", kV4); });
  while (ns.sent == 0) std::this_thread::sleep_for(1ms);
  std::thread t2([&] { patient = queryIP(Context(), ns, "example.org.", kV4); });

  // A deadline in real time, far shorter than the gate's 3 s.
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 100ms);
  LookupResult hurried = queryIP(ctx, ns, "example.org.", kV4);
  cancel();
  EXPECT_FALSE(released) << "the short caller waited for the fetch it joined";
  EXPECT_TRUE(hurried.ips.empty());
  // Giving up looks the same to the caller as an answer that did not arrive: no addresses and
  // record not found.
  EXPECT_EQ(hurried.err, ErrRecordNotFound());
  EXPECT_EQ(hurried.ttl, 0u);

  released = true;
  t1.join();
  t2.join();
  EXPECT_EQ(Texts(leader), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(Texts(patient), std::vector<std::string>{"192.0.2.1"})
      << "the fetch went on for the others";
  // The caller that left neither stopped the shared query nor caused another.
  EXPECT_EQ(ns.sent, 1);
}

// Stores one A answer per name straight into the cache.
void Store(CacheController& c, const std::string& fqdn, TimePoint expire,
           const std::string& ip = "192.0.2.1", uint16_t type = 1) {
  dnsRequest req;
  req.reqType = type;
  req.domain = fqdn;
  IPRecord rec = Addresses({ip});
  // An absolute time, unlike the ttl of the scripted server, so names in one cache can be given
  // different lifetimes.
  rec.Expire = expire;
  c.updateRecord(req, rec);
}

std::string Name(size_t i) { return "n" + std::to_string(i) + ".test."; }

// Counts the lines that contain the text, not its occurrences within a line.
int Count(const testutil::LogCapture& logs, const std::string& text) {
  int n = 0;
  for (const std::string& l : logs.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

// Waits up to about 10 s of real time for the background copy, and reports whether it finished.
bool WaitMigrated(CacheController& c) {
  for (int i = 0; i < 2000 && c.migrating(); ++i) std::this_thread::sleep_for(5ms);
  return !c.migrating();
}

// The table is shrunk when the entries lost since the peak exceed both a fixed minimum and a share
// of the peak. An emptied table has a rule of its own, based on its size.
TEST(CacheController, ShrinksAfterALargeDropSinceThePeak) {
  struct Case {
    const char* what;
    size_t peak, kept;
    bool shrinks, rebuilds;
  };
  // Each limit is tested at the value and one past it. Of 15000 entries a loss of 10240 is not
  // enough and 10241 is. Of 20000 the share is 13000, so keeping 7000 changes nothing and keeping
  // 6999 shrinks. The 8000 lost of 11000 pass the share but not the minimum.
  const std::vector<Case> cases = {
      {"a drop of 8000 is below the minimum", 11000, 3000, false, false},
      {"a drop of 10240 is at the minimum", 15000, 4760, false, false},
      {"a drop of 10241 is over it", 15000, 4759, true, false},
      {"a drop of 0.65 of the peak is at the ratio", 20000, 7000, false, false},
      {"a drop over 0.65 of the peak", 20000, 6999, true, false},
      {"a peak of 20000 down to 5000", 20000, 5000, true, false},
      {"an emptied table of 512 is made anew", 512, 0, false, true},
      {"an emptied table of 511 is kept", 511, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::clock::FakeClock clk;
    testutil::LogCapture logs;
    CacheController cache("test", false, false, 0, clk);
    // The first kept names live an hour and the rest 10 s, so moving the clock by 11 s expires
    // exactly the names that are to go.
    for (size_t i = 0; i < c.peak; ++i)
      Store(cache, Name(i), clk.Now() + (i < c.kept ? 3600s : 10s));
    clk.Advance(11s);
    EXPECT_EQ(cache.CacheCleanup(), nullptr);
    const size_t drop = c.peak - c.kept;
    EXPECT_EQ(Count(logs, "test shrinking cache map to reclaim memory. new_size=" +
                              std::to_string(c.kept) +
                              " peak_size_before_shrink=" + std::to_string(c.peak) +
                              " reduction_since_peak=" + std::to_string(drop)),
              c.shrinks ? 1 : 0);
    EXPECT_EQ(
        Count(logs, "test rebuilding empty cache map to reclaim memory. size_before_cleanup=" +
                        std::to_string(c.peak) +
                        " peak_size_before_rebuild=" + std::to_string(c.peak)),
        c.rebuilds ? 1 : 0);
    // Shrinking copies the surviving entries to a new table in the background, so size and lookups
    // are checked after it is done.
    ASSERT_TRUE(WaitMigrated(cache));
    // An emptied table has nothing to copy, so a rebuild must not announce a migration.
    EXPECT_EQ(Count(logs, "test starting background cache migration for " + std::to_string(c.kept) +
                              " items"),
              c.shrinks ? 1 : 0);
    EXPECT_EQ(Count(logs, "test cache migration completed"), c.shrinks ? 1 : 0);
    EXPECT_EQ(cache.size(), c.kept);
    // Samples the first, middle and last name kept, then the first and last one dropped. With kept
    // at 0, kept - 1 wraps to the largest size_t, and the check in the loop skips it.
    for (size_t i : {size_t{0}, c.kept / 2, c.kept - 1, c.kept, c.peak - 1}) {
      if (i >= c.peak) continue;
      EXPECT_EQ(cache.findRecords(Name(i)).has_value(), i < c.kept) << Name(i);
    }
  }
}

TEST(CacheController, MigrationKeepsWhatWasStoredMeanwhile) {
  // Holds the task that logs a line with the text until released; lets the
  // rest through at once.
  struct HoldingLog final : common::log::Handler, common::log::SeverityLogger {
    // The text picks the log line to stop at. Handle then blocks the thread that logs it, which
    // here freezes the migration right after it was announced.
    explicit HoldingLog(std::string t) : text(std::move(t)) {}
    void Handle(std::shared_ptr<const common::log::Message> m) override {
      if (m->String().find(text) == std::string::npos) return;
      // Set before the wait, so the test knows the migration has stopped here and can act while it
      // is halted.
      held = true;
      while (!release) std::this_thread::sleep_for(1ms);
    }
    common::log::Severity GetSeverity() const override { return common::log::Debug; }
    const std::string text;
    std::atomic<bool> held{false}, release{false};
  };
  common::clock::FakeClock clk;
  auto hold = std::make_shared<HoldingLog>("starting background cache migration");
  common::log::RegisterHandler(hold);
  {
    CacheController cache("test", false, false, 0, clk);
    // Losing 15000 of 20000 is above both shrink limits, so the cleanup below starts a migration.
    const size_t peak = 20000, kept = 5000;
    for (size_t i = 0; i < peak; ++i) {
      Store(cache, Name(i), clk.Now() + (i < kept ? 3600s : 10s));
      // The first two names get an AAAA record as well, so that n0 can show old and new records
      // being merged.
      if (i < 2) Store(cache, Name(i), clk.Now() + 3600s, "2001:db8::1", 28);
    }
    clk.Advance(11s);
    EXPECT_EQ(cache.CacheCleanup(), nullptr);
    while (!hold->held) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(cache.migrating());
    EXPECT_EQ(cache.size(), 0u) << "the live table starts empty";
    // The old table still answers, and cleanup waits for the migration.
    auto old = cache.findRecords(Name(1));
    ASSERT_TRUE(old && old->A && old->AAAA);
    clk.Advance(3600s);
    // By now the surviving names, stored for 3600 s, have expired too. A cleanup that ran during
    // the migration could delete them, but all 5000 must still be there at the end.
    EXPECT_EQ(cache.CacheCleanup(), nullptr);
    // A new A for n0 comes meanwhile: it wins over the old A, the old AAAA
    // joins it.
    Store(cache, Name(0), clk.Now() + 600s, "192.0.2.99");
    hold->release = true;
    ASSERT_TRUE(WaitMigrated(cache));
    // n0 was in the old table and in the new one, yet it counts once.
    EXPECT_EQ(cache.size(), kept);
    auto n0 = cache.findRecords(Name(0));
    ASSERT_TRUE(n0 && n0->A && n0->AAAA);
    EXPECT_EQ(n0->A->IP[0].String(), "192.0.2.99");
    EXPECT_EQ(n0->AAAA->IP[0].String(), "[2001:db8::1]");
  }
  // The log handler is global, so a plain stdout logger replaces the holding one before other
  // tests run.
  common::log::RegisterHandler(common::log::NewLogger(common::log::CreateStdoutLogWriter()));
}

// The cleanup starts with the first stored answer, runs on the clock's interval and ends itself
// once it finds the cache empty.
TEST(CacheController, CleanupDropsExpiredNamesAndStopsWhenEmpty) {
  common::clock::FakeClock clk;
  ScriptedServer ns(clk);
  ns.answers = {{1, Addresses({"192.0.2.1"})}};
  ns.ttl = 10s;
  (void)queryIP(Context(), ns, "a.test.", kV4);
  CacheController& c = ns.getCacheController();
  EXPECT_TRUE(c.cleanupRunning()) << "the first stored answer starts the cleanup";
  clk.Advance(kCacheCleanupInterval + 1s);
  // Checked at once, so the cleanup must have run inside Advance. This round removes the expired
  // name, and the task is still there for the next.
  EXPECT_EQ(c.size(), 0u);
  // The second round finds nothing to remove and so stops the task.
  clk.Advance(kCacheCleanupInterval + 1s);
  EXPECT_FALSE(c.cleanupRunning());
  // On an empty cache a direct call returns an error, the signal by which the periodic task knows
  // to stop.
  error e = c.CacheCleanup();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->Error().find("nothing to do. stopping..."), std::string::npos);
}

}  // namespace
}  // namespace korrin::app::dns
