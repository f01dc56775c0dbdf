#pragma once

// The answer cache of one name server: A and AAAA answers per name with their
// expiry, optional serving of expired answers, one fetch per name and
// families at a time, and answers handed from the receive path to waiting
// lookups through topics named by the name and "4" or "6".

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/dns/dnscommon.h"
#include "common/clock/periodic.h"
#include "common/signal/chan.h"
#include "common/signal/done/done.h"
#include "common/signal/pubsub/pubsub.h"
#include "common/task/pool.h"
#include "platform/sync/sync.h"

namespace korrin::app::dns {

// Names one cache holds at most; past it the oldest stored name goes first.
inline constexpr std::size_t kMaxCachedNames = 65536;
inline constexpr std::chrono::seconds kCacheCleanupInterval{300};
// The deadline of the background refresh of a stale answer.
inline constexpr std::chrono::seconds kStaleRefreshTimeout{8};
// A table that has lost more than this many names since its peak, and more
// than kShrinkRatio of the peak, is replaced by a smaller one: a hash table
// keeps its buckets after its names go.
inline constexpr std::size_t kShrinkMinDrop = 10240;
inline constexpr double kShrinkRatio = 0.65;
// An emptied table that once held this many names is made anew.
inline constexpr std::size_t kRebuildEmptyPeak = 512;
// Names moved from the replaced table to the new one under one hold of the lock.
inline constexpr std::size_t kMigrationBatch = 4096;

// "record not found": nothing cached for a family, or no answer arrived.
const error& ErrRecordNotFound();

struct record {
  std::optional<IPRecord> A;
  std::optional<IPRecord> AAAA;
};

// What remains of a record at now: addresses, TTL (seconds, rounded up, zero
// or below once expired) and the record's error.
features::dns::LookupResult getIPs(const std::optional<IPRecord>& rec, TimePoint now);

// A transport's errors for one fetch; room for one per family.
using ErrorQueue = common::signal::Chan<error>;
inline constexpr std::size_t kErrorQueueSize = 2;

class CacheController;

class CachedNameserver {
 public:
  virtual ~CachedNameserver() = default;
  virtual CacheController& getCacheController() = 0;
  // Sends one query per wanted family; every answer goes to updateRecord,
  // every query that cannot be built or sent posts one error on errs.
  virtual void sendQuery(const Context& ctx, std::shared_ptr<ErrorQueue> errs,
                         const std::string& fqdn, const features::dns::IPOption& option) = 0;
};

class CacheController {
 public:
  // serveExpiredTTL is the stale window in seconds (0: no limit).
  CacheController(std::string name, bool disableCache, bool serveStale, std::uint32_t serveExpiredTTL,
                  common::clock::Clock& clk = common::clock::System(),
                  std::size_t maxNames = kMaxCachedNames);
  ~CacheController();
  CacheController(const CacheController&) = delete;
  CacheController& operator=(const CacheController&) = delete;

  const std::string& name() const { return name_; }
  bool disableCache() const { return disableCache_; }
  common::clock::Clock& clock() { return clk_; }

  // Publishes the answer to waiting fetches and stores it. A truncated reply
  // is handed on but never stored: it is not the whole answer.
  void updateRecord(const dnsRequest& req, const IPRecord& rec);
  // The live table, then the previous one while a migration runs.
  std::optional<record> findRecords(const std::string& fqdn);
  // Names in the live table.
  std::size_t size();
  // A replaced table is still being moved into the live one.
  bool migrating();

  using Subscription = std::shared_ptr<common::signal::pubsub::Subscriber>;
  std::pair<Subscription, Subscription> registerSubscribers(const std::string& fqdn,
                                                            const features::dns::IPOption& option);
  static void closeSubscribers(const std::pair<Subscription, Subscription>& subs);

  // One pass: drops expired names and, after a large drop since the peak,
  // replaces the table and moves its names over in the background;
  // "nothing to do. stopping..." on an empty table, which stops the periodic
  // cleanup until the next stored answer. Does nothing while a migration runs.
  error CacheCleanup();
  bool cleanupRunning() const { return cleanup_running_; }

  // Ends the background refreshes and waits for those running; none starts
  // afterwards. The transport calls it before it takes itself apart, since a
  // refresh sends through it.
  void closeRefreshes();

 private:
  friend features::dns::LookupResult queryIP(const Context&, CachedNameserver&, const std::string&,
                                             const features::dns::IPOption&);
  struct Entry {
    record rec;
    std::list<std::string>::iterator age;  // place in order_; unused in the previous table
  };
  using Table = std::unordered_map<std::string, Entry>;
  struct Flight {
    // Raised once result is set.
    const std::shared_ptr<common::signal::done::Instance> done = common::signal::done::New();
    features::dns::LookupResult result;
  };

  features::dns::LookupResult fetch(const Context& ctx, CachedNameserver& ns, const std::string& fqdn,
                                    const features::dns::IPOption& option);
  // Refreshes a stale answer in the background; its result only reaches the
  // cache. At most one per key at a time.
  void pull(const Context& ctx, CachedNameserver& ns, const std::string& fqdn,
            const features::dns::IPOption& option);
  features::dns::LookupResult doFetch(const Context& ctx, CachedNameserver& ns,
                                      const std::string& fqdn, const features::dns::IPOption& option);
  // The live entry of fqdn, made when missing; the oldest name goes when the
  // table is full.
  Entry& liveEntry(const std::string& fqdn) REQUIRES(mu_);
  // Moves the previous table into the live one, in batches.
  void migrate();
  void flush(std::vector<std::pair<std::string, record>>& batch);

  const std::string name_;
  const bool disableCache_;
  const bool serveStale_;
  const std::int32_t serveExpiredTTL_;  // the window, negated; 0 is no limit
  common::clock::Clock& clk_;
  const std::size_t maxNames_;

  tivane::platform::sync::SharedMutex mu_;
  Table ips_ GUARDED_BY(mu_);
  std::list<std::string> order_ GUARDED_BY(mu_);     // the live table's names, oldest stored first
  std::unique_ptr<Table> dirtyips_ GUARDED_BY(mu_);  // the previous table while a migration runs
  std::size_t highWatermark_ GUARDED_BY(mu_) = 0;    // the largest size seen since the last shrink

  tivane::platform::sync::Mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_ GUARDED_BY(flights_mu_);  // one per key

  tivane::platform::sync::Mutex refresh_mu_;
  // Keys being refreshed, with the cancel of each refresh.
  std::map<std::string, common::context::CancelFunc> refreshing_ GUARDED_BY(refresh_mu_);
  bool refreshClosed_ GUARDED_BY(refresh_mu_) = false;
  const std::shared_ptr<common::signal::done::Instance> refreshIdle_ = common::signal::done::New();

  std::atomic<bool> cleanup_running_{false};
  std::atomic<bool> closing_{false};  // a migration stops at its next batch
  std::unique_ptr<common::signal::pubsub::Service> pub_;
  common::task::Pool migrations_{0};                      // joined before the tables go
  std::unique_ptr<common::clock::Periodic> cacheCleanup_;  // last: stopped first
};

// QueryIP of every caching transport: from the cache when it holds a live
// answer, else one fetch shared by concurrent callers of the same name and
// families.
features::dns::LookupResult queryIP(const Context& ctx, CachedNameserver& ns,
                                    const std::string& domain,
                                    const features::dns::IPOption& option);

}  // namespace korrin::app::dns
