/*
 * Folds day records into a zero-filled seven-day UTC window and sums lists of days, both through
 * one saturating add.
 */
#include "TivaneUI/model/protection.h"

#include <cmath>
#include <limits>

namespace tivane::ui {
namespace {

// A negative b counts as zero, so overflow can only happen upwards and the maximum is the right
// limit: max + 1 stays max.
int64_t add(int64_t a, int64_t b) {
  if (b < 0) b = 0;
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}

}  // namespace

std::vector<Protection::Day> Protection::week(const std::vector<Day>& records, kit::Date now) {
  std::vector<Day> out;
  // Whole UTC days: 172805 s / 86400 floors to day 2, and the window then runs from day -4 to day
  // 2.
  const double today = std::floor(now.seconds / 86400.0);
  for (int i = 6; i >= 0; --i) {
    Day d;
    d.date = kit::formatDay(kit::Date{(today - i) * 86400.0});
    for (const auto& r : records) {
      if (r.date != d.date) continue;
      d.ads = add(d.ads, r.ads);
      d.trackers = add(d.trackers, r.trackers);
      d.malicious = add(d.malicious, r.malicious);
    }
    out.push_back(d);
  }
  return out;
}

Protection::Totals Protection::totals(const std::vector<Day>& days) {
  Totals t;
  for (const auto& d : days) {
    t.ads = add(t.ads, d.ads);
    t.trackers = add(t.trackers, d.trackers);
    t.malicious = add(t.malicious, d.malicious);
  }
  return t;
}

}  // namespace tivane::ui
