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
#include <utility>

#include "app/dns/dnscommon.h"
#include "common/signal/chan.h"
#include "common/signal/done/done.h"
#include "common/signal/pubsub/pubsub.h"
#include "common/task/periodic/periodic.h"
#include "platform/sync/sync.h"

namespace korrin::app::dns {

// Names one cache holds at most; past it the oldest stored name goes first.
inline constexpr std::size_t kMaxCachedNames = 65536;
inline constexpr std::chrono::seconds kCacheCleanupInterval{300};
// The deadline of the background refresh of a stale answer.
inline constexpr std::chrono::seconds kStaleRefreshTimeout{8};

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
  std::optional<record> findRecords(const std::string& fqdn);
  std::size_t size();

  using Subscription = std::shared_ptr<common::signal::pubsub::Subscriber>;
  std::pair<Subscription, Subscription> registerSubscribers(const std::string& fqdn,
                                                            const features::dns::IPOption& option);
  static void closeSubscribers(const std::pair<Subscription, Subscription>& subs);

  // One pass: drops expired names; "nothing to do. stopping..." on an empty
  // table, which stops the periodic cleanup until the next stored answer.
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
    std::list<std::string>::iterator age;  // place in order_
  };
  struct Flight {
    tivane::platform::sync::Mutex mu;
    tivane::platform::sync::CondVar cv;
    bool done = false;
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

  const std::string name_;
  const bool disableCache_;
  const bool serveStale_;
  const std::int32_t serveExpiredTTL_;  // the window, negated; 0 is no limit
  common::clock::Clock& clk_;
  const std::size_t maxNames_;

  tivane::platform::sync::SharedMutex mu_;
  std::map<std::string, Entry> ips_;  // guarded by mu_
  std::list<std::string> order_;      // guarded by mu_; oldest stored first

  tivane::platform::sync::Mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by flights_mu_; one per key

  tivane::platform::sync::Mutex refresh_mu_;
  // Keys being refreshed, with the cancel of each refresh.
  std::map<std::string, common::context::CancelFunc> refreshing_;  // guarded by refresh_mu_
  bool refreshClosed_ = false;                                     // guarded by refresh_mu_
  const std::shared_ptr<common::signal::done::Instance> refreshIdle_ = common::signal::done::New();

  std::atomic<bool> cleanup_running_{false};
  std::unique_ptr<common::signal::pubsub::Service> pub_;
  std::unique_ptr<common::task::Periodic> cacheCleanup_;  // last: stopped first
};

// QueryIP of every caching transport: from the cache when it holds a live
// answer, else one fetch shared by concurrent callers of the same name and
// families.
features::dns::LookupResult queryIP(const Context& ctx, CachedNameserver& ns,
                                    const std::string& domain,
                                    const features::dns::IPOption& option);

}  // namespace korrin::app::dns
