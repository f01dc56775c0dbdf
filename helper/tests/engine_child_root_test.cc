/*
 * Starts real child processes through EngineChild and checks what comes back: health, blocked
 * totals, log lines, prompt stops and refusals. A test opens with NEED_TUN, which declares the
 * Launch and its TUN device, then builds Engines, a folder of copies of one stub binary.
 * Launch::make turns one of those paths into an EngineLaunch, whose callbacks and pointers lead
 * back into the Launch. So the Launch must be declared before the child, to be destroyed after it.
 */
#include "helper/system/engine_child.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/tun/device.h"
#include "testutil/procs.h"

namespace tivane::helper {
namespace {
namespace fs = std::filesystem;

// Root-owned copies of the stand-in under the names that choose its
// behaviour, in a folder the engine's user may enter.
class Engines {
 public:
  Engines() {
    dir_ = fs::temp_directory_path() / ("helper-engines-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0755));
    for (const char* name : {"engine-ok", "engine-exits", "engine-silent", "engine-lingers",
                             "engine-escapes", "engine-floods-errors"}) {
      fs::copy_file(HELPER_ENGINE_STUB, dir_ / name);
      fs::permissions(dir_ / name, fs::perms(0755));
    }
  }
  ~Engines() { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_;
};

struct Launch {
  std::vector<std::string> logs;
  std::mutex mu;
  BlockedTotals blocked = BlockedTotals::load("");
  std::unique_ptr<platform::tun::Device> tun;
  void record(std::string s) {
    std::lock_guard lock(mu);
    logs.push_back(std::move(s));
  }
  // Call it after NEED_TUN has opened tun. The result is a plain value, so a test can still change
  // runAs, readyWait or errorLog before the start.
  EngineLaunch make(const std::string& path) {
    EngineLaunch l;
    l.path = path;
    // The stub compares the first eight bytes with ADDRESS= and exits with 5 on anything else, so
    // that key stays first.
    l.paramsText = "ADDRESS=203.0.113.7\nPORT=443\n";
    l.tunFd = tun->fd();
    // Neither may be 0: the stub exits with 3 for a root user or group, and also when a
    // supplementary group is left.
    l.runAs = {270, 270};
    l.log = [this](std::string s) { record(std::move(s)); };
    l.blocked = &blocked;
    // A fixed clock makes times exact: health carries 1'700'000'000'000 ms, and the totals are
    // looked up at the same instant in seconds, 1'700'000'000.
    l.nowMillis = [] { return std::int64_t{1'700'000'000'000}; };
    return l;
  }
};

// Not wrapped in a block, since the Launch must stay in the test's scope; the caller's semicolon
// ends the skip. Without root, the || stops before a device is opened.
#define NEED_TUN(launch)                                                                        \
  Launch launch;                                                                                \
  if (geteuid() != 0 || platform::tun::Device::Open("tvengine%d", &launch.tun) != 0)            \
  GTEST_SKIP() << "needs root and /dev/net/tun"

TEST(EngineChildRootTest, RunsUnprivilegedReadsReportsTakesControlLines) {
  NEED_TUN(l);
  Engines e;
  auto made = EngineChild::start(l.make(e.path("engine-ok")));
  ASSERT_TRUE(made.ok()) << made.err();
  auto& child = **made;
  EXPECT_GT(child.pid(), 0);
  {
    SCOPED_TRACE(
        "its standard error: a pipe the helper reads, logged line by line as the engine's");
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(child.pid()) + "/fd/2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  // Health reaches the helper after start has returned, so this polls for up to 200 x 10 ms = 2 s.
  // On a timeout it returns the last value, and the caller's comparison shows it.
  auto waitHealth = [&](const std::string& word) {
    for (int i = 0; i < 200 && child.health().first != word; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return child.health();
  };
  EXPECT_EQ(waitHealth("ok"), (std::pair<std::string, std::int64_t>{"ok", 1'700'000'000'000}));
  // The stub prints its blocked line after its health lines, so a health of ok does not prove that
  // the totals have arrived.
  for (int i = 0; i < 200 && l.blocked.week(1'700'000'000).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto week = l.blocked.week(1'700'000'000);
  ASSERT_EQ(week.size(), 1u);
  EXPECT_EQ(week[0].Ads, 3);
  EXPECT_EQ(week[0].Trackers, 1);
  // "network" drops the stored word at once; the engine's answer comes later.
  child.control("network");
  EXPECT_EQ(child.health().first.empty() || child.health().first == "degraded", true);
  EXPECT_EQ(waitHealth("degraded").first, "degraded");
  auto t0 = std::chrono::steady_clock::now();
  child.stop();
  EXPECT_TRUE(child.exited());
  // The stub ends by itself when its input closes; less than 2 s also shows that the kill after 3
  // s was not needed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  child.stop();  // a second stop returns at once
  child.control("background");  // dropped after the end
  // Destroyed before mu is taken: a task still waiting in record for mu could otherwise keep the
  // child from ending.
  made->reset();
  std::lock_guard lock(l.mu);
  // The stub's carriage return comes out as ?, the prefix marks the forged line as the engine's,
  // and the last line is logged though no newline ended it. Its standard output, such as "some log
  // line of the core", is absent.
  EXPECT_EQ(l.logs, (std::vector<std::string>{"engine: a warning of the core",
                                              "engine: ?holding traffic (pf): forged",
                                              "engine: unfinished"}));
}

TEST(EngineChildRootTest, Failures) {
  NEED_TUN(l);
  Engines e;
  {
    SCOPED_TRACE("an engine that exits at once fails without the 15 s wait");
    auto t0 = std::chrono::steady_clock::now();
    auto made = EngineChild::start(l.make(e.path("engine-exits")));
    EXPECT_EQ(made.err().code, "ENGINE_FAILED");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  {
    SCOPED_TRACE("no running in time: stopped, killed 3 s after its input closed");
    auto launch = l.make(e.path("engine-silent"));
    // The stub never prints running and ignores its closed input, so the total is about 0.3 s of
    // waiting and 3 s of grace.
    launch.readyWait = std::chrono::milliseconds(300);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(EngineChild::start(launch).err().code, "ENGINE_FAILED");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
  {
    SCOPED_TRACE("never as root");
    auto launch = l.make(e.path("engine-ok"));
    launch.runAs = {0, 0};
    EXPECT_EQ(EngineChild::start(launch).err().code, "ENGINE_FAILED");
    EXPECT_EQ(l.logs.back(), "engine: refusing to run the engine as root");
  }
  struct Missing {
    const char* name;
    std::function<std::string()> make;
    std::string why;
  };
  Missing missing[] = {
      {"no file", [&] { return e.path("nonesuch"); }, "lstat " + e.path("nonesuch") + ": No such file or directory"},
      {"a link to a root-owned engine",
       [&] {
         // The target starts well in the first test, so the refusal must come from the link
         // itself.
         fs::create_symlink(e.path("engine-ok"), e.dir() / "link");
         return e.path("link");
       },
       "not a root-owned file"},
      {"writable by others",
       [&] {
         fs::copy_file(e.path("engine-ok"), e.dir() / "loose");
         fs::permissions(e.dir() / "loose", fs::perms(0757));
         return e.path("loose");
       },
       "not a root-owned file"},
      {"owned by another user",
       [&] {
         fs::copy_file(e.path("engine-ok"), e.dir() / "theirs");
         EXPECT_EQ(chown((e.dir() / "theirs").c_str(), 270, 270), 0);
         return e.path("theirs");
       },
       "not a root-owned file"},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.name);
    std::string path = m.make();
    EXPECT_EQ(EngineChild::start(l.make(path)).err().code, "ENGINE_MISSING");
    EXPECT_EQ(l.logs.back(), "engine " + path + ": " + m.why);
  }
}

// A process the engine started keeps its standard output and error open.
// The stop neither waits for that process nor lets it outlive the engine
// when it is in the engine's group; one that left the group is not read
// beyond the drain.
TEST(EngineChildRootTest, WhatItLeavesBehindDoesNotHoldTheStop) {
  NEED_TUN(l);
  Engines e;
  struct Case {
    const char* engine;
    bool killedWithIt;
  } cases[] = {
      {"engine-lingers", true},   // and takes 1.2 s to end after its input closed
      {"engine-escapes", false},  // in a session of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    auto made = EngineChild::start(l.make(e.path(c.engine)));
    ASSERT_TRUE(made.ok()) << made.err();
    auto& child = **made;
    // Taken before the stop: once the engine is gone its child gets a new parent and could not be
    // found this way.
    const auto left = testing::childrenOf(child.pid());
    ASSERT_EQ(left.size(), 1u) << "the positive control: it left one process running";
    ASSERT_FALSE(testing::ended(left[0]));
    auto t0 = std::chrono::steady_clock::now();
    child.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(child.exited());
    // The engine's group is killed with it; the process in its own session is out of reach of
    // that, so the test ends it.
    if (c.killedWithIt) {
      EXPECT_TRUE(testing::endsWithin(left[0], std::chrono::seconds(1)));
    } else {
      ::kill(left[0], SIGKILL);
    }
    auto t1 = std::chrono::steady_clock::now();
    made->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1))
        << "its tasks ended with it";
  }
}

// A thousand lines on its standard error: ten reach the log, then the count
// of the rest when it ends; the next engine of the same system gets no fresh
// burst within the window.
TEST(EngineChildRootTest, ItsStandardErrorIsLoggedAtABoundedRate) {
  NEED_TUN(l);
  Engines e;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // One limiter for the three runs, reading now by reference: a limiter made inside run would
  // start with a fresh burst, and moving now replaces sleeping.
  auto limit = engineErrorLog([&](std::string s) { l.record(std::move(s)); }, [&] { return now; });
  auto run = [&] {
    auto launch = l.make(e.path("engine-floods-errors"));
    launch.errorLog = limit;
    auto made = EngineChild::start(launch);
    ASSERT_TRUE(made.ok()) << made.err();
    (*made)->stop();
  };
  run();
  std::vector<std::string> expected;
  // With a burst of 10 this gives warnings 0 to 9 and then a count of 993.
  for (int i = 0; i < kLogBurst; ++i)
    expected.push_back("engine: warning " + std::to_string(i) + " of a flood");
  // 1000 lines of the flood and 3 of its own.
  expected.push_back("engine: " + std::to_string(1003 - kLogBurst) +
                     " more lines of its standard error not logged");
  {
    // Released at the end of the block, before the next run, whose logging takes mu.
    std::lock_guard lock(l.mu);
    EXPECT_EQ(l.logs, expected);
    std::size_t bytes = 0;
    for (const auto& s : l.logs) bytes += s.size();
    EXPECT_LT(bytes, 1024u);
    l.logs.clear();
  }
  run();
  {
    std::lock_guard lock(l.mu);
    EXPECT_EQ(l.logs,
              std::vector<std::string>{"engine: 1003 more lines of its standard error not logged"});
    l.logs.clear();
  }
  // Exactly one window later counts as a new one: a full burst again, plus one line with the
  // count.
  now += kLogWindow;
  run();
  std::lock_guard lock(l.mu);
  ASSERT_EQ(l.logs.size(), static_cast<std::size_t>(kLogBurst) + 1);
  EXPECT_EQ(l.logs[0], "engine: warning 0 of a flood");
}

}  // namespace
}  // namespace tivane::helper
