#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tivane::kit {

// An instant: seconds since 1970-01-01T00:00:00Z, with fractions.
struct Date {
  double seconds = 0;

  static Date distantPast() { return Date{-62135596800.0}; }  // 0001-01-01
  static Date fromUnix(double s) { return Date{s}; }
  // The wall clock.
  static Date now();
  // Seconds since 2001-01-01T00:00:00Z, the plain coder's date number.
  static constexpr double kReferenceOffset = 978307200.0;

  friend auto operator<=>(const Date&, const Date&) = default;
  friend Date operator+(Date d, double s) { return Date{d.seconds + s}; }
  friend double operator-(Date a, Date b) { return a.seconds - b.seconds; }
};

// Internet date-time (RFC 3339): with or without fractional seconds, zone "Z"
// or an offset "+HH:MM". Anything else gives none.
std::optional<Date> parseISO8601(std::string_view text);
// UTC with milliseconds and "Z": 2026-03-01T12:00:00.000Z.
std::string formatISO8601(Date d);

// "yyyy-MM-dd" in UTC; the result is midnight at the start of that day.
std::optional<Date> parseDay(std::string_view text);
std::string formatDay(Date d);

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace tivane::kit
