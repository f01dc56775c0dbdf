#pragma once

// Small values that travel from the helper through the tunnel controller:
// per-day blocked counts, the last health word with its time, the network id
// inside the helper's scope text, and the seven-day protection week.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/date.h"
#include "TivaneKit/formatting.h"
#include "TivaneKit/json_coding.h"

namespace tivane::kit {

// One local day of the helper's blocked totals.
struct BlockedDay {
  std::string date;  // "yyyy-MM-dd"
  int64_t ads = 0;
  int64_t trackers = 0;  // absent in JSON reads as 0
  int64_t malicious = 0;

  static BlockedDay decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const BlockedDay&, const BlockedDay&) = default;
};

struct TunnelHealthCheck {
  std::string state;
  Date at;
  friend bool operator==(const TunnelHealthCheck&, const TunnelHealthCheck&) = default;
};

struct NetworkScope {
  // The third of exactly three "/"-separated fields when it is 16 lower-case
  // hexadecimal digits; none otherwise.
  static std::optional<std::string> id(const std::optional<std::string>& scope);
};

// True for exactly 16 characters of 0-9 and a-f.
bool isNetworkKey(std::string_view field);
// Splits at every '/', keeping empty fields.
std::vector<std::string_view> splitScope(std::string_view scope);

struct Protection {
  static constexpr int days = 7;

  struct Day {
    std::string date;
    Date day;  // noon of that day
    int64_t ads = 0;
    int64_t trackers = 0;
    int64_t malicious = 0;
    bool isToday = false;
    friend bool operator==(const Day&, const Day&) = default;
  };
  struct Totals {
    int64_t ads = 0;
    int64_t trackers = 0;
    int64_t malicious = 0;
    friend bool operator==(const Totals&, const Totals&) = default;
  };

  // The day format "yyyy-MM-dd" (Gregorian, en_US_POSIX) in the calendar's
  // time zone. Parsing is strict: a date that does not exist gives none.
  static std::string formatDay(Date d, const Calendar& calendar);
  static std::optional<Date> parseDay(std::string_view text, const Calendar& calendar);
  // The checks every blocked day must pass before it counts.
  static bool usable(const BlockedDay& day, const Calendar& calendar);

  static std::vector<Day> week(const std::vector<BlockedDay>& entries, Date now, const Calendar& calendar);
  static Totals totals(const std::vector<Day>& days);
  static Totals weekTotals(const std::vector<BlockedDay>& entries, Date now, const Calendar& calendar);
};

}  // namespace tivane::kit
