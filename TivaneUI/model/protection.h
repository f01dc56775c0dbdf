#pragma once

// Blocked-site day records as the figures strip reads them: the last seven
// days (same-day records merged) and their totals.

#include <cstdint>
#include <string>
#include <vector>

#include "TivaneKit/date.h"

namespace tivane::ui {

struct Protection {
  struct Day {
    std::string date;  // "yyyy-MM-dd"
    int64_t ads = 0;
    int64_t trackers = 0;
    int64_t malicious = 0;
    friend bool operator==(const Day&, const Day&) = default;
  };
  struct Totals {
    int64_t ads = 0, trackers = 0, malicious = 0;
    friend bool operator==(const Totals&, const Totals&) = default;
  };
  // The seven days ending today (UTC days), oldest first; missing days zero.
  static std::vector<Day> week(const std::vector<Day>& records, kit::Date now);
  // Sums; they saturate instead of overflowing.
  static Totals totals(const std::vector<Day>& days);
};

}  // namespace tivane::ui
