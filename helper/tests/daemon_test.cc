/*
 * Covers the parts of the daemon that need neither root nor a running helper: flag parsing, the
 * usage text, the log time stamp and the update marker. The time is an argument to the stamp and
 * to the marker check, so ages and fractions are exact. The marker test works on real files, since
 * type, age and removal are what count there.
 */
#include "helper/daemon/daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace tivane::helper {
namespace {

TEST(DaemonTest, Flags) {
  // A row names just what differs from a plain start; the defaults fill in the rest. The row with
  // -h and -bogus shows that help ends the parsing before the unknown flag is reported.
  struct Row {
    std::vector<std::string> args;
    std::string error;
    std::string socket = kDefaultSocket;
    bool undo = false;
    bool help = false;
  };
  Row rows[] = {
      {{}, ""},
      {{"-socket", "/tmp/s"}, "", "/tmp/s"},
      {{"-socket=/tmp/s", "-undo"}, "", "/tmp/s", true},
      {{"-undo=false"}, ""},
      {{"-undo=yes"}, "invalid boolean value \"yes\" for -undo"},
      {{"-socket"}, "flag needs an argument: -socket"},
      {{"-sock", "/x"}, "flag provided but not defined: -sock"},
      {{"stray"}, "unexpected argument stray"},
      {{"--socket", "/x"}, "unexpected argument --socket"},
      {{"-help"}, "", kDefaultSocket, false, true},
      {{"-h", "-bogus"}, "", kDefaultSocket, false, true},
  };
  for (const auto& r : rows) {
    auto got = parseFlags(r.args);
    SCOPED_TRACE(r.args.empty() ? "none" : r.args[0]);
    EXPECT_EQ(got.error, r.error);
    EXPECT_EQ(got.help, r.help);
    // The flags are compared after a complete parse; with an error or a help request their values
    // are not part of what is tested.
    if (r.error.empty() && !r.help) {
      EXPECT_EQ(got.flags.socket, r.socket);
      EXPECT_EQ(got.flags.undo, r.undo);
    }
  }
  std::string u = usage();
  for (const char* text : {"the socket the app connects to", "root-only folder for the session record",
                           "the engine binary", "the only app allowed to connect", "then exit"})
    EXPECT_NE(u.find(text), std::string::npos) << text;
}

TEST(DaemonTest, LogStamp) {
  // The time is in microseconds, so the last six digits become the fraction. Date and hour are
  // matched by shape, which makes the result independent of the zone.
  EXPECT_TRUE(std::regex_match(logStamp(1'700'000'000'123'456),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.123456 )")));
}

TEST(DaemonTest, UpdateHoldMarker) {
  auto dir = std::filesystem::temp_directory_path() / ("helper-hold-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string marker = (dir / "update-hold").string();
  const std::int64_t now = 1'700'000'000'000'000;
  auto fileAged = [&](std::int64_t ageSeconds) {
    std::ofstream(marker) << "x";
    timeval tv[2];
    // An age of 10 gives a time 10 s before now; a negative one lies in the future, as after a
    // clock change. Up to 119 s old or 30 s ahead is accepted, 120 s old or 60 s ahead is not.
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(now / 1'000'000 - ageSeconds);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    utimes(marker.c_str(), tv);
  };
  struct Row {
    const char* name;
    std::function<void()> make;
    bool held;
  };
  Row rows[] = {
      {"nothing there", [] {}, false},
      {"written 10 s ago", [&] { fileAged(10); }, true},
      {"written 5 minutes ago", [&] { fileAged(300); }, false},
      {"written 119 s ago", [&] { fileAged(119); }, true},
      {"written 120 s ago", [&] { fileAged(120); }, false},
      {"30 s ahead by the clock", [&] { fileAged(-30); }, true},
      {"60 s ahead by the clock", [&] { fileAged(-60); }, false},
      {"a folder", [&] { std::filesystem::create_directory(marker); }, false},
      {"a link to a fresh file",
       [&] {
         std::ofstream((dir / "target").string()) << "x";
         std::filesystem::create_symlink(dir / "target", marker);
       },
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs the path free, so it relies on the check before it having removed its marker,
    // whatever kind it was.
    r.make();
    EXPECT_EQ(updateHoldRequested(marker, now), r.held);
    struct stat st {};
    // lstat looks at the link itself, so a link left behind would be noticed even if its target
    // were gone.
    EXPECT_NE(lstat(marker.c_str(), &st), 0) << "the marker outlived the check";
  }
  // Removing the marker must take away the link and leave the file it points to.
  EXPECT_TRUE(std::filesystem::exists(dir / "target"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tivane::helper
