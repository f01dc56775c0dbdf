/*
 * Checks the ISO 8601 parser and formatter against Python's datetime, which serves as an
 * independent second opinion, and then pins smaller rules with literal values. Each comparison
 * sends its inputs to one Python process, one per line, and matches the answers back by position,
 * so a lost or extra line would shift later pairs. Random inputs come from fixed seeds, which
 * makes a failure repeatable. The remaining tests cover plain day texts, the shift of a lease's
 * expiry onto the local clock, and the JSON forms of a few wire types.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "TivaneKit/date.h"
#include "TivaneKit/json_coding.h"
#include "TivaneKit/wire.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

// Both accepted forms, and near misses, judged by Python's datetime with a
// strict RFC 3339 pattern in front of it.
TEST(DateTest, ParseAgreesWithPythonDatetime) {
  std::vector<std::string> texts = {
      "2026-03-01T12:00:00.250Z", "2026-03-01T12:00:00Z", "2026-03-01T19:00:00+07:00", "2026-03-01T12:00:00.5-03:30",
      "2024-02-29T23:59:59.999Z", "2023-02-29T00:00:00Z", "2026-03-01", "1772366400", "2026-03-01T12:00:00",
      "2026-03-01T24:00:00Z", "2026-03-01T12:60:00Z", "2026-13-01T00:00:00Z", "2026-03-01t12:00:00z",
      "2026-03-01T12:00:00.Z", "2026-03-01T12:00:00+0700", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999Z",
      "2026-03-01T12:00:00.123456789Z", " 2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z ", "",
  };
  // The fixed seed gives the same 300 texts on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    char buf[64];
    // The day runs to 31 whatever the month, so some texts name dates such as 30 February. They
    // are left in on purpose: Python answers "none" for them and the parser has to refuse them
    // too.
    int y = 1900 + static_cast<int>(rng() % 300), mo = 1 + static_cast<int>(rng() % 12),
        d = 1 + static_cast<int>(rng() % 31), h = static_cast<int>(rng() % 24), mi = static_cast<int>(rng() % 60),
        s = static_cast<int>(rng() % 60);
    int form = static_cast<int>(rng() % 4);
    int oh = static_cast<int>(rng() % 15), om = static_cast<int>(rng() % 4) * 15;
    switch (form) {
      case 0: std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, s); break;
      case 1:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, mo, d, h, mi, s,
                      static_cast<int>(rng() % 1000));
        break;
      case 2:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", y, mo, d, h, mi, s,
                      rng() % 2 ? '+' : '-', oh, om);
        break;
      default:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+%02d:%02d", y, mo, d, h, mi, s,
                      static_cast<int>(rng() % 1000000), oh, om);
    }
    texts.push_back(buf);
  }
  std::string input;
  // The empty text becomes an empty line. The script drops only the piece after the final newline,
  // so it still prints one answer per text.
  for (const auto& t : texts) input += t + "\n";
  // Python's days can be negative while its seconds stay positive: one second before 1970 is days
  // -1 and seconds 86399, and -86400 + 86399 gives -1. The repr output keeps enough digits for
  // std::stod to read back the same double.
  std::string out = testing::runPython(
      "import sys, re, datetime\n"
      "pat = re.compile(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)')\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    try:\n"
      "        if not pat.fullmatch(line): raise ValueError\n"
      "        d = datetime.datetime.fromisoformat(line.replace('Z', '+00:00'))\n"
      "        e = d - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)\n"
      "        print(repr(e.days * 86400 + e.seconds + e.microseconds / 1e6))\n"
      "    except ValueError:\n"
      "        print('none')\n",
      input);
  std::istringstream lines(out);
  std::string line;
  size_t i = 0, valid = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, texts.size());
    auto ours = parseISO8601(texts[i]);
    if (line == "none") {
      EXPECT_EQ(ours, std::nullopt) << texts[i];
    } else {
      ++valid;
      ASSERT_TRUE(ours) << texts[i];
      // Python keeps microseconds; we keep at most nanoseconds.
      EXPECT_NEAR(ours->seconds, std::stod(line), 1e-6) << texts[i];
    }
    ++i;
  }
  // Catches a Python run that stopped early or printed nothing, which the loop alone would let
  // pass.
  EXPECT_EQ(i, texts.size());
  // Guards against a comparison made up mostly of refusals, which would say little about the
  // parsed values.
  EXPECT_GT(valid, 200u);
}

TEST(DateTest, FormatAgreesWithPythonAndRoundTrips) {
  std::vector<double> instants = {0, 1772366400, 1772366400.25, -1, 951782400.5, 253402300799.999, 1e9};
  std::mt19937_64 rng(11);
  // Whole milliseconds from -2000000000000 up to just under 6000000000000, roughly the years 1906
  // to 2160, so instants before 1970 are covered as well.
  for (int i = 0; i < 200; ++i) instants.push_back(static_cast<double>(static_cast<int64_t>(rng() % 8000000000000ULL) - 2000000000000LL) / 1000.0);
  std::string input;
  // Python receives integer milliseconds, 1772366400.25 becoming 1772366400250, so its side adds
  // no floating-point rounding of its own.
  for (double d : instants) input += std::to_string(static_cast<int64_t>(std::llround(d * 1000))) + "\n";
  std::string out = testing::runPython(
      "import sys, datetime\n"
      "for line in sys.stdin:\n"
      "    ms = int(line)\n"
      "    d = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(milliseconds=ms)\n"
      "    print(d.isoformat(timespec='milliseconds').replace('+00:00', 'Z'))\n",
      input);
  std::istringstream lines(out);
  std::string line;
  for (double d : instants) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(formatISO8601(Date{d}), line);
    auto back = parseISO8601(line);
    ASSERT_TRUE(back);
    // Half a millisecond is the most that rounding to three decimals can lose.
    EXPECT_NEAR(back->seconds, d, 5e-4);
  }
  EXPECT_EQ(formatISO8601(Date{1772366400}), "2026-03-01T12:00:00.000Z");
}

TEST(DateTest, DayTexts) {
  EXPECT_EQ(parseDay("2025-03-14"), Date{1741910400});
  // The last tenth of a second of the day still formats as that day, so the time of day is cut
  // off, not rounded up.
  EXPECT_EQ(formatDay(Date{1741910400 + 86399.9}), "2025-03-14");
  for (const char* bad : {"14/03/2025", "", "2025-3-14", "2025-02-29", "2025-03-14T00:00:00Z", "2025-03-14 "})
    EXPECT_EQ(parseDay(bad), std::nullopt) << bad;
}

TEST(LeaseClockTest, OnLocalClockMovesOnlyPlausibleExpiries) {
  const Date server{1772366400};
  const Date now{5000};
  struct Case {
    double expiryAfterServer;
    std::optional<double> expected;  // none: left as decoded
  } cases[] = {{61, 5060}, {131, 5130}, {131.5, std::nullopt}, {1, std::nullopt}, {-5, std::nullopt}, {2, 5001}};
  // A moved expiry is the local time plus the remaining time less one second: 61 s left at local
  // 5000 gives 5000 + 61 - 1 = 5060. Remaining times of 2 and 131 s are still moved, while 1, -5
  // and 131.5 s leave the decoded expiry as it was.
  for (const auto& c : cases) {
    LeaseResponse r;
    r.lease.expiresAt = server + c.expiryAfterServer;
    r.lease.renewAfterSeconds = 30;
    LeaseResponse moved = r.onLocalClock(server, now);
    EXPECT_EQ(moved.lease.expiresAt, c.expected ? Date{*c.expected} : r.lease.expiresAt) << c.expiryAfterServer;
    EXPECT_EQ(moved.lease.renewAfterSeconds, 30);
    EXPECT_EQ(r.lease.expiresAt, server + c.expiryAfterServer) << "the receiver is unchanged";
  }
  LeaseResponse r;
  r.lease.expiresAt = server + 61;
  EXPECT_EQ(r.onLocalClock(std::nullopt, now), r);
  r.lease.expiresAt = Date{NAN};
  // NaN compares unequal to itself, so this needs isnan where the cases above use EXPECT_EQ.
  EXPECT_TRUE(std::isnan(r.onLocalClock(server, now).lease.expiresAt.seconds));
}

TEST(WireTest, EdgeAnswers) {
  // Both members inside "error" may be missing, but the "error" object itself may not, as the
  // throw below shows.
  auto env = decodeJson<ErrorEnvelope>(std::string_view(R"({"error":{}})"));
  EXPECT_EQ(env.error.code, std::nullopt);
  EXPECT_EQ(env.error.message, std::nullopt);
  EXPECT_THROW(decodeJson<ErrorEnvelope>(std::string_view(R"({"code":"X","message":"m"})")), DecodeError);
  auto lease = decodeJson<LeaseResponse>(std::string_view(R"({"lease":{"expiresAt":"2026-03-01T12:00:00Z","renewAfterSeconds":null},"vless":null})"));
  EXPECT_EQ(lease.vless, std::nullopt);
  EXPECT_EQ(lease.lease.renewAfterSeconds, std::nullopt);
  Lease l{Date{1772366400}, 5, std::nullopt, "x", "1.2.3.4"};
  // Members come out in alphabetical order, and the optional left empty is omitted, not written as
  // null.
  EXPECT_EQ(encodeJson(l), R"({"exitIp":"1.2.3.4","expiresAt":"2026-03-01T12:00:00.000Z","location":"x","renewAfterSeconds":5})");
  VlessSettings a{"h", 443, "id", {}, {}, "sni", "pk", {}, "chrome", std::vector<std::string>{"1.1.1.1", "8.8.8.8"}};
  VlessSettings b = a;
  b.dns = std::vector<std::string>{"8.8.8.8", "1.1.1.1"};
  EXPECT_NE(a, b) << "DNS order matters";
}

}  // namespace
}  // namespace tivane::kit
