/*
 * Converts between instants, counted as seconds since 1970, and two text forms: an RFC 3339
 * date-time and a plain UTC day. Parsing goes through digits and readDate, then daysFromCivil
 * turns the date into a day number to which the time of day is added. Formatting runs the other
 * way: the seconds are pinned to a printable range, split into days and remainder, and
 * civilFromDays names the day. Nothing here keeps state, and bad text gives none.
 */
#include "TivaneKit/date.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tivane::kit {
namespace {

// Needs exactly n ASCII digits, so signs and spaces fail; out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned monthDays(int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads "yyyy-MM-dd" at the start of s.
bool readDate(std::string_view s, int& y, int& mo, int& d) {
  // The four-digit year is tested first, then the length, so the fixed positions after it exist
  // before they are read.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return false;
  // The month is checked before monthDays uses it as an array index; 2023-02-29 fails here,
  // 2024-02-29 passes.
  return mo >= 1 && mo <= 12 && d >= 1 && static_cast<unsigned>(d) <= monthDays(y, static_cast<unsigned>(mo));
}

}  // namespace

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to get the floor; doe
  // then stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Date Date::now() {
  using namespace std::chrono;
  return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

std::optional<Date> parseISO8601(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!readDate(s, y, mo, d)) return std::nullopt;
  // Nineteen characters of date and time plus at least one for the zone make 20, so s[19] exists
  // below.
  if (s.size() < 20 || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  double fraction = 0;
  if (s[pos] == '.') {
    ++pos;
    double scale = 0.1;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are still consumed and must be digits, but no longer add to the
      // fraction.
      if (pos - start < 9) fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time minus its offset is UTC: 12:00:00+02:00 becomes 10:00:00.
  const int64_t whole = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return Date{static_cast<double>(whole) + fraction};
}

std::string formatISO8601(Date date) {
  // Milliseconds rounded, as the platform formatter writes them.
  // Out-of-range instants are pinned to what four-digit years (0000-9999) hold.
  double secondsIn = std::isfinite(date.seconds) ? date.seconds : 0;
  if (secondsIn < -62167219200.0) secondsIn = -62167219200.0;
  if (secondsIn > 253402300799.999) secondsIn = 253402300799.999;
  // Rounding comes before the split so that it carries: 1.9996 s becomes 2000 ms and prints as
  // 02.000.
  const double total = std::floor(secondsIn * 1000.0 + 0.5);
  int64_t ms = static_cast<int64_t>(total);
  // Floors for instants before 1970: -1 ms gives second -1 and msPart 999, which prints as
  // 23:59:59.999 on 1969-12-31.
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int msPart = static_cast<int>(ms - secs * 1000);
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), msPart);
  return buf;
}

std::optional<Date> parseDay(std::string_view s) {
  int y, mo, d;
  if (s.size() != 10 || !readDate(s, y, mo, d)) return std::nullopt;
  return Date{static_cast<double>(daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400)};
}

std::string formatDay(Date date) {
  double secondsIn = std::isfinite(date.seconds) ? date.seconds : 0;
  if (secondsIn < -62167219200.0) secondsIn = -62167219200.0;
  if (secondsIn > 253402300799.0) secondsIn = 253402300799.0;
  // Floor, not truncation: one second before 1970 is day -1, 1969-12-31.
  const double days = std::floor(secondsIn / 86400.0);
  int64_t y;
  unsigned m, d;
  civilFromDays(static_cast<int64_t>(days), y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

}  // namespace tivane::kit
