/*
 * Checks the per-day totals of blocked requests from the report line through to the JSON file. A
 * line is parsed into counts, add puts counts on the local day of the given time and writes the
 * file, and week returns the recent days. Times are passed in, so the tests choose the day
 * themselves. Loading the same path again shows what survives a restart.
 */
#include "helper/blocked/blocked.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tivane::helper {
namespace {

// Dates are local: the fixture pins the zone.
class BlockedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library may keep the zone it read earlier; tzset makes it take the new TZ before a
    // date is worked out.
    tzset();
    // The process id keeps test processes running side by side out of one another's files.
    dir_ = std::filesystem::temp_directory_path() / ("helper-blocked-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "blocked.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file() {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
  std::string path_;
};

constexpr std::time_t kMidnight = 1'765'929'600;  // 2025-12-17 00:00:00 UTC
constexpr std::time_t kDay = 86400;

TEST_F(BlockedTest, DaysMidnightAndTheWeek) {
  auto t = BlockedTotals::load(path_);
  // One second before midnight still belongs to 2025-12-16, so this add and the next make two
  // entries.
  t.add({1, 2, 3}, kMidnight - 1);
  t.add({1, 0, 0}, kMidnight);
  // Adding zeros leaves the day's counts as they are and makes no further entry.
  t.add({0, 0, 0}, kMidnight);
  EXPECT_EQ(file(),
            "[{\"date\":\"2025-12-16\",\"ads\":1,\"trackers\":2,\"malicious\":3},"
            "{\"date\":\"2025-12-17\",\"ads\":1,\"trackers\":0,\"malicious\":0}]");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Six days later the first day is the cut-off's eve: week drops it at once.
  auto week = t.week(kMidnight + 6 * kDay);
  ASSERT_EQ(week.size(), 1u);
  EXPECT_EQ(week[0].Date, "2025-12-17");
  // Seven days ending on 2025-12-22 begin with 2025-12-16, so both entries count. That they still
  // do after the later week above shows that week filters its answer and leaves the stored days
  // alone.
  EXPECT_EQ(t.week(kMidnight + 5 * kDay).size(), 2u);
  // A reload keeps what the file holds.
  EXPECT_EQ(BlockedTotals::load(path_).week(kMidnight).size(), 2u);
}

TEST_F(BlockedTest, ADayStopsAtTheLargestCount) {
  auto t = BlockedTotals::load(path_);
  // This is 2^62: the second add would reach 2^63, one more than INT64_MAX, so the sum has to stop
  // there instead of overflowing. The other counters go on normally.
  const std::int64_t big = INT64_MAX / 2 + 1;
  for (int i = 0; i < 3; ++i) t.add({big, 1, 0}, kMidnight);
  auto week = t.week(kMidnight);
  ASSERT_EQ(week.size(), 1u);
  EXPECT_EQ(week[0].Ads, INT64_MAX);
  EXPECT_EQ(week[0].Trackers, 3);
  EXPECT_EQ(BlockedTotals::load(path_).week(kMidnight)[0].Ads, INT64_MAX);
}

TEST_F(BlockedTest, LoadDropsBadEntries) {
  // The temporary stream closes at the end of the statement, so the text is on disk before load
  // reads it. The valid leap day in 2024 is missing from the result merely because it lies outside
  // the week.
  std::ofstream(path_) << R"([{"date":"2025-12-1","ads":1,"trackers":0,"malicious":0},)"
                       << R"({"date":"2025-02-29","ads":1,"trackers":0,"malicious":0},)"
                       << R"({"date":"2024-02-29","ads":1,"trackers":0,"malicious":0},)"
                       << R"({"date":"2025-12-16","ads":-1,"trackers":0,"malicious":0},)"
                       << R"({"date":"2025-12-16","ads":4,"trackers":5,"malicious":6}])";
  auto week = BlockedTotals::load(path_).week(kMidnight);
  ASSERT_EQ(week.size(), 1u);
  EXPECT_EQ(week[0], (BlockedDay{"2025-12-16", 4, 5, 6}));
  EXPECT_TRUE(validDate("2024-02-29"));
  std::ofstream(path_) << "{not json";
  EXPECT_TRUE(BlockedTotals::load(path_).week(kMidnight).empty());
}

TEST(BlockedLineTest, Reports) {
  // An empty optional means the line is no report, which differs from a report of zeros. Trackers
  // may be left out and then count as 0; numbers run to twelve digits, and order and single spaces
  // are strict.
  struct Case {
    const char* line;
    std::optional<BlockedCounts> counts;
  } cases[] = {
      {"blocked ads=1 trackers=2 malicious=3", BlockedCounts{1, 2, 3}},
      {"blocked ads=4 malicious=5", BlockedCounts{4, 0, 5}},
      {"blocked ads=0 trackers=0 malicious=999999999999", BlockedCounts{0, 0, 999999999999}},
      {"blocked ads=1  trackers=2 malicious=3", std::nullopt},
      {"blocked ads=01 trackers=2 malicious=3", std::nullopt},
      {"blocked ads=+1 trackers=2 malicious=3", std::nullopt},
      {"blocked ads=1000000000000 trackers=2 malicious=3", std::nullopt},
      {"blocked trackers=2 ads=1 malicious=3", std::nullopt},
      {"blocked ads=1", std::nullopt},
      {"blocked ads=1 trackers=2 malicious=3 ", std::nullopt},
      {"health ok", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBlockedLine(c.line), c.counts) << c.line;
}

}  // namespace
}  // namespace tivane::helper
