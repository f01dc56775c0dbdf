/*
 * Checks what a settings store leaves on disk by closing or flushing one store and opening another
 * on the same path. Damaged files, refused values and a process killed while writing are all
 * judged by what the next store reads back. Each store test works in a directory of its own, made
 * before it and removed after it. The remaining tests need no files: they compare connection
 * states and sign-in methods, and check the limits at which usage levels, percentages and days
 * change.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TivaneKit/model/connection_status.h"
#include "TivaneKit/model/settings_store.h"

namespace tivane::kit {
namespace {

namespace fs = std::filesystem;

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs at the same time apart; anything left by an
    // earlier process with the same id is removed first.
    dir_ = fs::temp_directory_path() /
           ("settings-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "settings.json"; }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // store opens it. Binary mode keeps them unchanged.
  void write(const std::string& bytes) {
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  fs::path dir_;
};

// The first store goes out of scope before the second opens, so the values below come from disk
// and not from memory.
TEST_F(SettingsStoreTest, KindsSurviveAReload) {
  {
    SettingsStore s(file());
    EXPECT_TRUE(s.set("t", std::string("hello")));
    EXPECT_TRUE(s.set("b", false));
    EXPECT_TRUE(s.set("i", int64_t{-7}));
    EXPECT_TRUE(s.set("d", Date{1.7e9 + 0.25}));
    // The explicit length keeps the leading zero byte, which would otherwise end the string. The
    // byte 0xff cannot occur in UTF-8, so this value would not survive as text.
    EXPECT_TRUE(s.set("x", SettingsData{std::string("\0\xff{", 3)}));
    EXPECT_TRUE(s.set("gone", true));
    s.remove("gone");
  }
  SettingsStore s(file());
  EXPECT_EQ(s.text("t"), "hello");
  EXPECT_EQ(s.boolean("b"), false);
  // Compared as a whole value, so the kind counts as well: -7 must come back as an integer, not as
  // a real.
  EXPECT_EQ(s.value("i"), SettingsValue(int64_t{-7}));
  EXPECT_EQ(s.date("d"), Date{1.7e9 + 0.25});
  EXPECT_EQ(s.data("x"), std::string("\0\xff{", 3));
  EXPECT_FALSE(s.contains("gone"));
  // A kind never reads as another.
  EXPECT_EQ(s.text("b"), std::nullopt);
  EXPECT_EQ(s.boolean("t"), std::nullopt);
  EXPECT_EQ(s.data("t"), std::nullopt);
  EXPECT_FALSE(s.movedAside());
}

// A sound file of another version is treated like a damaged one, and so is an empty file. In the
// UTF-8 case, 0xc3 announces a second byte that 0x28 cannot be.
TEST_F(SettingsStoreTest, UnreadableFilesAreMovedAsideNotOverwritten) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated", R"({"version":1,"values":{"t":{"text":"a)"},
      {"bad utf-8", std::string("{\"version\":1,\"values\":{\"t\":{\"text\":\"\xc3\x28\"}}}")},
      {"not an object", "[1,2,3]"},
      {"other version", R"({"version":2,"values":{}})"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files that earlier cases set aside, so each case starts from an empty directory.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    write(c.bytes);
    SettingsStore s(file());
    ASSERT_TRUE(s.movedAside());
    EXPECT_FALSE(s.contains("t"));
    std::ifstream in(*s.movedAside(), std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file set aside must hold the original bytes, so nothing is lost by starting afresh.
    EXPECT_EQ(kept, c.bytes);
    EXPECT_TRUE(s.set("t", std::string("new")));
    // The first store is still open here, so flush() is what makes the change readable for the
    // second.
    ASSERT_TRUE(s.flush());
    EXPECT_EQ(SettingsStore(file()).text("t"), "new");
  }
}

TEST_F(SettingsStoreTest, UnsoundEntriesAreDroppedAndTheRestKept) {
  std::string big(SettingsStore::kMaxValueBytes + 1, 'a');
  // The document as a whole parses, so each entry is judged alone. "nan" holds a string where a
  // number belongs, while 1e308 is large but finite and stays.
  write(R"({"version":1,"values":{)"
        R"("ok":{"text":"kept"},"flag":{"bool":true},)"
        R"("wrongtype":{"bool":"yes"},"twokinds":{"text":"a","bool":true},)"
        R"("unknown":{"colour":"red"},"nan":{"real":"NaN"},"huge":{"real":1e308},)"
        R"("baddata":{"data":"@@@"},"big":{"text":")" +
        big + R"("}}})");
  SettingsStore s(file());
  EXPECT_EQ(s.text("ok"), "kept");
  EXPECT_EQ(s.boolean("flag"), true);
  EXPECT_EQ(s.value("huge"), SettingsValue(1e308));
  for (const char* k : {"wrongtype", "twokinds", "unknown", "nan", "baddata", "big"}) EXPECT_FALSE(s.contains(k)) << k;
  // The good entries are in use, yet the file is still set aside, because it holds the only copy
  // of the dropped ones.
  ASSERT_TRUE(s.movedAside());
  EXPECT_TRUE(fs::exists(*s.movedAside()));
}

TEST_F(SettingsStoreTest, OutOfBoundsWritesChangeNothing) {
  SettingsStore s(file());
  EXPECT_FALSE(s.set("", std::string("x")));
  EXPECT_FALSE(s.set("k", std::string(SettingsStore::kMaxValueBytes + 1, 'x')));
  EXPECT_FALSE(s.set("k", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(s.contains("k"));
  // Refused changes are not counted as writes.
  EXPECT_EQ(s.writes(), 0u);
  // The refused "k" took no place, so exactly kMaxKeys new keys fit.
  for (size_t i = 0; i < SettingsStore::kMaxKeys; ++i) ASSERT_TRUE(s.set("k" + std::to_string(i), true));
  EXPECT_FALSE(s.set("one-more", true));
  EXPECT_TRUE(s.set("k0", false));  // replacing stays allowed at the bound
}

// Writes leave the caller's thread and coalesce: the file only ever moves
// forward, holds the newest state once the store is gone, and a process
// killed mid-write leaves a whole file and loses no answered change.
TEST_F(SettingsStoreTest, WritesCoalesceInOrderAndTheLastOneIsKept) {
  constexpr int kChanges = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0}, unreadable{0};
  // Reads the file over and over while the store writes it. A file that does not exist yet is
  // passed over; one that exists must parse each time, and its number must not go down.
  std::thread watcher([&] {
    int64_t seen = -1;
    while (!done.load()) {
      std::ifstream in(file(), std::ios::binary);
      if (!in) continue;
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The last argument turns exceptions off, so a broken document comes back as discarded and
      // is counted.
      auto doc = nlohmann::json::parse(text, nullptr, false);
      if (doc.is_discarded()) {
        ++unreadable;
        continue;
      }
      const int64_t n = doc["values"]["n"]["int"].get<int64_t>();
      if (n < seen) ++backwards;
      seen = n;
    }
  });
  size_t fileWrites = 0;
  {
    SettingsStore s(file());
    for (int i = 0; i < kChanges; ++i) {
      ASSERT_TRUE(s.set("n", int64_t{i}));
      // Each round makes two changes, a set of "n" and either a set or a removal of "odd", which
      // gives the 4000 writes expected below. The last round is 1999, an odd number, so the key
      // ends up removed.
      if (i % 2)
        s.remove("odd");
      else
        ASSERT_TRUE(s.set("odd", false));
      EXPECT_EQ(s.value("n"), SettingsValue(int64_t{i})) << "a read sees the change at once";
    }
    EXPECT_EQ(s.writes(), size_t{2 * kChanges});
    fileWrites = s.fileWrites();
  }
  // Set only after the store is gone, so the watcher is still reading during the store's last
  // write.
  done = true;
  watcher.join();
  EXPECT_EQ(backwards.load(), 0) << "the file went back to an older state";
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_LT(fileWrites, size_t{2 * kChanges}) << "changes faster than the disk coalesce";
  uintmax_t beside = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path() != file()) beside += e.file_size();
  EXPECT_LT(beside, uintmax_t{1024}) << "the journal of changes the file holds is emptied";
  SettingsStore back(file());
  EXPECT_EQ(back.value("n"), SettingsValue(int64_t{kChanges - 1})) << "the last change is kept";
  EXPECT_FALSE(back.contains("odd"));

  // Killed in the middle of its writes: the file is whole, and no change
  // that set() had answered is lost.
  for (int round = 0; round < 5; ++round) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      SettingsStore s(file());
      // A number goes into the pipe only after set() has returned, so each number the parent reads
      // stands for an answered change. A full pipe merely makes the child wait until it is killed.
      for (int64_t i = 0;; ++i) {
        s.set("n", i);
        // Leaves through _exit because a normal return would run the fixture's teardown in the
        // child and delete the directory the parent still needs.
        if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(1);
      }
    }
    ::close(acks[1]);
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The parent closed its own writing end, so reading stops once the dead child's numbers are
    // used up. The last one is the newest answered change, or -1 if there was none.
    int64_t acked = -1, i = 0;
    while (::read(acks[0], &i, sizeof i) == sizeof i) acked = i;
    ::close(acks[0]);
    SettingsStore after(file());
    EXPECT_FALSE(after.movedAside()) << "round " << round;
    const auto n = after.value("n");
    ASSERT_TRUE(n && std::holds_alternative<int64_t>(*n)) << "round " << round;
    // May be greater than the last number read: the child can die after set() has stored a change
    // but before it reports it.
    EXPECT_GE(std::get<int64_t>(*n), acked) << "round " << round << ": an answered change was lost";
  }
}

// The offer to switch belongs to the message it was made with. Setting the same message again
// keeps it, and no message followed by no message also counts as unchanged.
TEST(ConnectionStatusTest, ChangedMessageWithdrawsTheOffer) {
  struct Case {
    std::optional<std::string> from, to;
    bool keeps;
  } cases[] = {
      {"down", "down", true},
      {"down", "other", false},
      {"down", std::nullopt, false},
      {std::nullopt, "down", false},
      {std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    ConnectionStatus s;
    s.setMessage(c.from);
    s.setSwitchToAutoFrom("de");
    s.setMessage(c.to);
    EXPECT_EQ(s.switchToAutoFrom().has_value(), c.keeps);
  }
  ConnectionStatus a, b;
  b.setSwitchToAutoFrom("de");
  EXPECT_NE(a, b);
  // The assignment makes both equal again, so the next difference comes from expiresAt alone.
  b = a;
  b.expiresAt = Date{1};
  EXPECT_NE(a, b);
  ConnectionStatus c;
  c.phase = ConnectionStatus::Phase::disconnected;
  // Holds only if a new status starts out disconnected.
  EXPECT_EQ(a, c);
}

TEST(ConnectionStatusTest, SignInMethodEquality) {
  EXPECT_EQ(SignInMethod::password(), SignInMethod::password());
  EXPECT_EQ(SignInMethod::code(true, 600), SignInMethod::code(true, 600));
  EXPECT_NE(SignInMethod::code(true, 600), SignInMethod::code(false, 600));
  EXPECT_NE(SignInMethod::code(true, 600), SignInMethod::code(true, 300));
  // The kind decides even when the code's values are false and zero.
  EXPECT_NE(SignInMethod::code(false, 0), SignInMethod::password());
}

TEST(UsageLevelTest, LevelsAndPercentages) {
  // The limits belong to the higher level: 0.75 is already high and 0.9 already critical. Negative
  // numbers and NaN fall back to normal.
  struct Level {
    double f;
    AllowanceLevel level;
  } levels[] = {{0.7499, AllowanceLevel::normal}, {0.75, AllowanceLevel::high},     {0.8999, AllowanceLevel::high},
                {0.9, AllowanceLevel::critical},  {1.5, AllowanceLevel::critical}, {-1, AllowanceLevel::normal},
                {std::nan(""), AllowanceLevel::normal}};
  for (const auto& c : levels) EXPECT_EQ(allowanceLevel(c.f), c.level) << c.f;
  // Percentages are cut, not rounded, so 0.999 shows 99% and 100% means the allowance is used up.
  // Use above zero shows at least 1%: 0.0001 is 0.01% but reads "1%". Values outside 0 to 1 stop
  // at the ends.
  struct Percent {
    double f;
    const char* text;
  } percents[] = {{0, "0%"},    {0.0001, "1%"}, {0.01, "1%"},   {0.019, "1%"},       {0.5, "50%"},
                  {0.999, "99%"}, {1, "100%"},  {2, "100%"},   {-0.2, "0%"}, {std::nan(""), "0%"}};
  for (const auto& c : percents) {
    EXPECT_EQ(percentUsed(c.f, "en_US"), c.text) << c.f;
    EXPECT_EQ(percentUsed(c.f, "id_ID"), c.text) << c.f;
  }
}

TEST(UsageLevelTest, TodayIsTheUtcDay) {
  // Half an hour before midnight UTC it is already 2 March in zones further east, so using local
  // time could pick the wrong day. A date without its leading zeros does not match.
  Date lateEvening = *parseISO8601("2026-03-01T23:30:00Z");
  EXPECT_TRUE(isToday(DailyUsage{"2026-03-01", 0, 0}, lateEvening));
  EXPECT_FALSE(isToday(DailyUsage{"2026-03-02", 0, 0}, lateEvening));
  EXPECT_FALSE(isToday(DailyUsage{"2026-3-1", 0, 0}, lateEvening));
}

}  // namespace
}  // namespace tivane::kit
