#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/geodata/addr_set.h"
#include "common/geodata/geodat.pb.h"
#include "common/utils/weak_cache.h"
#include "platform/sync/sync.h"

namespace korrin::common::geodata {

// max4 / max6 of a family without prefixes, and of a family that is the
// whole address space (longest prefix 0). Both lie above the grouping
// thresholds.
inline constexpr std::uint8_t kNoPrefix = 255;
inline constexpr std::uint8_t kWholeSpace = 254;
// Families whose prefixes are all this short share one answer per /24 or /64.
inline constexpr std::uint8_t kGroup4 = 24;
inline constexpr std::uint8_t kGroup6 = 64;

// The address sets of a rule list, immutable once built and shared by every
// matcher that uses them.
struct IPSet {
  AddrSet4 ipv4;
  AddrSet6 ipv6;
  std::uint8_t max4 = kNoPrefix;  // longest minimal IPv4 prefix
  std::uint8_t max6 = kNoPrefix;
};

// An IP byte string as the sets see it: 4 bytes and IPv4-mapped 16 bytes are
// IPv4, other 16 bytes IPv6, any other length nothing.
struct IPValue {
  bool v4 = false;
  std::uint32_t a4 = 0;
  uint128 a6 = 0;
};
std::optional<IPValue> ConvertIP(std::span<const std::uint8_t> ip);

// The /24 (IPv4) or /64 (IPv6) group of an IP, as a family tag and the group
// bits; none for an entry of another length.
struct PrefixKey {
  std::uint8_t family = 0;  // 4 or 6
  std::uint64_t bits = 0;
  bool operator==(const PrefixKey&) const = default;
};
struct PrefixKeyHash {
  std::size_t operator()(const PrefixKey& k) const {
    return std::hash<std::uint64_t>{}(k.bits * 0x9E3779B97F4A7C15ull + k.family);
  }
};
std::optional<PrefixKey> KeyOf(std::span<const std::uint8_t> ip);

// Builds IPSets. Sets of geo IP rules are shared while some matcher holds
// them; sets of literal CIDRs are built anew each time.
class IPSetFactory {
 public:
  // Without the cache and without the lock.
  Result<std::shared_ptr<const IPSet>> CreateFromCIDRs(const std::vector<const CIDR*>& cidrs);
  // Loads each list with loadIP; a loader error is returned unchanged.
  Result<std::shared_ptr<const IPSet>> GetOrCreateFromGeoIPRules(
      const std::vector<const GeoIPRule*>& rules);

 private:
  tivane::platform::sync::Mutex mu_;
  utils::WeakCacheMap<std::string, const IPSet> shared_ GUARDED_BY(mu_);
};

// file ":" code "," for each distinct (file, code), sorted; the reverse flag
// is not part of it.
std::string buildGeoIPRulesKey(const std::vector<const GeoIPRule*>& rules);

// Walks the CIDR records of a rule list, handing each to add.
using CIDRWalker = std::function<error(const std::function<void(const CIDR&)>& add)>;
// Builds a set from the records of walk; records with a bad address length or
// prefix are logged and skipped.
Result<std::shared_ptr<const IPSet>> createFrom(const CIDRWalker& walk);

}  // namespace korrin::common::geodata
