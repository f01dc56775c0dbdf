/*
 * Keeps per-day totals of blocked answers in memory and, when a path is given, in a JSON file.
 * parseBlockedLine turns a text line into the counts that add takes; add merges them into today's
 * entry, trims the list and rewrites the file under one lock. load rebuilds the list from the
 * file, and week hands out a trimmed copy. Dates are zero-padded YYYY-MM-DD text, so comparing
 * strings compares days.
 */
#include "helper/blocked/blocked.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tivane::helper {
namespace {

// Reads one part such as "ads=12". The rest after the prefix must be plain digits, so "ads=0"
// gives 0 while "ads=", "ads=07" and "ads=+7" give nothing. The digit cap keeps n far from
// overflow.
std::optional<std::int64_t> countField(std::string_view part, std::string_view prefix) {
  if (part.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view v = part.substr(prefix.size());
  if (v.empty() || v.size() > kMaxCountDigits || (v.size() > 1 && v[0] == '0')) return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A day's count stops at the largest value rather than wrapping negative.
std::int64_t saturated(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // Both operands are zero or more, since add and load turn negatives away, so an overflow can
  // only be upward.
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

}  // namespace

std::string localDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

bool validDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const std::pair<int, int> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < spans[i].second; ++k) {
      char c = d[static_cast<std::size_t>(spans[i].first + k)];
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  int y = parts[0], m = parts[1], day = parts[2];
  if (m < 1 || m > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024-02-29 passes; 1900-02-29 fails, as 1900 divides by 100 but not by 400.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return day <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// With now on 2024-03-03 the day of the month becomes 3 - 6 = -3, which mktime normalizes to
// 2024-02-26; the seven dates from there to today stay. There is no upper bound, so an entry dated
// after today stays too.
std::vector<BlockedDay> keptWeek(std::vector<BlockedDay> days, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  // Calendar arithmetic at noon, so that clock changes do not move the date.
  tm.tm_mday -= static_cast<int>(kBlockedDaysKept) - 1;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::string cutoff = localDate(std::mktime(&tm));
  std::vector<BlockedDay> kept;
  for (auto& d : days)
    if (d.Date >= cutoff) kept.push_back(std::move(d));
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.Date < b.Date; });
  return kept;
}

std::optional<BlockedCounts> parseBlockedCounts(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto sp = text.find(' ');
    parts.push_back(text.substr(0, sp));
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
  // A malformed part leaves its value unset, which refuses the whole text. The two-part form
  // counts trackers as 0. A doubled space makes an empty part, which matches no prefix.
  std::optional<std::int64_t> a, t, m;
  if (parts.size() == 2) {
    a = countField(parts[0], "ads=");
    t = 0;
    m = countField(parts[1], "malicious=");
  } else if (parts.size() == 3) {
    a = countField(parts[0], "ads=");
    t = countField(parts[1], "trackers=");
    m = countField(parts[2], "malicious=");
  }
  if (!a || !t || !m) return std::nullopt;
  return BlockedCounts{*a, *t, *m};
}

std::optional<BlockedCounts> parseBlockedLine(std::string_view line) {
  constexpr std::string_view prefix = "blocked ";
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  return parseBlockedCounts(line.substr(prefix.size()));
}

std::string encodeBlockedDays(const std::vector<BlockedDay>& days) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& d : days)
    arr.push_back({{"date", d.Date}, {"ads", d.Ads}, {"trackers", d.Trackers}, {"malicious", d.Malicious}});
  return arr.dump();
}

BlockedTotals BlockedTotals::load(std::string path) {
  BlockedTotals totals(path);
  if (path.empty()) return totals;
  std::ifstream in(path, std::ios::binary);
  if (!in) return totals;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(ss.str());
    if (!j.is_array()) return totals;
    // Collected apart from days_, so a missing key in one entry throws and leaves the totals
    // empty, whereas an entry with a bad date or a negative count is merely dropped.
    std::vector<BlockedDay> days;
    for (const auto& e : j) {
      BlockedDay d{e.at("date").get<std::string>(), e.at("ads").get<std::int64_t>(),
                   e.at("trackers").get<std::int64_t>(), e.at("malicious").get<std::int64_t>()};
      if (validDate(d.Date) && d.Ads >= 0 && d.Trackers >= 0 && d.Malicious >= 0) days.push_back(std::move(d));
    }
    platform::sync::ThreadMutexLock lock(totals.mu_);
    totals.days_ = std::move(days);
  } catch (const nlohmann::json::exception&) {
    // A damaged file: start empty, the next report replaces it.
  }
  return totals;
}

void BlockedTotals::add(BlockedCounts c, std::time_t now) {
  if (c.ads < 0 || c.trackers < 0 || c.malicious < 0) return;
  if (c.ads == 0 && c.trackers == 0 && c.malicious == 0) return;
  platform::sync::ThreadMutexLock lock(mu_);
  std::string today = localDate(now);
  auto it = std::find_if(days_.begin(), days_.end(), [&](const auto& d) { return d.Date == today; });
  if (it == days_.end()) {
    days_.push_back({today, c.ads, c.trackers, c.malicious});
  } else {
    it->Ads = saturated(it->Ads, c.ads);
    it->Trackers = saturated(it->Trackers, c.trackers);
    it->Malicious = saturated(it->Malicious, c.malicious);
  }
  // Trimmed and saved before the lock is released, so files are written in the order of the
  // updates.
  days_ = keptWeek(std::move(days_), now);
  saveLocked();
}

std::vector<BlockedDay> BlockedTotals::week(std::time_t now) const {
  platform::sync::ThreadMutexLock lock(mu_);
  return keptWeek(days_, now);
}

void BlockedTotals::saveLocked() const {
  if (path_.empty()) return;
  std::string bytes = encodeBlockedDays(days_);
  // Written beside the target and renamed over it, so a failed or short write leaves the old file
  // in place; the totals in memory go out with the next add that saves.
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::close(fd) == 0 && ok;
  if (ok) std::rename(tmp.c_str(), path_.c_str());
}

}  // namespace tivane::helper
