#pragma once

// Formatting of numbers, byte counts, dates and day labels, counts, plan and
// status labels, platform and country names and flags, in the chosen
// language. Formatters are built on each call; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TivaneKit/account.h"
#include "TivaneKit/date.h"

namespace tivane::kit {

// A measured latency: whole milliseconds, or unreachable.
struct Latency {
  bool reachable = false;
  int64_t milliseconds = 0;
  static Latency ms(int64_t n) { return {true, n}; }
  static Latency unreachable() { return {}; }
};

// A Gregorian calendar in a time zone (an Olson id such as "Asia/Jakarta").
struct Calendar {
  std::string timeZone = "UTC";
};

struct Formatting {
  static std::string number(double value, int fractionDigits, const std::string& locale);
  static std::string latency(std::optional<Latency> latency);
  static std::string locationName(std::string_view id);
  static std::optional<std::string> countryName(std::string_view code,
                                                std::optional<std::string> language = std::nullopt);
  static std::string flag(std::string_view code);
  static std::string bytes(int64_t count, const std::string& locale);
  // Medium date in the device's time zone; "Not assigned" when absent.
  static std::string date(std::optional<Date> date, const std::string& locale);
  static std::string usageDay(const DailyUsage& day, const std::string& locale);
  static std::string protectionDay(Date date, const Calendar& calendar, const std::string& locale);
  static std::optional<std::string> chartMonth(Date date, std::optional<Date> previous, const Calendar& calendar,
                                               const std::string& locale);
  static std::string adsCount(int64_t n, std::optional<std::string> language = std::nullopt);
  static std::string trackersCount(int64_t n, std::optional<std::string> language = std::nullopt);
  static std::string maliciousCount(int64_t n, std::optional<std::string> language = std::nullopt);
  static std::string protectionCounts(int64_t ads, int64_t trackers, int64_t malicious,
                                      std::optional<std::string> language = std::nullopt);
  static std::string count(int64_t n, std::optional<std::string> language = std::nullopt);
  static std::optional<std::string> lastActive(std::optional<Date> date, Date now, const Calendar& calendar,
                                               std::optional<std::string> language = std::nullopt);
  static std::string allowance(int64_t used, int64_t of, std::optional<std::string> language = std::nullopt);
  static std::string platformName(std::string_view platform);
  static std::string statusLabel(std::string_view status);
  static std::optional<std::string> planName(const Subscription& s, std::optional<std::string> language = std::nullopt);
  static std::string planLabel(const Subscription& s, std::optional<std::string> language = std::nullopt);
  // Decimal megabytes with one fraction digit; the update download's line
  // "42% · 12.3 / 98.8 MB" (update_files.cc).
  static std::string megabytes(int64_t bytes, const std::string& locale);
  static std::string downloadLine(int64_t bytes, int64_t total, double fraction);

  // The language an operation uses, its locale, and the text of a key in it.
  static std::string languageOf(const std::optional<std::string>& language);
  static std::string text(std::string_view key, const std::optional<std::string>& language);
};

}  // namespace tivane::kit
