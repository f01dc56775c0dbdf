#include "helper/system/engine_child.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/tun/device.h"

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
    for (const char* name : {"engine-ok", "engine-exits", "engine-silent"}) {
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
  EngineLaunch make(const std::string& path) {
    EngineLaunch l;
    l.path = path;
    l.paramsText = "ADDRESS=203.0.113.7\nPORT=443\n";
    l.tunFd = tun->fd();
    l.runAs = {270, 270};
    l.log = [this](std::string s) {
      std::lock_guard lock(mu);
      logs.push_back(std::move(s));
    };
    l.blocked = &blocked;
    l.nowMillis = [] { return std::int64_t{1'700'000'000'000}; };
    return l;
  }
};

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
  auto waitHealth = [&](const std::string& word) {
    for (int i = 0; i < 200 && child.health().first != word; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return child.health();
  };
  EXPECT_EQ(waitHealth("ok"), (std::pair<std::string, std::int64_t>{"ok", 1'700'000'000'000}));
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
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  child.stop();  // a second stop returns at once
  child.control("background");  // dropped after the end
  made->reset();
  std::lock_guard lock(l.mu);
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

}  // namespace
}  // namespace tivane::helper
