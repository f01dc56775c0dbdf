/*
 * Builds browser-like request headers whose version numbers are estimated from the current date.
 * The entry point picks a set by the User-Agent already in the header, then writes that set's
 * fixed headers and last those of the variant. The texts come from one table made on first use and
 * kept for the life of the process: a hash of the processor's numbers seeds a generator, and its
 * draws delay each browser's assumed release dates by some days. The order of the draws therefore
 * matters as much as the seed.
 */
#include "common/utils/browser_header.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <set>

namespace korrin::common::utils {
namespace browser_internal {
namespace {

int64_t DaysOf(int64_t unix_seconds) { return unix_seconds / 86400; }

int64_t DaysOfDate(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d).time_since_epoch().count();
}

// Turns a draw into whole days of delay, 0 to k - 1 for r in [0, 1). Squaring favours short
// delays: half of the draws fall below k / 4, and k = 105 with r = 0.5 gives 26.
int64_t Squared(double k, double r) { return static_cast<int64_t>(std::floor(k * r * r)); }

constexpr std::array<std::string_view, 11> kGreaseChars = {" ", "(", ":", "-", ".", "/", ")", ";", "=", "?", "_"};
constexpr std::array<std::string_view, 3> kGreaseVersions = {"8", "99", "24"};
// Minor version for each 15-day step after the yearly release; 25 steps span 375 days, so a full
// year fits.
constexpr std::array<int, 25> kSafariMinor = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};

// The permutation at `index` of (0..n-1) in lexicographic order.
std::vector<int> Permutation(int n, int index) {
  std::vector<int> p(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) p[static_cast<size_t>(i)] = i;
  // Steps on from the identity order, so index must stay below n! or the sequence wraps round to
  // the start.
  for (int i = 0; i < index; ++i) std::next_permutation(p.begin(), p.end());
  return p;
}

std::string Brand(std::string_view name, std::string_view version) {
  return "\"" + std::string(name) + "\";v=\"" + std::string(version) + "\"";
}

}  // namespace

uint64_t Randomizer::Next() {
  // splitmix64: one seed, one sequence.
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double Randomizer::Uniform() {
  // Near the top of the range, rounding 63 bits to a double yields exactly 1.0; such a draw is
  // thrown away to keep 1 excluded.
  for (;;) {
    double r = static_cast<double>(Next() >> 1) / 9223372036854775808.0;
    if (r < 1) return r;
  }
}

uint64_t Fnv1(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the upper bits of the hash.
  for (unsigned char c : text) {
    h *= 1099511628211ULL;
    h ^= c;
  }
  return h;
}

// Numbers that cannot be read count as 0, so there is always some text to hash. Family 6, model
// 85, 4 cores, 8 logical processors and 64-byte lines give "68548642", the last 2 being threads
// per core.
std::string ProcessorText() {
  long family = 0, model = 0;
  std::set<std::pair<long, long>> cores;  // (physical id, core id)
  long physical_id = 0;
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    long value = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    if (key == "cpu family" && family == 0) family = value;
    if (key == "model" && model == 0) model = value;
    // Remembered for the "core id" line that follows in the same block. The pair keeps equal core
    // ids of two sockets apart, and the set folds hyperthreads into one core.
    if (key == "physical id") physical_id = value;
    if (key == "core id") cores.insert({physical_id, value});
  }
  long logical = std::max(0L, sysconf(_SC_NPROCESSORS_ONLN));
  long physical = static_cast<long>(cores.size());
  long line_size = std::max(0L, sysconf(_SC_LEVEL1_DCACHE_LINESIZE));
  long per_core = physical > 0 ? logical / physical : 0;
  return std::to_string(family) + std::to_string(model) + std::to_string(physical) + std::to_string(logical) +
         std::to_string(line_size) + std::to_string(per_core);
}

// The generator has no lock; in this file it is drawn from only while StartTexts builds its table,
// which happens once.
Randomizer& GetRandomizer() {
  static Randomizer r(Fnv1(ProcessorText()));
  return r;
}

// A larger draw means a later update and so an older version. 100 days after the base date with r
// = 0.5: (100 - 35 - 26) / 35 = 1, giving 145.
int ChromeVersion(int64_t unix_seconds, double r) {
  int64_t d = DaysOf(unix_seconds) - DaysOfDate(2026, 1, 13);
  return static_cast<int>(144 + (d - 35 - Squared(105, r)) / 35);
}

int FirefoxVersion(int64_t unix_seconds, double r) {
  int64_t d = DaysOf(unix_seconds) - DaysOfDate(2024, 7, 29);
  return static_cast<int>(128 + (d - 25 - Squared(50, r)) / 30);
}

// Only the middle number moves: day 1000 with r = 0.5 gives (1000 - 60 - 41) / 57 = 15, hence
// "8.15.0".
std::string CurlVersion(int64_t unix_seconds, double r) {
  int64_t d = DaysOf(unix_seconds) - DaysOfDate(2023, 3, 20);
  return "8." + std::to_string((d - 60 - Squared(165, r)) / 57) + ".0";
}

// The year starts at 23 September plus 0 to 74 days; before that instant the previous year's
// release still counts. With r = 0, 1 January 2026 is 100 days after the 2025 anchor: step 6,
// minor 2, major 2025 - 1999, so "26.2".
std::string SafariVersion(int64_t unix_seconds, double r, int local_year) {
  int64_t shift = static_cast<int64_t>(std::floor(75 * r * r * r));
  int year = local_year;
  int64_t anchor = (DaysOfDate(year, 9, 23) + shift) * 86400;
  if (unix_seconds < anchor) {
    --year;
    anchor = (DaysOfDate(year, 9, 23) + shift) * 86400;
  }
  int64_t index = std::clamp<int64_t>((unix_seconds - anchor) / 1296000, 0, kSafariMinor.size() - 1);
  return std::to_string(year - 1999) + "." + std::to_string(kSafariMinor[static_cast<size_t>(index)]);
}

// The version alone decides the filler brand, its version and the order, and must not be negative
// because it indexes the tables. For 144 the filler is "Not(A:Brand" with version 8, placed first.
std::string GreasedChUa(int v, std::string_view browser) {
  std::string grease = "Not" + std::string(kGreaseChars[static_cast<size_t>(v % 11)]) + "A" +
                       std::string(kGreaseChars[static_cast<size_t>((v + 1) % 11)]) + "Brand";
  std::string ver = std::to_string(v);
  std::vector<std::string> entries = {Brand(grease, kGreaseVersions[static_cast<size_t>(v % 3)]), Brand("Chromium", ver)};
  if (browser == "chrome") entries.push_back(Brand("Google Chrome", ver));
  if (browser == "edge") entries.push_back(Brand("Microsoft Edge", ver));
  std::vector<int> p;
  if (entries.size() == 2) p = {v % 2, (v + 1) % 2};
  else p = Permutation(3, v % 6);
  std::vector<std::string> placed(entries.size());
  // p[i] is the slot that entry i goes to, not the entry shown in slot i. Version 147 gives p =
  // {1, 2, 0}, which puts the browser's own brand first.
  for (size_t i = 0; i < entries.size(); ++i) placed[static_cast<size_t>(p[i])] = entries[i];
  std::string out;
  for (const std::string& e : placed) out += (out.empty() ? "" : ", ") + e;
  return out;
}

}  // namespace browser_internal

namespace {

using namespace browser_internal;

// chrome and edge hold User-Agent values; chrome_ua and edge_ua hold the Sec-CH-UA brand lists.
struct Texts {
  std::string curl, firefox, safari, chrome, edge, chrome_ua, edge_ua;
};

// The static initializer runs once even with concurrent first callers, so a long-running process
// keeps its first versions until it restarts.
const Texts& StartTexts() {
  static const Texts t = [] {
    auto now = std::chrono::system_clock::now();
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm local{};
    localtime_r(&tt, &local);
    Randomizer& r = GetRandomizer();
    // The order of the draws is fixed: curl, Firefox, Safari, Chrome.
    std::string curl = CurlVersion(secs, r.Uniform());
    std::string firefox = std::to_string(FirefoxVersion(secs, r.Uniform()));
    std::string safari = SafariVersion(secs, r.Uniform(), local.tm_year + 1900);
    int chrome = ChromeVersion(secs, r.Uniform());
    Texts x;
    x.curl = "curl/" + curl;
    x.firefox = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + firefox + ".0) Gecko/20100101 Firefox/" + firefox + ".0";
    x.safari = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/" +
               safari + " Safari/605.1.15";
    x.chrome = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
               std::to_string(chrome) + ".0.0.0 Safari/537.36";
    x.edge = x.chrome + " Edg/" + std::to_string(chrome) + ".0.0.0";
    x.chrome_ua = GreasedChUa(chrome, "chrome");
    x.edge_ua = GreasedChUa(chrome, "edge");
    return x;
  }();
  return t;
}

void Set(HttpHeader& h, const std::string& name, std::string value) { h[name] = {std::move(value)}; }
// Keeps what the caller chose; a name with an empty value list counts as absent.
void SetIfAbsent(HttpHeader& h, const std::string& name, std::string value) {
  auto it = h.find(name);
  if (it == h.end() || it->second.empty()) h[name] = {std::move(value)};
}

// Set overrides the caller where a value must fit the request kind, while SetIfAbsent leaves the
// caller's choice. An unknown variant adds nothing.
void ApplyVariant(HttpHeader& h, std::string_view set, std::string_view variant) {
  bool chromium = set == "chrome" || set == "edge";
  if (variant == "nav") {
    if (chromium) SetIfAbsent(h, "Cache-Control", "max-age=0");
    Set(h, "Upgrade-Insecure-Requests", "1");
    SetIfAbsent(h, "Accept",
                chromium ? "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,"
                           "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"
                         : "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    Set(h, "Sec-Fetch-Site", "none");
    Set(h, "Sec-Fetch-Mode", "navigate");
    if (set != "safari") Set(h, "Sec-Fetch-User", "?1");
    Set(h, "Sec-Fetch-Dest", "document");
    Set(h, "Priority", "u=0, i");
  } else if (variant == "fetch") {
    Set(h, "Sec-Fetch-Mode", "cors");
    Set(h, "Sec-Fetch-Dest", "empty");
    Set(h, "Sec-Fetch-Site", "same-origin");
    SetIfAbsent(h, "Priority", set == "firefox" ? "u=4" : set == "safari" ? "u=3, i" : "u=1, i");
    SetIfAbsent(h, "Cache-Control", "no-cache");
    SetIfAbsent(h, "Pragma", "no-cache");
    SetIfAbsent(h, "Accept", "*/*");
  } else if (variant == "ws") {
    Set(h, "Sec-Fetch-Mode", "websocket");
    Set(h, "Sec-Fetch-Dest", set == "safari" ? "websocket" : "empty");
    Set(h, "Sec-Fetch-Site", "same-origin");
    SetIfAbsent(h, "Cache-Control", "no-cache");
    SetIfAbsent(h, "Pragma", "no-cache");
    SetIfAbsent(h, "Accept", "*/*");
  }
}

// "curl" and "remove" return before the variant step, so they touch nothing but the User-Agent. A
// name not tested here gets the Safari set.
void ApplyMasqueradedHeaders(HttpHeader& h, std::string_view set, std::string_view variant) {
  const Texts& t = StartTexts();
  if (set == "curl") {
    Set(h, "User-Agent", t.curl);
    return;
  }
  if (set == "remove") {
    h.erase("User-Agent");
    return;
  }
  if (set == "chrome" || set == "edge") {
    Set(h, "Sec-CH-UA", set == "chrome" ? t.chrome_ua : t.edge_ua);
    Set(h, "Sec-CH-UA-Mobile", "?0");
    Set(h, "Sec-CH-UA-Platform", "\"Windows\"");
    Set(h, "DNT", "1");
    Set(h, "User-Agent", set == "chrome" ? t.chrome : t.edge);
    Set(h, "Accept-Language", "en-US,en;q=0.9");
  } else if (set == "firefox") {
    Set(h, "User-Agent", t.firefox);
    Set(h, "DNT", "1");
    Set(h, "Accept-Language", "en-US,en;q=0.5");
  } else {
    Set(h, "User-Agent", t.safari);
    Set(h, "Accept-Language", "en-US,en;q=0.9");
  }
  ApplyVariant(h, set, variant);
}

}  // namespace

void TryDefaultHeadersWith(HttpHeader& header, std::string_view variant) {
  auto it = header.find("User-Agent");
  if (it == header.end() || it->second.empty()) {
    ApplyMasqueradedHeaders(header, "chrome", variant);
    return;
  }
  const std::string ua = it->second.front();
  for (std::string_view set : {"chrome", "firefox", "safari", "edge", "curl"}) {
    // Only an exact selector word picks a set; a complete User-Agent text matches none and leaves
    // the header as it was.
    if (ua == set) return ApplyMasqueradedHeaders(header, set, variant);
  }
  if (ua == kRemoveUserAgentSelector) ApplyMasqueradedHeaders(header, "remove", variant);
}

}  // namespace korrin::common::utils
