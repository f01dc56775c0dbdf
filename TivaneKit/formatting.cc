/*
 * Turns dates, byte counts, numbers, country codes and plan data into text for the user. Words
 * come from L10n through text(), and ICU formats dates and numbers for a locale that is passed in
 * or derived from the language. Functions with an optional language use it when given and
 * otherwise the app's current one. The date helpers build their ICU objects on each call and fall
 * back to formatDay when those cannot be made. Day comparisons go through localDay, so they count
 * calendar days in the given zone and not spans of 24 hours.
 */
#include "TivaneKit/formatting.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "TivaneKit/l10n.h"

namespace tivane::kit {
namespace {

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

double icuMillis(Date d) { return d.seconds * 1000.0; }

// ICU gives a zone that acts as GMT for an id it does not know, so callers use the result without
// a null test.
std::unique_ptr<icu::TimeZone> zone(const std::string& id) {
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
}

std::string formatPattern(Date d, const icu::UnicodeString& pattern, const std::string& tz, const std::string& locale) {
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc(locale.c_str());
  icu::SimpleDateFormat f(pattern, loc, st);
  if (U_FAILURE(st)) return formatDay(d);
  // The formatter takes ownership of the calendar, and the calendar that of the zone, which is why
  // neither stays in a smart pointer.
  f.adoptCalendar(new icu::GregorianCalendar(zone(tz).release(), loc, st));
  icu::UnicodeString out;
  f.format(icuMillis(d), out);
  return utf8(out);
}

std::string skeleton(Date d, const char* skel, const std::string& tz, const std::string& locale) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> gen(
      icu::DateTimePatternGenerator::createInstance(icu::Locale(locale.c_str()), st));
  if (U_FAILURE(st)) return formatDay(d);
  // A skeleton names the wanted fields; getBestPattern puts them in the order and punctuation of
  // the locale.
  icu::UnicodeString pattern = gen->getBestPattern(icu::UnicodeString(skel), st);
  if (U_FAILURE(st)) return formatDay(d);
  return formatPattern(d, pattern, tz, locale);
}

std::string mediumDate(Date d, const icu::TimeZone* tz, const std::string& locale) {
  std::unique_ptr<icu::DateFormat> f(
      icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale(locale.c_str())));
  if (!f) return formatDay(d);
  // Without a zone the formatter keeps ICU's default zone.
  if (tz) f->setTimeZone(*tz);
  icu::UnicodeString out;
  f->format(icuMillis(d), out);
  return utf8(out);
}

// Days since 1970 of the local day that holds d in tz.
int64_t localDay(Date d, const icu::TimeZone& tz) {
  int32_t raw = 0, dst = 0;
  UErrorCode st = U_ZERO_ERROR;
  tz.getOffset(icuMillis(d), false, raw, dst, st);
  if (U_FAILURE(st)) raw = dst = 0;
  // floor, unlike truncation, keeps times before 1970 in the right day: one second before it is
  // day -1 in UTC. In a zone at +7 hours, 82800 s (23:00 UTC) becomes 108000 s, or 1.25 days,
  // hence day 1.
  return static_cast<int64_t>(std::floor((d.seconds + (raw + dst) / 1000.0) / 86400.0));
}

bool twoLetters(const std::string& code) {
  return code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The singular is used for exactly 1; 0 and negative counts take the plural, and negatives show as
// 0. The number is formatted first and passed as a string, so that it gets the locale's digit
// grouping.
std::string counted(int64_t n, const char* one, const char* other, const std::optional<std::string>& language) {
  std::string lang = Formatting::languageOf(language);
  std::string templ = Formatting::text(n == 1 ? one : other, language);
  return formatTemplate(templ, {Formatting::number(static_cast<double>(std::max<int64_t>(n, 0)), 0,
                                                   L10n::localeFor(lang))});
}

}  // namespace

std::string Formatting::languageOf(const std::optional<std::string>& language) {
  if (language) return *language;
  return L10n::language();
}

std::string Formatting::text(std::string_view key, const std::optional<std::string>& language) {
  if (language) return L10n::tr(key, std::string_view(*language));
  return L10n::resolve(key, L10n::chosenLanguage());
}

// fractionDigits is an upper limit, so 1.50 prints as 1.5. Ties go to the even digit: 2.5 with no
// fraction digits gives 2. If ICU cannot make a formatter, the plain %g text ignores the locale.
std::string Formatting::number(double value, int fractionDigits, const std::string& locale) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> f(icu::NumberFormat::createInstance(icu::Locale(locale.c_str()), st));
  if (U_FAILURE(st) || !f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
  }
  f->setGroupingUsed(true);
  f->setMinimumFractionDigits(0);
  f->setMaximumFractionDigits(std::max(fractionDigits, 0));
  f->setRoundingMode(icu::NumberFormat::kRoundHalfEven);
  icu::UnicodeString out;
  f->format(value, out);
  return utf8(out);
}

std::string Formatting::latency(std::optional<Latency> l) {
  if (!l || !l->reachable) return "\u2013";
  return formatTemplate(text("%d ms", std::nullopt), {l->milliseconds});
}

// Splits the id at hyphens, skips empty pieces, drops the first and capitalises the rest, so
// "us-new-york" gives "New York". An id of one piece keeps it: "tokyo" gives "Tokyo".
std::string Formatting::locationName(std::string_view id) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find('-', start);
    if (end == std::string_view::npos) end = id.size();
    if (end > start) pieces.emplace_back(id.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() >= 2) pieces.erase(pieces.begin());
  std::string out;
  for (auto& p : pieces) {
    // Upper-case the first character (ICU, so that non-ASCII letters work).
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(p);
    // A first character above U+FFFF takes two UTF-16 units, and both must go into head or the
    // pair would be split.
    int32_t firstLen = U16_IS_LEAD(u.charAt(0)) && u.length() > 1 ? 2 : 1;
    icu::UnicodeString head(u, 0, firstLen);
    icu::UnicodeString rest(u, firstLen);
    head.toUpper(icu::Locale::getRoot());
    if (!out.empty()) out += ' ';
    out += utf8(head) + utf8(rest);
  }
  return out;
}

std::optional<std::string> Formatting::countryName(std::string_view codeIn, std::optional<std::string> language) {
  std::string code = upper(codeIn);
  if (!twoLetters(code)) return std::nullopt;
  std::string lang = languageOf(language);
  bool id = lang == "id";
  if (code == "CN") return id ? "Tiongkok" : "China";
  if (code == "HK") return "Hong Kong";
  if (code == "MO") return id ? "Makau" : "Macao";
  if (code == "TW") return "Taiwan";
  icu::Locale region("", code.c_str());
  icu::UnicodeString name;
  region.getDisplayCountry(icu::Locale(lang == "en" ? "en" : "id"), name);
  std::string out = utf8(name);
  // ICU returns the code itself when it has no name for the region.
  if (out.empty() || out == code) return std::nullopt;
  return out;
}

std::string Formatting::flag(std::string_view codeIn) {
  std::string code = upper(codeIn);
  if (!twoLetters(code)) return "\U0001F310";
  std::string out;
  for (char c : code) {
    // Each letter becomes a regional indicator, and two of them show as a flag. "I" is 8 past "A",
    // giving U+1F1EE, which the next lines write as the UTF-8 bytes F0 9F 87 AE.
    uint32_t cp = 0x1F1E6 + static_cast<uint32_t>(c - 'A');
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Uses decimal units, with the rows from large to small so that the first match is the largest
// unit that fits: 1500000000 gives 1.5 GB. The unit is chosen before rounding, so 999999 shows as
// 1,000 KB in English.
std::string Formatting::bytes(int64_t n, const std::string& locale) {
  struct Row {
    int64_t from;
    double unit;
    int digits;
    const char* suffix;
  };
  static constexpr Row kRows[] = {
      {1000000000000, 1e12, 2, " TB"},
      {1000000000, 1e9, 1, " GB"},
      {1000000, 1e6, 1, " MB"},
  };
  if (n < 0) return number(0, 0, locale) + " KB";
  for (const auto& r : kRows) {
    if (n >= r.from) return number(static_cast<double>(n) / r.unit, r.digits, locale) + r.suffix;
  }
  return number(static_cast<double>(n) / 1000.0, 0, locale) + " KB";
}

std::string Formatting::date(std::optional<Date> d, const std::string& locale) {
  if (!d) return text("Not assigned", std::nullopt);
  return mediumDate(*d, nullptr, locale);
}

// Formats in UTC whatever the device's zone. A date that gives no day is shown as it came.
std::string Formatting::usageDay(const DailyUsage& day, const std::string& locale) {
  auto d = day.day();
  if (!d) return day.date;
  return mediumDate(*d, zone("UTC").get(), locale);
}

std::string Formatting::protectionDay(Date d, const Calendar& calendar, const std::string& locale) {
  return skeleton(d, "EEEEdMMM", calendar.timeZone, locale);
}

// Gives a label for the first point and where the month changes: 31 January to 1 February gives
// one, 30 to 31 January none. The year is compared too, so the same month a year later gets its
// label.
std::optional<std::string> Formatting::chartMonth(Date d, std::optional<Date> previous, const Calendar& calendar,
                                                  const std::string& locale) {
  if (previous) {
    auto tz = zone(calendar.timeZone);
    int64_t y1, y2;
    unsigned m1, m2, d1, d2;
    civilFromDays(localDay(d, *tz), y1, m1, d1);
    civilFromDays(localDay(*previous, *tz), y2, m2, d2);
    if (y1 == y2 && m1 == m2) return std::nullopt;
  }
  return skeleton(d, "MMM", calendar.timeZone, locale);
}

std::string Formatting::adsCount(int64_t n, std::optional<std::string> language) {
  return counted(n, "%@ ad", "%@ ads", language);
}

std::string Formatting::trackersCount(int64_t n, std::optional<std::string> language) {
  return counted(n, "%@ tracker", "%@ trackers", language);
}

std::string Formatting::maliciousCount(int64_t n, std::optional<std::string> language) {
  return counted(n, "%@ malicious site", "%@ malicious sites", language);
}

std::string Formatting::protectionCounts(int64_t ads, int64_t trackers, int64_t malicious,
                                         std::optional<std::string> language) {
  return adsCount(ads, language) + " \u00B7 " + trackersCount(trackers, language) + " \u00B7 " +
         maliciousCount(malicious, language);
}

std::string Formatting::count(int64_t n, std::optional<std::string> language) {
  return number(static_cast<double>(std::max<int64_t>(n, 0)), 0, L10n::localeFor(languageOf(language)));
}

// Counts the midnights between the two times: from 23:00 to 01:00 the next day is two hours but
// "yesterday". A time in the future counts as today, 2 to 6 days show as a number, and from 7 on
// the date is shown.
std::optional<std::string> Formatting::lastActive(std::optional<Date> d, Date now, const Calendar& calendar,
                                                  std::optional<std::string> language) {
  if (!d) return std::nullopt;
  auto tz = zone(calendar.timeZone);
  int64_t days = localDay(now, *tz) - localDay(*d, *tz);
  if (days < 1) return text("today", language);
  if (days == 1) return text("yesterday", language);
  if (days <= 6) return formatTemplate(text("%d days ago", language), {days});
  return date(d, L10n::localeFor(languageOf(language)));
}

std::string Formatting::allowance(int64_t used, int64_t of, std::optional<std::string> language) {
  std::string locale = L10n::localeFor(languageOf(language));
  return formatTemplate(text("%@ of %@", language), {bytes(used, locale), bytes(of, locale)});
}

std::string Formatting::platformName(std::string_view p) {
  if (p == "macos") return "macOS";
  if (p == "ios") return text("iPhone or iPad", std::nullopt);
  if (p == "android") return "Android";
  if (p == "windows") return "Windows";
  if (p == "linux") return "Linux";
  return text("Other device", std::nullopt);
}

std::string Formatting::statusLabel(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"active", "Active"},         {"suspended", "Suspended"}, {"expired", "Expired"},
      {"exhausted", "Quota exhausted"}, {"unassigned", "Unassigned"}, {"member", "Member"},
      {"support", "Support"},       {"admin", "Administrator"},
  };
  for (const auto& [value, key] : kLabels) {
    if (value == s) return text(key, std::nullopt);
  }
  return std::string(s);
}

// The first rule that fits wins: no plan id, the trial, months with devices, an id such as
// "devices-5", then the plan's name or id. Months come before the prefix, so a plan with both
// shows its term as well.
std::optional<std::string> Formatting::planName(const Subscription& s, std::optional<std::string> language) {
  if (!s.planId) return std::nullopt;
  if (*s.planId == "trial") return text("Free trial", language);
  if (s.months && *s.months >= 1 && s.deviceLimit >= 1)
    return formatTemplate(text("%d Month %d Device", language), {*s.months, s.deviceLimit});
  const std::string_view prefix = "devices-";
  if (s.planId->rfind(prefix, 0) == 0) {
    std::string rest = s.planId->substr(prefix.size());
    // A number of at most 18 digits fits in int64_t, so stoll cannot throw.
    bool decimal = !rest.empty() && rest.size() <= 18 &&
                   std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (decimal) {
      int64_t n = std::stoll(rest);
      // Counts outside 1 to 99 fall through, so "devices-100" shows the plan's name or, without
      // one, its id.
      if (n >= 1 && n <= 99) return formatTemplate(text(n == 1 ? "%d Device" : "%d Devices", language), {n});
    }
  }
  return text(s.planName ? *s.planName : *s.planId, language);
}

std::string Formatting::planLabel(const Subscription& s, std::optional<std::string> language) {
  if (auto n = planName(s, language)) return *n;
  return text("No active plan", language);
}

}  // namespace tivane::kit
