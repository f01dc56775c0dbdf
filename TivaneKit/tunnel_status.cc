/*
 * Handles daily counts of blocked items, extracts a network key from a scope text and builds the
 * summary of the latest days. week() filters entries through usable(), merges them by date text,
 * then walks from the oldest day to today and looks each day up by the text formatDay() gives.
 * Both sides must therefore share one calendar and one date format. Calendar work goes through
 * gregorian(), and a failure there yields an empty or absent result.
 */
#include "TivaneKit/tunnel_status.h"

#include <map>
#include <memory>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

namespace tivane::kit {

BlockedDay BlockedDay::decode(const ObjectReader& in) {
  BlockedDay d;
  d.date = in.required<std::string>("date");
  d.ads = in.required<int64_t>("ads");
  // Records without this count read as 0; encode() then writes the field out.
  d.trackers = in.optional<int64_t>("trackers").value_or(0);
  d.malicious = in.required<int64_t>("malicious");
  return d;
}

void BlockedDay::encode(ObjectWriter& out) const {
  out.put("date", date);
  out.put("ads", ads);
  out.put("trackers", trackers);
  out.put("malicious", malicious);
}

// The fields are views into scope, which must outlive them. Empty fields are kept: a//b gives a,
// an empty field and b, and an empty scope gives one empty field.
std::vector<std::string_view> splitScope(std::string_view scope) {
  std::vector<std::string_view> fields;
  size_t from = 0;
  for (;;) {
    size_t slash = scope.find('/', from);
    if (slash == std::string_view::npos) {
      fields.push_back(scope.substr(from));
      return fields;
    }
    fields.push_back(scope.substr(from, slash - from));
    from = slash + 1;
  }
}

bool isNetworkKey(std::string_view field) {
  if (field.size() != 16) return false;
  for (char c : field) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> NetworkScope::id(const std::optional<std::string>& scope) {
  if (!scope) return std::nullopt;
  auto fields = splitScope(*scope);
  if (fields.size() != 3 || !isNetworkKey(fields[2])) return std::nullopt;
  // Copied, because the view points into the caller's string.
  return std::string(fields[2]);
}

namespace {

std::unique_ptr<icu::GregorianCalendar> gregorian(const Calendar& calendar) {
  UErrorCode st = U_ZERO_ERROR;
  auto* tz = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(calendar.timeZone));
  // The calendar takes ownership of tz.
  auto cal = std::make_unique<icu::GregorianCalendar>(tz, icu::Locale("en_US_POSIX"), st);
  // Before 1582 the formatter's proleptic calendar and ours agree only if
  // the Julian switch is out of the way.
  cal->setGregorianChange(-8.64e15, st);
  if (U_FAILURE(st)) return nullptr;
  return cal;
}

// Relies on parseDay() to cap the length at six digits, which keeps v within int, and to refuse
// empty text, which would read as 0.
int digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string Protection::formatDay(Date d, const Calendar& calendar) {
  auto cal = gregorian(calendar);
  if (!cal) return {};
  UErrorCode st = U_ZERO_ERROR;
  cal->setTime(d.seconds * 1000.0, st);
  int y = cal->get(UCAL_EXTENDED_YEAR, st);
  int m = cal->get(UCAL_MONTH, st) + 1;
  int day = cal->get(UCAL_DATE, st);
  if (U_FAILURE(st)) return {};
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, day);
  return buf;
}

std::optional<Date> Protection::parseDay(std::string_view text, const Calendar& calendar) {
  // yyyy-MM-dd with one or more digits per field, as the formatter reads it.
  auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto ys = text.substr(0, first), ms = text.substr(first + 1, second - first - 1), ds = text.substr(second + 1);
  if (ys.empty() || ms.empty() || ds.empty() || ys.size() > 6 || ms.size() > 2 || ds.size() > 2) return std::nullopt;
  int y = digits(ys), m = digits(ms), d = digits(ds);
  if (y < 0 || m < 1 || m > 12 || d < 1) return std::nullopt;
  static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The calendar is lenient and would roll 2023-02-29 over to 1 March, so the day is checked by
  // hand: 28 + 0 refuses it, while 2024 allows 28 + 1.
  if (d > len[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  auto cal = gregorian(calendar);
  if (!cal) return std::nullopt;
  UErrorCode st = U_ZERO_ERROR;
  // Drops the current time of day, so the result is local midnight.
  cal->clear();
  cal->set(UCAL_EXTENDED_YEAR, y);
  cal->set(UCAL_MONTH, m - 1);
  cal->set(UCAL_DATE, d);
  double ms0 = cal->getTime(st);
  if (U_FAILURE(st)) return std::nullopt;
  return Date{ms0 / 1000.0};
}

bool Protection::usable(const BlockedDay& day, const Calendar& calendar) {
  // Ten characters rule out 2024-3-5, which parseDay() reads but which would not match a key from
  // formatDay().
  return day.ads >= 0 && day.trackers >= 0 && day.malicious >= 0 && day.date.size() == 10 &&
         parseDay(day.date, calendar).has_value();
}

std::vector<Protection::Day> Protection::week(const std::vector<BlockedDay>& entries, Date now,
                                              const Calendar& calendar) {
  std::map<std::string, Totals, std::less<>> merged;
  for (const auto& e : entries) {
    if (!usable(e, calendar)) continue;
    auto& t = merged[e.date];
    t.ads += e.ads;
    t.trackers += e.trackers;
    t.malicious += e.malicious;
  }
  std::vector<Day> out;
  auto cal = gregorian(calendar);
  if (!cal) return out;
  UErrorCode st = U_ZERO_ERROR;
  cal->setTime(now.seconds * 1000.0, st);
  cal->set(UCAL_HOUR_OF_DAY, 0);
  cal->set(UCAL_MINUTE, 0);
  cal->set(UCAL_SECOND, 0);
  cal->set(UCAL_MILLISECOND, 0);
  double start = cal->getTime(st);
  if (U_FAILURE(st)) return out;
  for (int k = -(days - 1); k <= 0; ++k) {
    // A fresh status per day, since ICU calls do nothing once the status holds an error.
    UErrorCode s2 = U_ZERO_ERROR;
    cal->setTime(start, s2);
    // Starts again from today's midnight and steps by calendar days, so a 23 or 25 hour day at a
    // clock change does not shift the date.
    cal->add(UCAL_DATE, k, s2);
    double d = cal->getTime(s2);
    if (U_FAILURE(s2)) continue;
    Date dayStart{d / 1000.0};
    Day day;
    day.date = formatDay(dayStart, calendar);
    // Midday leaves hours of margin on both sides, so an hour's clock change cannot push the
    // instant onto a neighbouring date.
    day.day = dayStart + 12 * 3600.0;
    if (auto it = merged.find(day.date); it != merged.end()) {
      day.ads = it->second.ads;
      day.trackers = it->second.trackers;
      day.malicious = it->second.malicious;
    }
    day.isToday = k == 0;
    out.push_back(std::move(day));
  }
  return out;
}

Protection::Totals Protection::totals(const std::vector<Day>& days) {
  Totals t;
  for (const auto& d : days) {
    t.ads += d.ads;
    t.trackers += d.trackers;
    t.malicious += d.malicious;
  }
  return t;
}

// Counts the same window as week(), so older entries add nothing.
Protection::Totals Protection::weekTotals(const std::vector<BlockedDay>& entries, Date now,
                                          const Calendar& calendar) {
  return totals(week(entries, now, calendar));
}

}  // namespace tivane::kit
