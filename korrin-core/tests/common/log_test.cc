/*
 * Checks the text of log messages and lines, then the logger's background writing and the file
 * writer. The logger tests plug in a probe writer that counts calls and can be held inside Write,
 * and a fake clock moves the ticker without real waiting. Since writing happens on another thread,
 * the tests poll for a state before taking the next step. The file test uses a temporary directory
 * and checks permissions and appending.
 */
#include "common/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"

namespace korrin::common::log {
namespace {

using namespace std::chrono_literals;

TEST(LogMessage, TextForms) {
  EXPECT_EQ(SeverityString(Warning), "Warning");
  EXPECT_EQ(SeverityString(static_cast<Severity>(9)), "9");
  EXPECT_EQ(GeneralMessage(Warning, "disk full").String(), "[Warning] disk full");

  AccessMessage a;
  a.from = "tcp:10.0.0.2:5000";
  a.to = "tcp:example.com:443";
  a.status = kAccessAccepted;
  // An empty reason, like an unset detour or email, must leave no trace in the line, not even a
  // space.
  a.reason = "";
  EXPECT_EQ(a.String(), "from tcp:10.0.0.2:5000 accepted tcp:example.com:443");
  a.detour = "proxy";
  a.reason = MakeError("blocked");
  a.email = "u@example.com";
  EXPECT_EQ(a.String(),
            "from tcp:10.0.0.2:5000 accepted tcp:example.com:443 [proxy] blocked email: u@example.com");

  DNSLog d;
  d.server = "localhost";
  d.status = "got answer:";
  d.domain = "example.com";
  // An empty result still prints its brackets, while an unset elapsed time and error are left out.
  EXPECT_EQ(d.String(), "localhost got answer: example.com -> []");
  d.result = {{1, 2, 3, 4}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  d.elapsed = 23500us;
  d.err = MakeError("timeout");
  EXPECT_EQ(d.String(), "localhost got answer: example.com -> [1.2.3.4, 2001:db8::1] 23.5ms <timeout>");
}

// Below a second one unit is used, with a fraction if needed. From a second up the value is split
// and the fraction stays on the seconds: 3723s is 3600 + 120 + 3, so 1h2m3s. Zero seconds are
// kept, as in 1m0s.
TEST(LogMessage, DurationShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {999ns, "999ns"},       {1500ns, "1.5µs"},     {23500us, "23.5ms"},
      {1200ms, "1.2s"},     {60s, "1m0s"},          {3723s, "1h2m3s"},     {1ms, "1ms"},
      {90s + 500ms, "1m30.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(LogLine, DateTimeMicrosecondsThenText) {
  // The last six digits are the microseconds, 123456. The pattern leaves date and hour open, so
  // the time zone does not matter.
  auto t = std::chrono::system_clock::time_point(1700000000123456us);
  std::string line = FormatLine(t, "[Info] hello");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.123456 \[Info\] hello\n)")))
      << line;
  EXPECT_EQ(FormatLine(t, "ends\n").find("\n\n"), std::string::npos);
  EXPECT_EQ(FormatLine(t, "a\nb").back(), '\n');
}

TEST(LogHandler, StartupHandlerPassesEverything) { EXPECT_EQ(GetSeverity(), Debug); }

// A writer whose writes block until released, counting what it sees.
struct Probe {
  // Guards release and lines. The counters are atomic and can be read without it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> lines;
  std::atomic<int> made{0}, closed{0}, entered{0};
};

// Holds a bare pointer, so the Probe must outlive the logger. The tests declare it first, which
// destroys it last.
class ProbeWriter final : public Writer {
 public:
  explicit ProbeWriter(Probe* p) : p_(p) {}
  error Close() override {
    p_->closed++;
    return nullptr;
  }
  error Write(const std::string& text) override {
    // Counted before blocking, so a test can tell that the writer is inside Write.
    p_->entered++;
    std::unique_lock lock(p_->mu);
    p_->cv.wait(lock, [&] { return p_->release; });
    p_->lines.push_back(text);
    p_->cv.notify_all();
    return nullptr;
  }

 private:
  Probe* p_;
};

WriterCreator ProbeCreator(Probe* p) {
  return [p] {
    p->made++;
    return std::make_unique<ProbeWriter>(p);
  };
}

// The condition is called again after the loop, so it must have no side effects. A timeout fails
// the test but returns only from this helper.
template <class F>
void WaitFor(F cond) {
  // Generous: a loaded CI machine may take seconds to schedule the writer.
  for (int i = 0; i < 30000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond());
}

// Of 201 messages, m0 is in the writer and m1 to m128 fill the queue. The other 72 are dropped on
// arrival, so the newest are lost and not the oldest.
TEST(GeneralLogger, QueueHoldsAtMost128WhileTheWriterIsSlow) {
  Probe probe;
  clock::FakeClock fake;
  {
    auto logger = NewLogger(ProbeCreator(&probe), fake);
    // The first message is taken by the writer, which then blocks in Write.
    logger->Handle(std::make_shared<GeneralMessage>(Info, "m0"));
    // Inside Write: m0 has left the queue.
    WaitFor([&] { return probe.entered.load() == 1; });
    for (int i = 1; i <= 200; ++i) {
      logger->Handle(std::make_shared<GeneralMessage>(Info, "m" + std::to_string(i)));
    }
    {
      // Set under the mutex, or the writer could miss the change between testing release and going
      // to sleep.
      std::lock_guard lock(probe.mu);
      probe.release = true;
    }
    probe.cv.notify_all();
    // One in the writer plus a full queue of 128; the rest were dropped.
    WaitFor([&] {
      std::lock_guard lock(probe.mu);
      return probe.lines.size() >= 129;
    });
  }
  std::lock_guard lock(probe.mu);
  EXPECT_EQ(probe.lines.size(), 129u);
  EXPECT_EQ(probe.lines.front(), "[Info] m0\n");
  EXPECT_EQ(probe.lines.back(), "[Info] m128\n");
}

TEST(GeneralLogger, WriterEndsAfterASilentTickAndComesBack) {
  Probe probe;
  probe.release = true;
  clock::FakeClock fake;
  auto logger = NewLogger(ProbeCreator(&probe), fake);
  logger->Handle(std::make_shared<GeneralMessage>(Info, "first"));
  // The ticker must be registered before the clock advances, or the first tick would reach nobody.
  WaitFor([&] { return fake.Pending() == 1; });  // the writer's ticker
  WaitFor([&] {
    std::lock_guard lock(probe.mu);
    return probe.lines.size() == 1;
  });
  // Ticks are not queued, so keep ticking until the writer has seen a silent
  // period; it must not take more than a few.
  int ticks = 0;
  while (probe.closed.load() == 0 && ticks < 10) {
    fake.Advance(60s);
    ++ticks;
    // Gives the writer up to about 50 ms of real time to react to each tick.
    for (int i = 0; i < 50 && probe.closed.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(probe.closed.load(), 1);
  EXPECT_GE(ticks, 2);  // the first period had a message in it

  // Once the writer has closed, the next message must call the creator again, so made reaches 2.
  logger->Handle(std::make_shared<GeneralMessage>(Info, "second"));
  WaitFor([&] { return probe.made.load() == 2; });
  WaitFor([&] {
    std::lock_guard lock(probe.mu);
    return probe.lines.size() == 2;
  });
}

TEST(FileLogWriter, CreatesPrivateFileAndAppends) {
  char dir_tmpl[] = "/tmp/korrin-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  std::string path = std::string(dir_tmpl) + "/core.log";

  // A path that cannot be opened is reported when the creator is made, before any writer is asked
  // for.
  EXPECT_FALSE(CreateFileLogWriter(std::string(dir_tmpl) + "/missing/dir.log").ok());
  auto creator = CreateFileLogWriter(path);
  ASSERT_TRUE(creator.ok());
  struct stat st;
  // The file already exists although no writer has been created yet.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each turn opens and closes its own writer, so the second would erase "one" if it truncated the
  // file.
  for (const char* text : {"one", "two"}) {
    auto w = (*creator)();
    ASSERT_TRUE(w);
    w->Write(text);
    w->Close();
  }
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_TRUE(std::regex_match(all.str(), std::regex(R"([0-9/]+ [0-9:.]+ one\n[0-9/]+ [0-9:.]+ two\n)")))
      << all.str();
  ::unlink(path.c_str());
  ::rmdir(dir_tmpl);
}

}  // namespace
}  // namespace korrin::common::log
