/*
 * Pins the texts shown to users in English and Indonesian: sizes, counts, dates, places, plans and
 * last activity. Expected values come from tables and, for numbers and dates, from Babel running
 * in a Python process whose printed lines are read back in step with the C++ calls. The chosen
 * language and ICU's default time zone are process-wide, so the fixture sets both before each
 * test, and a test that changes them affects the calls after it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <unicode/timezone.h>

#include "TivaneKit/formatting.h"
#include "TivaneKit/l10n.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

class FormattingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L10n::setChosenLanguage(std::string("en"));
    // ICU takes ownership of the zone passed in, so nothing here deletes it.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
  }
  void TearDown() override { L10n::setChosenLanguage(std::nullopt); }
};

// The unit follows from the raw count, not the rounded one: 999999 is below a million, so it stays
// in KB and rounds to 1,000 KB. Negative counts show as zero.
TEST_F(FormattingTest, BytesTable) {
  struct Case {
    int64_t n;
    const char* en;
    const char* id;
  } cases[] = {
      {0, "0 KB", "0 KB"},
      {-5, "0 KB", "0 KB"},
      {999999, "1,000 KB", "1.000 KB"},
      {1000000, "1 MB", "1 MB"},
      {1500000000, "1.5 GB", "1,5 GB"},
      {1250000000000, "1.25 TB", "1,25 TB"},
      {999999999999999999, "1,000,000 TB", "1.000.000 TB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Formatting::bytes(c.n, "en_US"), c.en) << c.n;
    EXPECT_EQ(Formatting::bytes(c.n, "id_ID"), c.id) << c.n;
  }
}

// Numbers, byte counts and dates against python3-babel, an independent
// implementation of the CLDR data.
TEST_F(FormattingTest, AgreesWithBabel) {
  std::vector<int64_t> counts = {0, 1, 999, 1000, 1234, 999999, 1000000, 1500000000, 1250000000000, 7654321098765};
  // The dates include a leap day (29 February 2024) and the last second of 2029, where an error in
  // zone or rounding would change the day, month or year.
  std::vector<double> days = {1772366400, 1741910400, 946684800, 1704067200 + 86400 * 59, 1893456000 - 1};
  std::string input;
  for (auto c : counts) input += "b " + std::to_string(c) + "\n";
  for (auto d : days) input += "d " + std::to_string(static_cast<int64_t>(d)) + "\n";
  // For each locale the script prints two lines per count and three per date. The loops below must
  // ask in that same order, since one line more or less would shift all later comparisons.
  std::string out = testing::runPython(
      "import sys, re, datetime\n"
      "from babel import Locale\n"
      "from babel.numbers import format_decimal\n"
      "from babel.dates import format_date, format_datetime, format_skeleton, match_skeleton\n"
      // Babel picks the skeleton's pattern but, unlike ICU, does not widen its
      // fields to the widths asked for; widen the weekday as ICU does.
      "def best(skel, d, loc):\n"
      "    l = Locale.parse(loc)\n"
      "    pat = l.datetime_skeletons[match_skeleton(skel, l.datetime_skeletons)].pattern\n"
      "    return format_datetime(d, re.sub('E+', 'EEEE', pat), locale=loc, tzinfo=datetime.timezone.utc)\n"
      "def size(n, loc):\n"
      "    for unit, div, fmt in (('TB', 10**12, '#,##0.##'), ('GB', 10**9, '#,##0.#'), ('MB', 10**6, '#,##0.#')):\n"
      "        if n >= div: return format_decimal(n / div, format=fmt, locale=loc) + ' ' + unit\n"
      "    return format_decimal(round(n / 1000), format='#,##0', locale=loc) + ' KB'\n"
      "for line in sys.stdin:\n"
      "    kind, v = line.split()\n"
      "    for loc in ('en_US', 'id_ID'):\n"
      "        if kind == 'b':\n"
      "            print(size(int(v), loc)); print(format_decimal(int(v), locale=loc))\n"
      "        else:\n"
      "            d = datetime.datetime.fromtimestamp(int(v), datetime.timezone.utc)\n"
      "            print(format_date(d.date(), format='medium', locale=loc))\n"
      "            print(best('EEEEdMMM', d, loc))\n"
      "            print(format_skeleton('MMM', d, locale=loc))\n",
      input);
  std::istringstream lines(out);
  std::string line;
  // Consumes one line per call, so it may appear just once in each comparison.
  auto next = [&] {
    std::getline(lines, line);
    return line;
  };
  Calendar utc{"UTC"};
  for (auto c : counts) {
    for (const char* loc : {"en_US", "id_ID"}) {
      EXPECT_EQ(Formatting::bytes(c, loc), next()) << c << " " << loc;
      EXPECT_EQ(Formatting::number(static_cast<double>(c), 0, loc), next()) << c << " " << loc;
    }
  }
  for (auto d : days) {
    for (const char* loc : {"en_US", "id_ID"}) {
      EXPECT_EQ(Formatting::date(Date{d}, loc), next()) << d << " " << loc;
      EXPECT_EQ(Formatting::protectionDay(Date{d}, utc, loc), next()) << d << " " << loc;
      EXPECT_EQ(Formatting::chartMonth(Date{d}, std::nullopt, utc, loc), next()) << d << " " << loc;
    }
  }
}

TEST_F(FormattingTest, CountsAndTexts) {
  EXPECT_EQ(Formatting::count(1234, std::string("en")), "1,234");
  EXPECT_EQ(Formatting::count(1234, std::string("id")), "1.234");
  // A negative count is shown as zero rather than with a minus sign.
  EXPECT_EQ(Formatting::count(-3, std::string("en")), "0");
  EXPECT_EQ(Formatting::adsCount(0, std::string("en")), "0 ads");
  EXPECT_EQ(Formatting::adsCount(1, std::string("en")), "1 ad");
  // Indonesian uses one word for any number, where English switches between "ad" and "ads".
  EXPECT_EQ(Formatting::adsCount(1234, std::string("id")), "1.234 iklan");
  EXPECT_EQ(Formatting::protectionCounts(0, 1, 2, std::string("en")), "0 ads \u00B7 1 tracker \u00B7 2 malicious sites");
  EXPECT_EQ(Formatting::allowance(1500000000, 1250000000000, std::string("id")), "1,5 GB dari 1,25 TB");
  // Not measured and unreachable look the same to the user: both give a dash.
  EXPECT_EQ(Formatting::latency(std::nullopt), "\u2013");
  EXPECT_EQ(Formatting::latency(Latency::unreachable()), "\u2013");
  EXPECT_EQ(Formatting::latency(Latency::ms(42)), "42 ms");
  EXPECT_EQ(Formatting::date(std::nullopt, "en_US"), "Not assigned");
  EXPECT_EQ(Formatting::usageDay(DailyUsage{"2025-03-14", 0, 0}, "en_US"), "Mar 14, 2025");
  // A day that is not in year-month-day form comes back unchanged instead of being dropped.
  EXPECT_EQ(Formatting::usageDay(DailyUsage{"14/03/2025", 0, 0}, "en_US"), "14/03/2025");
}

TEST_F(FormattingTest, NamesAndFlags) {
  struct Id {
    const char* id;
    const char* name;
  } ids[] = {{"us-new-york", "New York"}, {"singapore", "Singapore"}, {"", ""}, {"id--jakarta-", "Jakarta"},
             {"us-NEW-york", "NEW York"}, {"jp-\u00f6saka", "\u00d6saka"}};
  // The part before the first hyphen is dropped when others follow it, and empty parts are
  // skipped, so "id--jakarta-" gives "Jakarta". Only the first letter of a word is raised,
  // including non-ASCII ones; the rest keep their case.
  for (const auto& c : ids) EXPECT_EQ(Formatting::locationName(c.id), c.name) << c.id;

  EXPECT_EQ(Formatting::flag("gb"), Formatting::flag("GB"));
  // Each letter maps to a regional indicator counted from U+1F1E6 for A: G is six further on,
  // U+1F1EC, and B one further, U+1F1E7. Anything but two ASCII letters gives the globe.
  EXPECT_EQ(Formatting::flag("GB"), "\U0001F1EC\U0001F1E7");
  for (const char* bad : {"GBR", "", "1A", "g"}) EXPECT_EQ(Formatting::flag(bad), "\U0001F310") << bad;

  EXPECT_EQ(Formatting::countryName("cn", std::string("id")), "Tiongkok");
  EXPECT_EQ(Formatting::countryName("cn", std::string("en")), "China");
  EXPECT_EQ(Formatting::countryName("MO", std::string("id")), "Makau");
  EXPECT_EQ(Formatting::countryName("id", std::string("en")), "Indonesia");
  EXPECT_EQ(Formatting::countryName("DE", std::string("id")), "Jerman");
  EXPECT_EQ(Formatting::countryName("DEU", std::string("en")), std::nullopt);
  EXPECT_EQ(Formatting::countryName("QQ", std::string("en")), std::nullopt) << "no name: ICU echoes the code";
}

TEST_F(FormattingTest, LabelsAndPlans) {
  EXPECT_EQ(Formatting::platformName("macos"), "macOS");
  // Platform names are matched by exact case, and an unknown one gets a general label, whereas an
  // unknown status below is shown as it came.
  EXPECT_EQ(Formatting::platformName("macOS"), "Other device");
  EXPECT_EQ(Formatting::platformName("ios"), "iPhone or iPad");
  EXPECT_EQ(Formatting::statusLabel("exhausted"), "Quota exhausted");
  EXPECT_EQ(Formatting::statusLabel("Active"), "Active");
  EXPECT_EQ(Formatting::statusLabel("weird"), "weird");
  // statusLabel is called without a language, so it follows the global choice. That is put back to
  // English before the plan texts below, which rely on it too.
  L10n::setChosenLanguage(std::string("id"));
  EXPECT_EQ(Formatting::statusLabel("admin"), "Administrator");
  EXPECT_EQ(Formatting::statusLabel("member"), "Anggota");
  L10n::setChosenLanguage(std::string("en"));

  auto plan = [](std::optional<std::string> id, std::optional<int64_t> months, int64_t limit,
                 std::optional<std::string> name = std::nullopt) {
    Subscription s;
    s.planId = std::move(id);
    s.months = months;
    s.deviceLimit = limit;
    s.planName = std::move(name);
    return s;
  };
  // Without a plan id there is no name, even though months are set. "trial" takes precedence over
  // the months, and any other id with months is described by its months and device limit.
  EXPECT_EQ(Formatting::planName(plan(std::nullopt, 1, 1)), std::nullopt);
  EXPECT_EQ(Formatting::planLabel(plan(std::nullopt, 1, 1)), "No active plan");
  EXPECT_EQ(Formatting::planName(plan("trial", 3, 2)), "Free trial");
  EXPECT_EQ(Formatting::planName(plan("x", 3, 2)), "3 Month 2 Device");
  EXPECT_EQ(Formatting::planName(plan("devices-1", std::nullopt, 1)), "1 Device");
  // With no months the number comes from the id, not from the device limit, which is 1 here. An id
  // whose number is not accepted falls back to the plan's own name, or to the id itself.
  EXPECT_EQ(Formatting::planName(plan("devices-5", std::nullopt, 1)), "5 Devices");
  EXPECT_EQ(Formatting::planName(plan("devices-100", std::nullopt, 1)), "devices-100");
  EXPECT_EQ(Formatting::planName(plan("devices-x", std::nullopt, 1, "Family")), "Family");
  EXPECT_EQ(Formatting::planName(plan("devices-3", std::nullopt, 3), std::string("id")), "3 Perangkat");
}

TEST_F(FormattingTest, LastActiveAndMonths) {
  Calendar jakarta{"Asia/Jakarta"};
  // 2026-03-10 01:00 in Jakarta (UTC+7).
  const Date now{1773079200};
  // Days are calendar days in Jakarta, not spans of 24 hours: two hours before 01:00 is 23:00 the
  // evening before, hence "yesterday". A time in the future counts as today, and from seven days
  // back the date is given.
  struct Case {
    double offset;
    std::optional<std::string> expected;
  } cases[] = {{-60, "today"},          {3600, "today"},
               {-2 * 3600, "yesterday"}, {-6 * 86400, "6 days ago"},
               {-7 * 86400, "Mar 3, 2026"}};
  // Seven days earlier is 01:00 on 3 March in Jakarta but still 18:00 on 2 March in UTC, so the
  // expected date holds only in the Jakarta zone.
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Asia/Jakarta"));
  for (const auto& c : cases)
    EXPECT_EQ(Formatting::lastActive(now + c.offset, now, jakarta, std::string("en")), c.expected) << c.offset;
  EXPECT_EQ(Formatting::lastActive(std::nullopt, now, jakarta), std::nullopt);
  Calendar utc{"UTC"};
  const Date march1{1772366400};
  // A month is labelled only where it differs from that of the other date: one day later is still
  // March and gives nothing, two days earlier is February and gives "Mar".
  EXPECT_EQ(Formatting::chartMonth(march1, march1 + 86400.0, utc, "en_US"), std::nullopt);
  EXPECT_EQ(Formatting::chartMonth(march1, march1 + -86400.0 * 2, utc, "en_US"), "Mar");
}

}  // namespace
}  // namespace tivane::kit
