/*
 * Declares the counts of one report, the totals of one day and the store that adds the first into
 * the second. The free functions hold no state; BlockedTotals guards its list with a mutex and is
 * obtained through load.
 */
#pragma once
// Day totals of the DNS answers the engine blocked, the last seven local
// calendar days, kept in blocked.json.
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/sync/mutex.h"

namespace tivane::helper {

// Today is one of the seven, so the oldest kept date lies six days back.
inline constexpr std::size_t kBlockedDaysKept = 7;
inline constexpr std::size_t kMaxCountDigits = 12;

struct BlockedDay {
  std::string Date;  // YYYY-MM-DD, local
  std::int64_t Ads = 0, Trackers = 0, Malicious = 0;
  bool operator==(const BlockedDay&) const = default;
};

struct BlockedCounts {
  std::int64_t ads = 0, trackers = 0, malicious = 0;
  bool operator==(const BlockedCounts&) const = default;
};

std::string localDate(std::time_t t);
bool validDate(std::string_view d);
std::vector<BlockedDay> keptWeek(std::vector<BlockedDay> days, std::time_t now);
std::optional<BlockedCounts> parseBlockedCounts(std::string_view text);
std::optional<BlockedCounts> parseBlockedLine(std::string_view line);
std::string encodeBlockedDays(const std::vector<BlockedDay>& days);

class BlockedTotals {
 public:
  static BlockedTotals load(std::string path);  // empty path: not stored
  void add(BlockedCounts c, std::time_t now);
  std::vector<BlockedDay> week(std::time_t now) const;

  // The mutex cannot move, so the new object gets its own. The source is read without its lock:
  // move only before other threads can use it.
  BlockedTotals(BlockedTotals&& o) noexcept : path_(std::move(o.path_)), days_(std::move(o.days_)) {}

 private:
  explicit BlockedTotals(std::string path) : path_(std::move(path)) {}
  void saveLocked() const REQUIRES(mu_);
  mutable platform::sync::ThreadMutex mu_;
  std::string path_;
  std::vector<BlockedDay> days_ GUARDED_BY(mu_);
};

}  // namespace tivane::helper
