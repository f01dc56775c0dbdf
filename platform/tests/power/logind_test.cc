// The power watch against a private dbus-daemon and the logind stand-in in
// tools/ (GDBus on the other end), and the message reader on crafted bytes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/power/dbus_message.h"
#include "platform/power/logind.h"

namespace tivane::platform::power {
namespace {

namespace fs = std::filesystem;

// A child process with its stdin and stdout on pipes; killed by its pid.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  void say(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line within `seconds`, or none.
  std::optional<std::string> line(double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[512];
      ssize_t n = ::read(stdout_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
};

// Something that happened on the watch's thread.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool waitFor(const std::string& e, double seconds = 10) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logind-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "bus").string();
    bus_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                            "--print-address=1", "--address=" + address_});
    auto printed = bus_->line();
    ASSERT_TRUE(printed) << "dbus-daemon did not start";
    logind_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", TIVANE_LOGIND_STANDIN, "--address",
                                                               address_, "--delay", "5"});
    ASSERT_EQ(logind_->line(), "ready");
  }
  void TearDown() override {
    logind_.reset();
    bus_.reset();
    fs::remove_all(dir_);
  }
  LogindWatch::Events record() {
    return {[this] { seen_.add("sleep"); }, [this] { seen_.add("wake"); }, [this] { seen_.add("poweroff"); }};
  }

  static inline int counter_ = 0;
  fs::path dir_;
  std::string address_;
  std::unique_ptr<Child> bus_, logind_;
  Seen seen_;
};

TEST_F(LogindTest, SleepWaitsForTheReleaseAndWakeTakesANewInhibitor) {
  LogindWatch watch(address_, record());
  EXPECT_EQ(logind_->line(), "inhibit sleep:shutdown Tivane_VPN delay");
  for (int i = 0; i < 100 && !watch.holdsInhibitor(); ++i) ::usleep(20000);
  ASSERT_TRUE(watch.holdsInhibitor());

  logind_->say("sleep");
  ASSERT_TRUE(seen_.waitFor("sleep"));
  // Held until the owner says its hold is in force.
  EXPECT_TRUE(watch.holdsInhibitor());
  watch.release();
  auto released = logind_->line();
  ASSERT_TRUE(released && released->rfind("released ", 0) == 0) << released.value_or("nothing");
  EXPECT_LT(std::stod(released->substr(9)), 5.0);
  EXPECT_FALSE(watch.holdsInhibitor());

  logind_->say("wake");
  ASSERT_TRUE(seen_.waitFor("wake"));
  EXPECT_EQ(logind_->line(), "inhibit sleep:shutdown Tivane_VPN delay");

  logind_->say("shutdown");
  EXPECT_TRUE(seen_.waitFor("poweroff"));
}

TEST_F(LogindTest, AnInhibitorNeverReleasedRunsIntoLogindsDelay) {
  // The reason for release(): without it logind waits the whole delay.
  LogindWatch watch(address_, {});
  EXPECT_EQ(logind_->line(), "inhibit sleep:shutdown Tivane_VPN delay");
  logind_->say("sleep");
  EXPECT_EQ(logind_->line(8), "timeout");
}

TEST(LogindAddress, UnusableAddressesAreRefusedWithTheirReason) {
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"tcp:host=127.0.0.1,port=1", "bus address: no unix socket in \"tcp:host=127.0.0.1,port=1\""},
      {"unix:path=", "bus address: unusable socket name"},
      {"unix:path=/nonexistent/tivane-bus", "bus: cannot connect: No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      LogindWatch w(c.address, {});
      ADD_FAILURE() << c.address;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.address;
    }
  }
}

std::vector<uint8_t> sleepSignal(bool value) {
  return DBusMessage::signalWithBool(7, LogindWatch::kPath, LogindWatch::kManager, "PrepareForSleep", value);
}

TEST(DBusMessageTest, ASignalReadsBackWithItsFields) {
  auto bytes = sleepSignal(true);
  auto m = DBusMessage::parse(bytes.data(), bytes.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, DBusMessage::Type::signal);
  EXPECT_EQ(m->serial, 7u);
  EXPECT_EQ(m->path, LogindWatch::kPath);
  EXPECT_EQ(m->interface, LogindWatch::kManager);
  EXPECT_EQ(m->member, "PrepareForSleep");
  ASSERT_EQ(m->arguments.size(), 1u);
  EXPECT_EQ(std::get<bool>(m->arguments[0]), true);
  EXPECT_EQ(DBusMessage::frameLength(bytes.data(), 15), size_t{0});
  EXPECT_EQ(DBusMessage::frameLength(bytes.data(), bytes.size()), bytes.size());
}

TEST(DBusMessageTest, MalformedMessagesAreRefused) {
  const auto good = sleepSignal(false);
  // Offsets into `good`: fixed header 0-15, fields from 16, body last 4.
  const size_t body = good.size() - 4;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"big-endian", [](auto& b) { b[0] = 'B'; }},
      {"protocol version 2", [](auto& b) { b[3] = 2; }},
      {"unknown type", [](auto& b) { b[1] = 9; }},
      {"serial zero", [](auto& b) { b[8] = b[9] = b[10] = b[11] = 0; }},
      {"boolean 2", [body](auto& b) { b[body] = 2; }},
      {"body shorter than told", [](auto& b) { b.pop_back(); }},
      {"body longer than told", [](auto& b) { b.push_back(0); }},
      {"field array past the header", [](auto& b) { b[12] = 0xf0; }},
      {"path field with a text type", [](auto& b) { b[18] = 's'; }},
      {"nonzero padding", [body](auto& b) { b[body - 1] = 1; }},
      {"huge body length", [](auto& b) { b[6] = 0x10; }},
      {"signature with a container", [body](auto& b) { b[body - 6] = '('; }},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.spoil(b);
    auto frame = DBusMessage::frameLength(b.data(), b.size());
    EXPECT_FALSE(frame && *frame == b.size() && DBusMessage::parse(b.data(), b.size())) << c.name;
  }
  EXPECT_TRUE(DBusMessage::parse(good.data(), good.size()));
}

TEST(DBusMessageTest, ADescriptorIndexBeyondTheMessagesCountIsRefused) {
  // An Inhibit-style reply: "h" index 1 with only one descriptor sent.
  std::vector<uint8_t> b = {'l', 2, 1, 1, 4, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  auto field = [&](uint8_t code, char type, uint32_t v) {
    while (b.size() % 8) b.push_back(0);
    b.insert(b.end(), {code, 1, static_cast<uint8_t>(type), 0});
    if (type == 'g') {
      b.insert(b.end(), {1, 'h', 0});
    } else {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  };
  field(5, 'u', 3);  // reply serial
  field(8, 'g', 0);  // signature "h"
  field(9, 'u', 1);  // one descriptor
  const uint32_t fields = static_cast<uint32_t>(b.size() - 16);
  b[12] = static_cast<uint8_t>(fields);
  while (b.size() % 8) b.push_back(0);
  auto withIndex = [&](uint8_t i) {
    auto m = b;
    m.insert(m.end(), {i, 0, 0, 0});
    return m;
  };
  auto ok = withIndex(0);
  auto m = DBusMessage::parse(ok.data(), ok.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->replySerial, 3u);
  EXPECT_EQ(std::get<DBusMessage::UnixFd>(m->arguments[0]).index, 0u);
  auto bad = withIndex(1);
  EXPECT_FALSE(DBusMessage::parse(bad.data(), bad.size()));
}

}  // namespace
}  // namespace tivane::platform::power
