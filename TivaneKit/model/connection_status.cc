/*
 * Turns the used fraction of the allowance into a level and a percentage text, and compares a
 * usage day with the current date.
 */
#include "TivaneKit/model/connection_status.h"

#include <cmath>

#include "TivaneKit/formatting.h"

namespace tivane::kit {

AllowanceLevel allowanceLevel(double f) {
  if (f >= kAllowanceCriticalFrom) return AllowanceLevel::critical;
  if (f >= kAllowanceHighFrom) return AllowanceLevel::high;
  return AllowanceLevel::normal;  // NaN too
}

std::string percentUsed(double f, const std::string& locale) {
  double pct = 0;
  if (std::isnan(f) || f < 0) {
    pct = 0;
  } else if (f >= 1) {
    pct = 100;
  } else if (f > 0 && f < 0.01) {
    pct = 1;
  } else {
    // Rounded down, so 0.999 shows 99% and 100% appears only once everything is used.
    pct = std::floor(f * 100);
  }
  return Formatting::number(pct, 0, locale) + "%";
}

bool isToday(const DailyUsage& day, Date now) { return formatDay(now) == day.date; }

}  // namespace tivane::kit
