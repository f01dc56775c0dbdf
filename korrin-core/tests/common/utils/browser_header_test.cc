/*
 * Checks how default browser headers are filled into a request, how browser version numbers follow
 * from a date and a random draw, how route probes are cached, and how a Unix socket address splits
 * into URL and path. The header tests pass a map that the call changes in place, then read single
 * values back. The version functions take the time and the draw as arguments, and the route probe
 * takes its probe function and clock, so exact results can be expected without depending on the
 * real date.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/utils/browser_header.h"
#include "common/utils/route_probe.h"
#include "common/utils/unix_url.h"

namespace korrin::common::utils {
namespace {

using namespace browser_internal;

// Folds a missing name and an empty value list into one marker, so a table can state absence as an
// ordinary expected string. Later values under the same name are ignored.
std::string One(const HttpHeader& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? "<absent>" : it->second.front();
}

// Unix seconds in UTC. Noon on 1970-01-02 gives 1 * 86400 + 12 * 3600 = 129600.
int64_t At(int y, unsigned m, unsigned d, int hour = 12) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d).time_since_epoch().count() * 86400 + hour * 3600;
}

TEST(BrowserHeader, ChromeSetForFetchWithoutUserAgent) {
  HttpHeader h;
  TryDefaultHeadersWith(h, "fetch");
  EXPECT_NE(One(h, "User-Agent").find("Chrome/"), std::string::npos);
  EXPECT_NE(One(h, "Sec-CH-UA").find("\"Chromium\";v=\""), std::string::npos);
  EXPECT_EQ(One(h, "Sec-CH-UA-Mobile"), "?0");
  EXPECT_EQ(One(h, "Sec-CH-UA-Platform"), "\"Windows\"");
  EXPECT_EQ(One(h, "DNT"), "1");
  EXPECT_EQ(One(h, "Sec-Fetch-Mode"), "cors");
  EXPECT_EQ(One(h, "Priority"), "u=1, i");
  EXPECT_EQ(One(h, "Cache-Control"), "no-cache");
  EXPECT_EQ(One(h, "Pragma"), "no-cache");
  EXPECT_EQ(One(h, "Accept"), "*/*");
}

TEST(BrowserHeader, SelectedSets) {
  struct Case {
    const char* ua;
    const char* variant;
    std::map<std::string, std::string> want;  // "<absent>" for a missing header
  } cases[] = {
      {"firefox", "nav",
       {{"DNT", "1"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Sec-Fetch-User", "?1"},
        {"Cache-Control", "<absent>"},
        {"Accept-Language", "en-US,en;q=0.5"}}},
      {"safari", "nav", {{"Sec-Fetch-User", "<absent>"}, {"DNT", "<absent>"}, {"Priority", "u=0, i"}}},
      {"safari", "ws", {{"Sec-Fetch-Dest", "websocket"}, {"Sec-Fetch-Mode", "websocket"}}},
      {"edge", "nav", {{"Cache-Control", "max-age=0"}, {"Sec-Fetch-Site", "none"}}},
      {"curl", "nav", {{"Accept", "<absent>"}, {"Sec-Fetch-Mode", "<absent>"}, {"DNT", "<absent>"}}},
      {"libcurl", "fetch", {{"User-Agent", "<absent>"}, {"Accept", "<absent>"}}},
  };
  // The User-Agent holds a keyword here, not a real agent text. The call picks the header set by
  // it and puts the full text in its place, except that "libcurl" ends with no User-Agent at all.
  for (const Case& c : cases) {
    HttpHeader h = {{"User-Agent", {c.ua}}};
    TryDefaultHeadersWith(h, c.variant);
    for (const auto& [name, value] : c.want) EXPECT_EQ(One(h, name), value) << c.ua << " " << c.variant << " " << name;
  }
  HttpHeader ff = {{"User-Agent", {"firefox"}}};
  TryDefaultHeadersWith(ff, "nav");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with".
  EXPECT_EQ(One(ff, "User-Agent").rfind("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:", 0), 0u);
  HttpHeader edge = {{"User-Agent", {"edge"}}};
  TryDefaultHeadersWith(edge, "nav");
  EXPECT_NE(One(edge, "User-Agent").find(" Edg/"), std::string::npos);
  EXPECT_NE(One(edge, "Sec-CH-UA").find("Microsoft Edge"), std::string::npos);
  HttpHeader curl = {{"User-Agent", {"curl"}}};
  TryDefaultHeadersWith(curl, "fetch");
  // The curl set adds no headers: the one entry is the User-Agent, rewritten from the keyword.
  EXPECT_EQ(curl.size(), 1u);
  EXPECT_EQ(One(curl, "User-Agent").rfind("curl/8.", 0), 0u);
}

TEST(BrowserHeader, UnknownUserAgentAndKeptValues) {
  // Keywords are matched exactly, so a capitalised "Chrome" or a complete agent text counts as the
  // caller's own. The map must then stay as it was, with no other default added.
  for (const char* ua : {"Chrome", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", ""}) {
    HttpHeader h = {{"User-Agent", {ua}}, {"Accept", {"x/y"}}};
    HttpHeader before = h;
    TryDefaultHeadersWith(h, "nav");
    EXPECT_EQ(h, before) << ua;
  }
  // With no User-Agent the Chrome defaults apply, but they treat existing values differently:
  // Accept and Priority from the caller are kept, while Sec-Fetch-Mode is overwritten.
  HttpHeader h = {{"Accept", {"application/dns-message"}}, {"Priority", {"u=2"}}, {"Sec-Fetch-Mode", {"x"}}};
  TryDefaultHeadersWith(h, "fetch");
  EXPECT_EQ(One(h, "Accept"), "application/dns-message");
  EXPECT_EQ(One(h, "Priority"), "u=2");
  EXPECT_EQ(One(h, "Sec-Fetch-Mode"), "cors");
}

TEST(BrowserVersions, CalendarSteps) {
  // r = 0 leaves D - 35; D = 69 gives 34 (144), D = 70 gives 35 (145).
  int64_t base = At(2026, 1, 13);
  EXPECT_EQ(ChromeVersion(base + 69 * 86400, 0), 144);
  EXPECT_EQ(ChromeVersion(base + 70 * 86400, 0), 145);
  // The draw moves the step later: floor(105 * 0.5^2) = 26 days.
  EXPECT_EQ(ChromeVersion(base + 95 * 86400, 0.5), 144);
  // Traced with the 26 days: 95 - 35 - 26 = 34 is still short of a full step of 35, and 96 - 35 -
  // 26 = 35 completes it.
  EXPECT_EQ(ChromeVersion(base + 96 * 86400, 0.5), 145);
  // Truncation toward zero before the first step: -34 / 35 is 0, -35 / 35 is -1.
  EXPECT_EQ(ChromeVersion(base + 86400, 0), 144);
  EXPECT_EQ(ChromeVersion(base, 0), 143);
  EXPECT_EQ(FirefoxVersion(At(2024, 7, 29) + 55 * 86400, 0), 129);
  // The offset is 60 days plus nine spans of 57, 573 days in total, and the nine comes back as the
  // middle number of the version.
  EXPECT_EQ(CurlVersion(At(2023, 3, 20) + (60 + 57 * 9) * 86400, 0), "8.9.0");
}

// The major number changes in September and not at New Year. The second case is 2027-09-22, the
// last day before the next change, so it still has major 27. In the fourth, September 23 moved by
// 75 days is December 7, so October 1 still falls under the previous major, 26.
TEST(BrowserVersions, SafariTable) {
  struct Case {
    int64_t now;
    double r;
    int year;
    const char* want;
  } cases[] = {
      {At(2026, 10, 1), 0, 2026, "27.0"},
      {At(2026, 9, 23) + 364 * 86400, 0, 2027, "27.6"},  // index 24
      {At(2026, 9, 22), 0, 2026, "26.6"},                // before the anchor: last year's
      {At(2026, 10, 1), 1, 2026, "26.5"},                // anchor moved 75 days later
  };
  for (const Case& c : cases) EXPECT_EQ(SafariVersion(c.now, c.r, c.year), c.want) << c.now;
}

TEST(BrowserVersions, BrandLists) {
  EXPECT_EQ(GreasedChUa(144, "chrome"), "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  // 145: C[2] ":" and C[3] "-", version V[1]; order index 1 of (0,1,2) is (0,2,1).
  EXPECT_EQ(GreasedChUa(145, "edge"), "\"Not:A-Brand\";v=\"99\", \"Microsoft Edge\";v=\"145\", \"Chromium\";v=\"145\"");
  // A brand name without a product of its own gives two entries instead of three.
  EXPECT_EQ(GreasedChUa(145, "other"), "\"Chromium\";v=\"145\", \"Not:A-Brand\";v=\"99\"");
}

TEST(BrowserVersions, SeedIsDeterministic) {
  EXPECT_EQ(Fnv1(""), 14695981039346656037ULL);
  // FNV-1 multiplies first and then XORs the byte in, FNV-1a does the reverse, so one byte is
  // enough to tell them apart.
  EXPECT_EQ(Fnv1("a"), 0xaf63bd4c8601b7beULL);  // FNV-1, not FNV-1a (0xaf63dc4c8601ec8c)
  // Two generators with the same seed must draw the same sequence. Draws lie in [0, 1), so 1
  // itself does not come up.
  Randomizer a(Fnv1(ProcessorText())), b(Fnv1(ProcessorText()));
  for (int i = 0; i < 4; ++i) {
    double x = a.Uniform();
    EXPECT_EQ(x, b.Uniform());
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 1);
  }
}

TEST(RouteProbe, ProbesOncePerValidityPeriod) {
  auto t = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  int probes = 0;
  // The comma expression counts the call and then answers true for IPv4 and false for IPv6, which
  // gives the pair (true, false). One check that really probes therefore adds two to the count.
  route_internal::RouteProbe p([&](bool ipv6) { return ++probes, !ipv6; }, [&] { return t; });
  EXPECT_EQ(p.Check(), std::make_pair(true, false));
  t += std::chrono::milliseconds(99);
  EXPECT_EQ(p.Check(), std::make_pair(true, false));
  EXPECT_EQ(probes, 2);
  // The period is half open: a result 99 ms old is reused, one exactly 100 ms old is probed again.
  t += std::chrono::milliseconds(1);
  p.Check();
  EXPECT_EQ(probes, 4);
  // The real probe on this machine: loopback-only hosts have neither route, which is fine.
  (void)CheckRoutes();
}

TEST(UnixUrl, Split) {
  struct Case {
    const char* in;
    const char* url;
    const char* path;
  } cases[] = {
      {"http://host/x", "http://host/x", ""},
      {"", "", ""},
      {"/tmp/s.sock", "http://localhost/", "/tmp/s.sock"},
      {"/run/app.sock:/hook", "http://localhost/hook", "/run/app.sock"},
      {"@name:/x", "http://localhost/x", "@name"},
      {"/a:b:/c:/d", "http://localhost/c:/d", "/a:b"},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitHTTPUnixURL(c.in), std::make_pair(std::string(c.url), std::string(c.path))) << c.in;
}

}  // namespace
}  // namespace korrin::common::utils
