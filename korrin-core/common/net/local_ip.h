#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "common/clock/clock.h"
#include "platform/sync/sync.h"

namespace korrin::common::net {

// An interface address: IP and mask, each 4 or 16 bytes.
struct IPNet {
  std::vector<std::uint8_t> ip;
  std::vector<std::uint8_t> mask;
};

// Lists the IP addresses of all of this machine's interfaces (getifaddrs).
Result<std::vector<IPNet>> InterfaceAddrs();

using InterfaceLister = std::function<Result<std::vector<IPNet>>()>;

// The answer to "does this IP belong to this machine?", with the interface
// list read at most once a minute. An entry is never changed once published,
// only replaced: a caller that finds it stale lists the interfaces outside any
// lock and publishes a new entry (two such callers may both list, the last one
// wins).
class LocalIPCache {
 public:
  static constexpr clock::Duration kMaxAge = std::chrono::seconds(60);

  explicit LocalIPCache(clock::Clock& clk = clock::System(),
                        InterfaceLister lister = InterfaceAddrs);

  // True when an interface carries ip (4 bytes or 16, IPv4-mapped or not). A
  // listing failure gives its error and keeps the old entry; a malformed ip
  // matches nothing.
  Result<bool> IsLocal(std::span<const std::uint8_t> ip);

 private:
  struct LocalIPCacheEntry {
    std::vector<IPNet> addrs;
    clock::TimePoint lastUpdate;
  };

  std::shared_ptr<const LocalIPCacheEntry> Current();

  clock::Clock& clock_;
  InterfaceLister lister_;
  // Held only to copy or swap the pointer. libstdc++ 12's
  // atomic<shared_ptr> is a spin lock whose load releases with relaxed order,
  // which is a data race against the next store (ThreadSanitizer sees it).
  tivane::platform::sync::Mutex entry_mu_;
  std::shared_ptr<const LocalIPCacheEntry> entry_ GUARDED_BY(entry_mu_);
};

// IsLocal on the process-wide cache, timed by the system clock.
Result<bool> IsLocal(std::span<const std::uint8_t> ip);

// "the source address is not from local machine."; callers compare against
// this very value.
const error& ErrSourceNotLocal();

}  // namespace korrin::common::net
