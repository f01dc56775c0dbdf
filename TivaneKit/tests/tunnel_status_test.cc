/*
 * Checks how blocked-content entries are decoded and summed into a week, and when the recovery
 * texts and the offer to switch to auto apply. Entries go into Protection::week, which gives seven
 * days ending today, and weekTotals sums the same entries directly. For zones with clock changes,
 * the expected days come from a Python run. The recovery test uses plain values plus the shared
 * chosen language, which it sets and then clears.
 */
#include "TivaneKit/tunnel_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TivaneKit/l10n.h"
#include "TivaneKit/recovery_messages.h"
#include "testutil/python.h"

namespace tivane::kit {
namespace {

TEST(BlockedDay, DecodesTrackersAsOptional) {
  // A missing trackers key decodes as 0, the third field here, while date, ads and malicious are
  // required. The bad inputs below each break one of those: a key left out, or 2.5 where a whole
  // number is needed.
  EXPECT_EQ(decodeJson<BlockedDay>(R"({"date":"2026-12-16","ads":2,"malicious":1})"),
            (BlockedDay{"2026-12-16", 2, 0, 1}));
  for (const char* bad : {R"({"date":"2026-12-16","malicious":1})", R"({"date":"2026-12-16","ads":2})",
                          R"({"date":"2026-12-16","ads":2.5,"malicious":1})", R"({"ads":2,"malicious":1})"}) {
    EXPECT_THROW(decodeJson<BlockedDay>(bad), DecodeError) << bad;
  }
  auto j = encodeJson(BlockedDay{"2026-12-16", 2, 0, 1});
  // The keys come out in alphabetical order, and trackers is written even when it is 0.
  EXPECT_EQ(j, R"({"ads":2,"date":"2026-12-16","malicious":1,"trackers":0})");
}

TEST(Protection, WeekOfSevenDaysOldestFirst) {
  Calendar utc{"UTC"};
  Date now{1797422400};  // 2026-12-16 12:00 UTC
  auto empty = Protection::week({}, now, utc);
  ASSERT_EQ(empty.size(), 7u);
  EXPECT_EQ(empty.front().date, "2026-12-10");
  EXPECT_EQ(empty.back().date, "2026-12-16");
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(empty[i].isToday, i == 6);
  EXPECT_EQ(Protection::totals(empty), Protection::Totals{});

  // Fields run date, ads, trackers, malicious. The two entries for the 16th add up to 7, 1, 1, and
  // those of the 10th and 14th bring the week to 11, 2, 4. The entry of the 9th is a day too old,
  // and "2026-12-1" and month 13 name no day of the week, so none of them may count.
  std::vector<BlockedDay> entries = {
      {"2026-12-16", 5, 1, 0}, {"2026-12-16", 2, 0, 1}, {"2026-12-10", 1, 1, 1}, {"2026-12-09", 9, 9, 9},
      {"2026-12-15", -1, 0, 0}, {"2026-12-1", 4, 0, 0},  {"2026-13-01", 4, 0, 0}, {"2026-12-14", 3, 0, 2},
  };
  auto week = Protection::week(entries, now, utc);
  EXPECT_EQ(week.back(), (Protection::Day{"2026-12-16", Date{1797422400}, 7, 1, 1, true}));
  EXPECT_EQ(week.front().ads, 1);
  EXPECT_EQ(week[5].ads, 0);  // the negative entry is ignored entirely
  EXPECT_EQ(Protection::weekTotals(entries, now, utc), (Protection::Totals{11, 2, 4}));
}

// The days' noons checked against Python's zoneinfo across changes to and
// from daylight-saving time.
TEST(Protection, WeeksAcrossDaylightSavingChanges) {
  struct Case {
    std::string zone;
    double now;
  };
  const Case cases[] = {
      {"America/New_York", 1773064800},  // 2026-03-09 10:00 local, a day after the change
      {"Europe/Berlin", 1792999800},     // 2026-10-26 08:30 local, a day after the change
      {"Australia/Lord_Howe", 1775352600},  // half-hour change, 2026-04-05
      {"Asia/Jakarta", 1797422400},
  };
  for (const auto& c : cases) {
    auto week = Protection::week({}, Date{c.now}, Calendar{c.zone});
    ASSERT_EQ(week.size(), 7u) << c.zone;
    // The reference adds 43200 elapsed seconds to local midnight, so on a change day it isn't
    // 12:00 on the clock: for New York on 2026-03-08 it falls at 13:00. Code that asks the
    // calendar for 12:00 would differ by an hour there.
    auto out = testing::runPython(
        "import datetime, json, sys, zoneinfo\n"
        "zone, now = sys.stdin.read().split()\n"
        "tz = zoneinfo.ZoneInfo(zone)\n"
        "today = datetime.datetime.fromtimestamp(float(now), tz).date()\n"
        "days = []\n"
        "for k in range(-6, 1):\n"
        "    d = today + datetime.timedelta(days=k)\n"
        "    start = datetime.datetime(d.year, d.month, d.day, tzinfo=tz).timestamp()\n"
        "    days.append([d.isoformat(), start + 43200])\n"
        "print(json.dumps(days))\n",
        c.zone + " " + std::to_string(c.now));
    auto want = nlohmann::json::parse(out);
    for (size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(week[i].date, want[i][0].get<std::string>()) << c.zone << " " << i;
      EXPECT_DOUBLE_EQ(week[i].day.seconds, want[i][1].get<double>()) << c.zone << " " << i;
    }
  }
}

TEST(RecoveryMessages, TextsAndTheSwitchToAutoRule) {
  L10n::setChosenLanguage(std::string("en"));
  using R = RecoveryMessages;
  EXPECT_EQ(R::text(R::Fixed::reconnecting), "Connection lost. Reconnecting…");
  EXPECT_EQ(R::text(R::Fixed::accountUnreachable), "Can't reach the Tivane account service. Trying again…");
  EXPECT_EQ(R::text(R::Announcement{""}), "");
  EXPECT_EQ(R::text(R::Failure{"The VPN tunnel stopped."}), "The VPN tunnel stopped.");
  L10n::setChosenLanguage(std::string("id"));
  EXPECT_EQ(R::text(R::Fixed::reconnecting), "Koneksi terputus. Menyambungkan ulang…");
  L10n::setChosenLanguage(std::nullopt);

  Location sg, jp;
  sg.id = "sg";
  sg.available = true;
  jp.id = "jp";
  jp.available = true;
  using P = ConnectionPhase;
  // The offer shows for a chosen location while connecting, or once disconnected if the fourth
  // argument is true. Each false case below changes one input of a true one; the last two leave no
  // other available location to move to.
  EXPECT_TRUE(R::showsSwitchToAuto("sg", false, P::connecting, false, {sg, jp}));
  EXPECT_TRUE(R::showsSwitchToAuto("sg", false, P::disconnected, true, {sg, jp}));
  EXPECT_FALSE(R::showsSwitchToAuto("sg", false, P::connected, true, {sg, jp}));
  EXPECT_FALSE(R::showsSwitchToAuto("sg", false, P::disconnected, false, {sg, jp}));
  EXPECT_FALSE(R::showsSwitchToAuto("sg", true, P::connecting, false, {sg, jp}));
  EXPECT_FALSE(R::showsSwitchToAuto(std::nullopt, false, P::connecting, false, {sg, jp}));
  EXPECT_FALSE(R::showsSwitchToAuto("sg", false, P::connecting, false, {sg}));
  jp.available = false;
  EXPECT_FALSE(R::showsSwitchToAuto("sg", false, P::connecting, false, {sg, jp}));
  EXPECT_TRUE(R::noServerCodes().count("LOCATION_UNKNOWN"));

  UnreachableLocations u{"net1", {{"sg", Date{100}}}};
  // The stored time is an exclusive end: 99.9 still counts as unreachable, 100 no longer does. The
  // entry holds for its own network, so an unknown or different network doesn't match.
  EXPECT_TRUE(u.contains("sg", "net1", Date{99.9}));
  EXPECT_FALSE(u.contains("sg", "net1", Date{100}));
  EXPECT_FALSE(u.contains("sg", std::nullopt, Date{0}));
  EXPECT_FALSE(u.contains("sg", "net2", Date{0}));
  EXPECT_FALSE(u.contains("jp", "net1", Date{0}));
}

}  // namespace
}  // namespace tivane::kit
