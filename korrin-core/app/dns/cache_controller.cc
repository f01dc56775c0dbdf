/*
 * Answers lookups from a table of A and AAAA records, and asks the name server when the table
 * cannot. queryIP reads the table through findRecords and Merge, then returns a live answer,
 * returns a stale one while pull refreshes it, or calls fetch. Callers with the same key share one
 * fetch; its doFetch subscribes, sends the queries and waits until updateRecord, on the receive
 * path, publishes the answers and stores them. CacheCleanup removes expired records and may set
 * the table aside as dirtyips_, which migrate then copies back in batches while lookups read both.
 * mu_ guards the tables, flights_mu_ the shared fetches and refresh_mu_ the background refreshes.
 */
#include "app/dns/cache_controller.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "common/errors/errors.h"
#include "common/log/log.h"
#include "common/serial/string.h"
#include "common/signal/waitable.h"
#include "common/task/pool.h"

namespace korrin::app::dns {

namespace errors = common::errors;
using features::dns::IPOption;
using features::dns::LookupResult;

namespace {

// TTL cap when both families are merged.
constexpr std::int32_t kMergedTTLCap = 300;

std::string AddressesText(const std::vector<common::net::Address>& ips) {
  std::string out = "[";
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i) out += ' ';
    out += ips[i].String();
  }
  return out + "]";
}

// A missing record does not count as expired, and neither does one whose expiry equals the cutoff.
bool Expired(const std::optional<IPRecord>& r, TimePoint cutoff) { return r && r->Expire < cutoff; }

// The TTL is signed here: a negative value tells how long ago the answer expired, which queryIP
// compares with the stale window.
struct Merged {
  std::vector<common::net::Address> ips;
  std::int32_t ttl = 0;
  error err;
};

std::int32_t SecondsLeft(const IPRecord& rec, TimePoint now) {
  auto left = rec.Expire - now;
  auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
  return static_cast<std::int32_t>(std::clamp<long long>(secs, INT32_MIN, INT32_MAX));
}

// A failed or empty answer keeps its TTL beside its error, so it is cached and served like
// addresses are. Only a missing record yields ErrRecordNotFound, which callers take as the sign to
// fetch.
Merged GetIPs(const std::optional<IPRecord>& rec, TimePoint now) {
  if (!rec) return {{}, 0, ErrRecordNotFound()};
  std::int32_t ttl = SecondsLeft(*rec, now);
  if (rec->RCode != 0) return {{}, ttl, std::make_shared<features::dns::RCodeError>(rec->RCode)};
  if (rec->IP.empty()) return {{}, ttl, features::dns::ErrEmptyAnswer()};
  return {rec->IP, ttl, nullptr};
}

// With one family wanted, its record alone decides, without the cap and without errs. With both
// wanted, both records must be present, and the shorter TTL wins up to the cap: 600 and 120 give
// 120, 900 and 600 give 300. Addresses from one family hide the other's error.
Merged Merge(const IPOption& option, const std::optional<IPRecord>& a,
             const std::optional<IPRecord>& aaaa, std::vector<error> errs, TimePoint now) {
  if (option.IPv4Enable != option.IPv6Enable) return GetIPs(option.IPv4Enable ? a : aaaa, now);
  Merged out;
  out.ttl = kMergedTTLCap;
  for (const auto* r : {&a, &aaaa}) {
    Merged m = GetIPs(*r, now);
    // Half an answer is not passed off as a whole one: one absent family makes the result not
    // found, even when the other has addresses.
    if (m.err == ErrRecordNotFound()) return {{}, 0, m.err};
    out.ttl = std::min(out.ttl, m.ttl);
    if (!m.ips.empty()) {
      out.ips.insert(out.ips.end(), m.ips.begin(), m.ips.end());
    } else {
      errs.push_back(m.err);
    }
  }
  if (!out.ips.empty()) return out;
  std::vector<error> nonEmpty;
  for (auto& e : errs)
    if (e) nonEmpty.push_back(e);
  // When both families fail with the same text, one error is enough; combining them would only
  // repeat it.
  if (nonEmpty.size() == 2 && errors::Cause(nonEmpty[0])->Error() == errors::Cause(nonEmpty[1])->Error()) {
    out.err = nonEmpty[0];
  } else {
    out.err = errors::Combine(nonEmpty);
  }
  return out;
}

// The DNS record of the core's log for one answer, from the cache or a server.
void RecordDNS(const std::string& server, const std::string& domain, const Merged& m,
               const char* status, std::chrono::nanoseconds elapsed) {
  auto rec = std::make_shared<common::log::DNSLog>();
  rec->server = server;
  rec->domain = domain;
  for (const auto& ip : m.ips) rec->result.emplace_back(ip.IPView().begin(), ip.IPView().end());
  rec->status = status;
  rec->elapsed = elapsed;
  rec->err = m.err;
  common::log::Record(rec);
}

// The families are part of the key, so a lookup for A only never shares a fetch with one for both:
// "host." gives "host.4" or "host.46".
std::string FetchKey(const std::string& fqdn, const IPOption& option) {
  std::string key = fqdn;
  if (option.IPv4Enable) key += '4';
  if (option.IPv6Enable) key += '6';
  return key;
}

// Negative TTLs become 0 before the cast to unsigned; -5 would otherwise turn into a lifetime of
// over a hundred years.
LookupResult ToLookup(const Merged& m) {
  return {m.ips, static_cast<std::uint32_t>(std::max<std::int32_t>(m.ttl, 0)), m.err};
}

}  // namespace

const error& ErrRecordNotFound() {
  // Never destroyed: compared by identity from any task.
  static const error* const e = new error(errors::New("record not found"));
  return *e;
}

// Unlike GetIPs, this reports an expired record with TTL 0, not with a negative count.
LookupResult getIPs(const std::optional<IPRecord>& rec, TimePoint now) {
  return ToLookup(GetIPs(rec, now));
}

// The stale window is stored negated so that it compares directly with a negative TTL: 3600
// becomes -3600. It is limited to INT32_MAX first, so the negation cannot overflow. At least one
// name is allowed, since liveEntry evicts from the front of order_ and needs it non-empty when the
// table is full. The cleanup timer is only built here; updateRecord starts it.
CacheController::CacheController(std::string name, bool disableCache, bool serveStale,
                                 std::uint32_t serveExpiredTTL, common::clock::Clock& clk,
                                 std::size_t maxNames)
    : name_(std::move(name)),
      disableCache_(disableCache),
      serveStale_(serveStale),
      serveExpiredTTL_(
          -static_cast<std::int32_t>(std::min<std::uint32_t>(serveExpiredTTL, INT32_MAX))),
      clk_(clk),
      maxNames_(std::max<std::size_t>(maxNames, 1)),
      pub_(common::signal::pubsub::NewService(clk)),
      cacheCleanup_(std::make_unique<common::clock::Periodic>(
          kCacheCleanupInterval, [this] { return CacheCleanup(); }, clk)) {}

// The order matters: closing_ tells a running migration to stop, and the cleanup timer goes before
// the wait because its passes are what submit migrations.
CacheController::~CacheController() {
  closing_ = true;
  closeRefreshes();
  cacheCleanup_.reset();
  migrations_.WaitIdle();
}

// The flag is set under the lock that pull checks, so no refresh can slip in after the cancels are
// copied. The wait happens outside the lock because each finishing refresh needs it to remove its
// key.
void CacheController::closeRefreshes() {
  std::vector<common::context::CancelFunc> cancels;
  {
    tivane::platform::sync::MutexLock lock(refresh_mu_);
    refreshClosed_ = true;
    for (auto& [key, cancel] : refreshing_) cancels.push_back(cancel);
  }
  // With no refresh running, nobody would close refreshIdle_, and the wait below would not end.
  if (cancels.empty()) return;
  for (auto& c : cancels) c();
  common::signal::Wait(refreshIdle_->Wait());
}

void CacheController::pull(const Context& ctx, CachedNameserver& ns, const std::string& fqdn,
                           const IPOption& option) {
  const std::string key = FetchKey(fqdn, option);
  // The caller's values (the server's tag, which routes the query) go along,
  // not its cancellation: the caller has its answer already.
  auto [rctx, cancel] =
      common::context::WithTimeout(common::context::WithoutCancel(ctx), kStaleRefreshTimeout, clk_);
  {
    tivane::platform::sync::MutexLock lock(refresh_mu_);
    // The timeout context already exists at this point, so it is cancelled before leaving.
    if (refreshClosed_ || refreshing_.contains(key)) {
      cancel();
      return;
    }
    refreshing_.emplace(key, cancel);
  }
  // Runs at the end of every refresh, started or not. A key left behind would block later
  // refreshes of that name and keep closeRefreshes waiting.
  auto done = [this, key, cancel = cancel] {
    cancel();
    std::shared_ptr<common::signal::done::Instance> idle;
    {
      tivane::platform::sync::MutexLock lock(refresh_mu_);
      refreshing_.erase(key);
      // Takes its own reference under the lock, so that closing it afterwards no longer touches
      // the controller.
      if (refreshing_.empty() && refreshClosed_) idle = refreshIdle_;
    }
    // Last: closeRefreshes may return, and the controller go, right after.
    if (idle) idle->Close();
  };
  try {
    common::task::Go([this, &ns, fqdn, option, rctx = rctx, done] {
      (void)fetch(rctx, ns, fqdn, option);
      done();
    });
  } catch (const std::system_error&) {
    done();  // no task: the next stale answer tries again
  }
}

std::size_t CacheController::size() {
  tivane::platform::sync::ReaderLock lock(mu_);
  return ips_.size();
}

void CacheController::updateRecord(const dnsRequest& req, const IPRecord& rec) {
  const bool isA = req.reqType == static_cast<std::uint16_t>(pdns::Type::kA);
  // Published before any caching decision, so waiting fetches get the answer even when the cache
  // is off or the reply was truncated. The topic must match the one registerSubscribers builds, so
  // req.domain has to be spelled like the name looked up.
  pub_->Publish(req.domain + (isA ? "4" : "6"), rec);
  TimePoint now = clk_.Now();
  auto rtt = now - req.start;
  const std::string type = pdns::TypeName(static_cast<pdns::Type>(req.reqType));
  if (disableCache_ || rec.RawHeader.truncated) {
    errors::LogInfo(Context(), name_, " got answer: ", req.domain, " ", type, " -> ",
                    AddressesText(rec.IP), ", rtt: ", common::log::FormatDuration(rtt));
    return;
  }
  std::optional<IPRecord> other;
  common::clock::Duration lockWait{};
  {
    const TimePoint asked = clk_.Now();
    tivane::platform::sync::WriterLock lock(mu_);
    lockWait = clk_.Now() - asked;
    Entry& e = liveEntry(req.domain);
    (isA ? e.rec.A : e.rec.AAAA) = rec;
    // Copied out under the lock so that it can be published without it. If A arrives while AAAA
    // has 40 s left, a fetch waiting for both gets the second from here.
    other = isA ? e.rec.AAAA : e.rec.A;
    // The previous table's record of the other family moves over with the
    // migration; until then it still serves.
    if (!other && dirtyips_) {
      if (auto old = dirtyips_->find(req.domain); old != dirtyips_->end()) {
        other = isA ? old->second.rec.AAAA : old->second.rec.A;
      }
    }
  }
  // A fetch that waits for both families is served the other from here.
  if (other && SecondsLeft(*other, now) > 0) pub_->Publish(req.domain + (isA ? "6" : "4"), *other);
  errors::LogInfo(Context(), name_, " got answer: ", req.domain, " ", type, " -> ",
                  AddressesText(rec.IP), ", rtt: ", common::log::FormatDuration(rtt),
                  ", lock: ", common::log::FormatDuration(lockWait));
  // With stale serving and no window, records do not expire out of the table, so only the name
  // limit removes them and no cleanup is needed. The exchange lets just one caller start the
  // timer.
  if (!(serveStale_ && serveExpiredTTL_ == 0)) {
    bool was = cleanup_running_.exchange(true);
    if (!was) (void)cacheCleanup_->Start();
  }
}

// Eviction follows the order in which names were first stored, not their use: an update of an
// existing name leaves its place alone. With a limit of 2 and names a and b stored, c pushes out
// a. ips_ and order_ must keep holding the same names.
CacheController::Entry& CacheController::liveEntry(const std::string& fqdn) {
  auto it = ips_.find(fqdn);
  if (it != ips_.end()) return it->second;
  if (ips_.size() >= maxNames_) {
    // The table entry goes first, because its key is read from the list node that the next line
    // destroys.
    ips_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(fqdn);
  return ips_.emplace(fqdn, Entry{{}, std::prev(order_.end())}).first->second;
}

// Returns a copy, which stays valid after the lock is released. A name found in the live table is
// answered from there alone, without looking at the previous one.
std::optional<record> CacheController::findRecords(const std::string& fqdn) {
  tivane::platform::sync::ReaderLock lock(mu_);
  if (auto it = ips_.find(fqdn); it != ips_.end()) return it->second.rec;
  if (dirtyips_) {
    if (auto it = dirtyips_->find(fqdn); it != dirtyips_->end()) return it->second.rec;
  }
  return std::nullopt;
}

bool CacheController::migrating() {
  tivane::platform::sync::ReaderLock lock(mu_);
  return dirtyips_ != nullptr;
}

// A family that is not wanted leaves a null subscription, which doFetch and closeSubscribers skip.
std::pair<CacheController::Subscription, CacheController::Subscription>
CacheController::registerSubscribers(const std::string& fqdn, const IPOption& option) {
  std::pair<Subscription, Subscription> out;
  if (option.IPv4Enable) out.first = pub_->Subscribe(fqdn + "4");
  if (option.IPv6Enable) out.second = pub_->Subscribe(fqdn + "6");
  return out;
}

void CacheController::closeSubscribers(const std::pair<Subscription, Subscription>& subs) {
  if (subs.first) (void)subs.first->Close();
  if (subs.second) (void)subs.second->Close();
}

// Scans under the shared lock and deletes under the exclusive one, so lookups are not held up by
// the full scan. Anything may change between the two, so the second part checks each name and
// record again.
error CacheController::CacheCleanup() {
  TimePoint cutoff = clk_.Now();
  // The stored window is negative, so adding it moves the cutoff back: with 3600, only records
  // expired for more than an hour go.
  if (serveStale_ && serveExpiredTTL_ != 0) cutoff += std::chrono::seconds(serveExpiredTTL_);
  std::vector<std::string> expired;
  std::size_t sizeBefore = 0;
  {
    tivane::platform::sync::ReaderLock lock(mu_);
    // The names still moving over are the migration's; the next pass comes
    // after it.
    if (dirtyips_) return nullptr;
    if (ips_.empty()) {
      // Cleared so that the next updateRecord starts the timer again.
      cleanup_running_ = false;
      return errors::New("nothing to do. stopping...");
    }
    sizeBefore = ips_.size();
    for (const auto& [name, e] : ips_) {
      if (Expired(e.rec.A, cutoff) || Expired(e.rec.AAAA, cutoff)) expired.push_back(name);
    }
  }
  if (expired.empty()) return nullptr;
  enum { kKeep, kShrunk, kRebuilt } outcome = kKeep;
  std::size_t size = 0, peak = 0;
  {
    tivane::platform::sync::WriterLock lock(mu_);
    if (dirtyips_) return nullptr;
    // Taken before the deletions, otherwise the names removed in this pass would not count towards
    // the drop.
    highWatermark_ = std::max(highWatermark_, ips_.size());
    for (const std::string& name : expired) {
      auto it = ips_.find(name);
      if (it == ips_.end()) continue;
      record& r = it->second.rec;
      if (Expired(r.A, cutoff)) r.A.reset();
      if (Expired(r.AAAA, cutoff)) r.AAAA.reset();
      // A name stays as long as one family is left. When it goes, its saved position removes it
      // from order_ without a search.
      if (!r.A && !r.AAAA) {
        order_.erase(it->second.age);
        ips_.erase(it);
      }
    }
    size = ips_.size();
    peak = highWatermark_;
    const std::size_t drop = peak - size;
    // Both limits must be passed. From a peak of 20000, falling to 5000 drops 15000, above 10240
    // and above 13000, so the table is replaced; falling to 8000 drops 12000 and it stays.
    if (size > 0 && drop > kShrinkMinDrop &&
        static_cast<double>(drop) > kShrinkRatio * static_cast<double>(peak)) {
      dirtyips_ = std::make_unique<Table>(std::move(ips_));
      ips_ = Table();
      ips_.reserve(size + size / 10);
      // The list restarts with the new live table; the positions saved in the previous table are
      // invalid from here on and must not be used.
      order_.clear();
      highWatermark_ = size;
      outcome = kShrunk;
    } else if (size == 0 && peak >= kRebuildEmptyPeak) {
      ips_ = Table();
      highWatermark_ = 0;
      outcome = kRebuilt;
    }
  }
  if (outcome == kShrunk) {
    errors::LogDebug(Context(), name_, " shrinking cache map to reclaim memory.",
                     " new_size=", size, " peak_size_before_shrink=", peak,
                     " reduction_since_peak=", peak - size);
    // Done after the lock is released, since migrate takes mu_ itself. It has to run one way or
    // the other: while dirtyips_ is set, every cleanup pass returns early.
    try {
      migrations_.Go([this] { migrate(); });
    } catch (const std::system_error&) {
      migrate();  // no task: moved over here instead
    }
  } else if (outcome == kRebuilt) {
    errors::LogDebug(Context(), name_, " rebuilding empty cache map to reclaim memory.",
                     " size_before_cleanup=", sizeBefore, " peak_size_before_rebuild=", peak);
  }
  return nullptr;
}

// Goes through liveEntry, so the name limit holds during a migration too, and moved names may
// evict older ones.
void CacheController::flush(std::vector<std::pair<std::string, record>>& batch) {
  tivane::platform::sync::WriterLock lock(mu_);
  for (auto& [name, old] : batch) {
    Entry& e = liveEntry(name);
    // What was stored since the shrink is newer than the old record.
    if (!e.rec.A) e.rec.A = std::move(old.A);
    if (!e.rec.AAAA) e.rec.AAAA = std::move(old.AAAA);
  }
  batch.clear();
}

void CacheController::migrate() {
  const Table* old = nullptr;
  {
    tivane::platform::sync::ReaderLock lock(mu_);
    old = dirtyips_.get();
  }
  if (!old) return;
  errors::LogDebug(Context(), name_, " starting background cache migration for ", old->size(),
                   " items");
  try {
    // Only this task changes the previous table, and only at its end: it is
    // read here without the lock.
    std::vector<std::pair<std::string, record>> batch;
    batch.reserve(kMigrationBatch);
    for (const auto& [name, e] : *old) {
      if (closing_) break;
      // Copied, not moved, because lookups are still reading the previous table.
      batch.emplace_back(name, e.rec);
      if (batch.size() == kMigrationBatch) {
        flush(batch);
        std::this_thread::yield();
      }
    }
    if (!batch.empty()) flush(batch);
  } catch (const std::exception& e) {
    errors::LogError(Context(), name_, " panic during cache migration: ", e.what());
    tivane::platform::sync::WriterLock lock(mu_);
    // The names not yet moved are lost and will be fetched again; keeping the table would block
    // cleanup for good.
    dirtyips_.reset();
    return;
  }
  {
    tivane::platform::sync::WriterLock lock(mu_);
    // Dropped only after the last flush, so a name waiting to be moved can still be found in the
    // previous table.
    dirtyips_.reset();
  }
  if (closing_) return;  // cut short: the controller goes
  errors::LogDebug(Context(), name_, " cache migration completed");
}

LookupResult CacheController::doFetch(const Context& ctx, CachedNameserver& ns,
                                      const std::string& fqdn, const IPOption& option) {
  // Subscribing comes before sending; a quick answer would otherwise be published with nobody
  // listening.
  auto subs = registerSubscribers(fqdn, option);
  auto errs = std::make_shared<ErrorQueue>(kErrorQueueSize);
  TimePoint start = clk_.Now();
  ns.sendQuery(ctx, errs, fqdn, option);

  std::vector<error> got;
  std::optional<IPRecord> recs[2];
  Subscription s[2] = {subs.first, subs.second};
  // Each wanted family gets one turn, ended by its answer, by a transport error or by the end of
  // ctx. If A arrives and ctx ends during the turn for AAAA, recs[1] stays empty and Merge reports
  // not found.
  for (int i = 0; i < 2; ++i) {
    if (!s[i]) continue;
    auto& answers = s[i]->Wait().Receive();
    auto& failures = errs->Receive();
    std::size_t which = common::signal::Select({&answers, &failures, &ctx.Done()});
    if (which == 0) {
      // The cast throws on any other type, so these topics must carry IPRecord, as updateRecord
      // publishes.
      recs[i] = std::any_cast<IPRecord>(answers.Take());
      (void)s[i]->Close();
    } else if (which == 1) {
      got.push_back(failures.Take());
    } else {
      got.push_back(ctx.Err());
    }
  }
  Merged m = Merge(option, recs[0], recs[1], std::move(got), clk_.Now());
  // An answer that arrives with no lifetime left still gets one second; only "not found" keeps TTL
  // 0.
  if (m.ttl <= 0 && !(m.ttl == 0 && m.err == ErrRecordNotFound())) m.ttl = 1;
  RecordDNS(name_, fqdn, m, "got answer:", clk_.Now() - start);
  closeSubscribers(subs);
  return ToLookup(m);
}

// The first caller for a key becomes the leader and does the work under its own context; the
// others wait for its result.
LookupResult CacheController::fetch(const Context& ctx, CachedNameserver& ns,
                                    const std::string& fqdn, const IPOption& option) {
  const std::string key = FetchKey(fqdn, option);
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    tivane::platform::sync::MutexLock lock(flights_mu_);
    auto& slot = flights_[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    // A caller gives up at its own deadline, as the one who asked would;
    // the fetch goes on for the others.
    std::size_t which = common::signal::Select({&flight->done->Wait(), &ctx.Done()});
    // Looks at the flight again, so a result that came in together with the caller's deadline is
    // still used.
    if (which == 0 || flight->done->Done()) return flight->result;
    return {{}, 0, ErrRecordNotFound()};
  }
  LookupResult r = doFetch(ctx, ns, fqdn, option);
  {
    tivane::platform::sync::MutexLock lock(flights_mu_);
    // Removed before the result is announced: later callers start a fresh fetch, while those
    // waiting keep the flight alive through their own pointer.
    flights_.erase(key);
  }
  // Must be set before Close, because the waiting callers read it without a lock once done is
  // raised.
  flight->result = r;
  flight->done->Close();
  return r;
}

LookupResult queryIP(const Context& ctx, CachedNameserver& ns, const std::string& domain,
                     const IPOption& option) {
  CacheController& c = ns.getCacheController();
  std::string fqdn = pdns::Fqdn(domain);
  if (c.disableCache_) {
    errors::LogDebug(Context(), "DNS cache is disabled. Querying IP for ", fqdn, " at ", c.name_);
    return c.fetch(ctx, ns, fqdn, option);
  }
  std::optional<record> rec = c.findRecords(fqdn);
  if (!rec) return c.fetch(ctx, ns, fqdn, option);
  Merged m = Merge(option, rec->A, rec->AAAA, {}, c.clk_.Now());
  if (m.err == ErrRecordNotFound()) return c.fetch(ctx, ns, fqdn, option);
  // The merged TTL is the shorter one, so a live A beside an expired AAAA is no hit when both are
  // wanted. Cached errors are hits as well.
  if (m.ttl > 0) {
    errors::LogDebugInner(Context(), m.err, c.name_, " cache HIT ", fqdn, " -> ", AddressesText(m.ips));
    RecordDNS(c.name_, fqdn, m, "cache HIT:", {});
    return ToLookup(m);
  }
  // With a window of 3600, a TTL of -100 is above -3600 and is served; at -3600 or below the
  // caller waits for a fetch.
  if (c.serveStale_ && (c.serveExpiredTTL_ == 0 || m.ttl > c.serveExpiredTTL_)) {
    errors::LogDebugInner(Context(), m.err, c.name_, " cache OPTIMISTE ", fqdn, " -> ",
                          AddressesText(m.ips));
    RecordDNS(c.name_, fqdn, m, "cache OPTIMISTE:", {});
    c.pull(ctx, ns, fqdn, option);
    // TTL 1, so that callers ask again soon and get the refreshed answer.
    m.ttl = 1;
    return ToLookup(m);
  }
  return c.fetch(ctx, ns, fqdn, option);
}

}  // namespace korrin::app::dns
