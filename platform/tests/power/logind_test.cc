// The power watch against a private dbus-daemon and the logind stand-in in
// tools/ (GDBus on the other end), and the message reader on crafted bytes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/power/dbus_message.h"
#include "platform/power/logind.h"
#include "tools/logind-standin/private_bus.h"

namespace tivane::platform::power {
namespace {

using tivane::testing::Child;
using tivane::testing::PrivateBus;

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
  // Searches the whole history, so an event that came before the call counts. Events are not
  // removed, so a second wait for the same name returns at once. The result is false when the time
  // runs out.
  bool waitFor(const std::string& e, double seconds = 10) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus_->started()) << "dbus-daemon or the logind stand-in did not start";
    address_ = bus_->address();
    // Points into the object bus_ owns and is valid only until TearDown resets it.
    logind_ = &bus_->logind();
  }
  void TearDown() override { bus_.reset(); }
  // The callbacks capture the fixture and run on the watch's thread, so they touch only seen_,
  // which has its own lock. The watches are locals of the test bodies and are gone before the
  // fixture is.
  LogindWatch::Events record() {
    return {[this] { seen_.add("sleep"); }, [this] { seen_.add("wake"); },
            [this] { seen_.add("poweroff"); }};
  }

  std::string address_;
  std::unique_ptr<PrivateBus> bus_;
  Child* logind_ = nullptr;
  Seen seen_;
};

TEST_F(LogindTest, SleepWaitsForTheReleaseAndWakeTakesANewInhibitor) {
  LogindWatch watch(address_, record());
  EXPECT_EQ(logind_->line(), "inhibit sleep:shutdown Tivane_VPN delay");
  for (int i = 0; i < 100 && !watch.holdsInhibitor(); ++i) ::usleep(20000);
  ASSERT_TRUE(watch.holdsInhibitor());

  ASSERT_TRUE(logind_->say("sleep"));
  ASSERT_TRUE(seen_.waitFor("sleep"));
  // Held until the owner says its hold is in force.
  EXPECT_TRUE(watch.holdsInhibitor());
  // Giving up the inhibitor is the owner's step, taken after it has prepared for sleep. The sleep
  // callback alone does not do it, as the check above shows.
  watch.release();
  auto released = logind_->line();
  ASSERT_TRUE(released && released->rfind("released ", 0) == 0) << released.value_or("nothing");
  // Skips the 9 characters of "released " and reads the number behind them.
  EXPECT_LT(std::stod(released->substr(9)), 5.0);
  EXPECT_FALSE(watch.holdsInhibitor());

  ASSERT_TRUE(logind_->say("wake"));
  ASSERT_TRUE(seen_.waitFor("wake"));
  // The first inhibitor was given up for the sleep just past, so the next sleep can be delayed
  // only if a new one is taken on waking.
  EXPECT_EQ(logind_->line(), "inhibit sleep:shutdown Tivane_VPN delay");

  ASSERT_TRUE(logind_->say("shutdown"));
  // A shutdown arrives as an event of its own, so the owner can tell it from a sleep.
  EXPECT_TRUE(seen_.waitFor("poweroff"));
}

TEST_F(LogindTest, AnInhibitorNeverReleasedRunsIntoLogindsDelay) {
  // The reason for release(): without it logind waits the whole delay.
  LogindWatch watch(address_, {});
  EXPECT_EQ(logind_->line(), "inhibit sleep:shutdown Tivane_VPN delay");
  ASSERT_TRUE(logind_->say("sleep"));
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
    // The errors must come out of the constructor itself, on the calling thread. If it returns,
    // the next line records a failure.
    try {
      LogindWatch w(c.address, {});
      ADD_FAILURE() << c.address;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.address;
    }
  }
}

std::vector<uint8_t> sleepSignal(bool value) {
  // The serial 7 is what the reading test expects back.
  return DBusMessage::signalWithBool(7, LogindWatch::kPath, LogindWatch::kManager,
                                     "PrepareForSleep", value);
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
  // The fixed header has 16 bytes, so with 15 the length cannot be told yet. That gives 0, which
  // differs from the empty result for a header that is refused.
  EXPECT_EQ(DBusMessage::frameLength(bytes.data(), 15), size_t{0});
  EXPECT_EQ(DBusMessage::frameLength(bytes.data(), bytes.size()), bytes.size());
}

TEST(DBusMessageTest, MalformedMessagesAreRefused) {
  // The value false leaves the four body bytes zero, so a single changed byte is enough to make a
  // boolean of 2.
  const auto good = sleepSignal(false);
  // Offsets into `good`: fixed header 0-15, fields from 16, body last 4.
  const size_t body = good.size() - 4;
  struct Case {
    const char* name;
    // Changes a fresh copy of the valid message in one respect. For example, byte 18 is the type
    // letter of the first field, after its code at 16 and the signature length at 17, and 0x10 in
    // byte 6 adds 0x100000 to the little-endian body length.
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
    // A bad message may be stopped at either stage: no frame length, a length that differs from
    // the bytes at hand, or a refusal by parse. With a byte removed or added, the header still
    // tells the old size, so the lengths disagree.
    EXPECT_FALSE(frame && *frame == b.size() && DBusMessage::parse(b.data(), b.size())) << c.name;
  }
  // The untouched message still parses, so the refusals above come from the changes and not from
  // the base message.
  EXPECT_TRUE(DBusMessage::parse(good.data(), good.size()));
}

TEST(DBusMessageTest, ADescriptorIndexBeyondTheMessagesCountIsRefused) {
  // An Inhibit-style reply: "h" index 1 with only one descriptor sent.
  std::vector<uint8_t> b = {'l', 2, 1, 1, 4, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  // Appends one header field: padding to a multiple of 8, the code, a one-letter signature with
  // its length and closing zero, then the value. That is either the signature string "h" or a
  // 32-bit little-endian number.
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
  // Taken before the final padding, which the D-Bus field length does not count. The fields fill
  // bytes 16 to 39, so the length is 24 and fits into the single byte set below.
  const uint32_t fields = static_cast<uint32_t>(b.size() - 16);
  b[12] = static_cast<uint8_t>(fields);
  while (b.size() % 8) b.push_back(0);
  auto withIndex = [&](uint8_t i) {
    auto m = b;
    // These four bytes are the whole body and match the body length of 4 in the fixed header.
    m.insert(m.end(), {i, 0, 0, 0});
    return m;
  };
  auto ok = withIndex(0);
  auto m = DBusMessage::parse(ok.data(), ok.size());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->replySerial, 3u);
  EXPECT_EQ(std::get<DBusMessage::UnixFd>(m->arguments[0]).index, 0u);
  // With one descriptor announced, 0 is the only valid index. Accepting 1 would let a caller reach
  // past the descriptors it received.
  auto bad = withIndex(1);
  EXPECT_FALSE(DBusMessage::parse(bad.data(), bad.size()));
}

}  // namespace
}  // namespace tivane::platform::power
