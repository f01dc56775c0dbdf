/*
 * Tests how a shortage of file descriptors is recognised in an error, and how the flows refused
 * because of it are reported. Refused only counts, and the report comes from a timer on the fake
 * clock, so time moves when a test calls Advance. Report lines reach the shared collector through
 * its sink, where a mutex guards them. The last test runs refusals on many threads against reports
 * to show that the counts add up.
 */
#include "transport/internet/fd_shortage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/fake_clock.h"
#include "common/errors/errors.h"
#include "common/retry/retry.h"
#include "platform/sync/sync.h"

namespace korrin::transport::internet {
namespace {

using namespace std::chrono_literals;
namespace errors = common::errors;

TEST(OutOfDescriptors, TellsAShortageFromOtherFailures) {
  // A dial's attempts come back as one text: the shortage is told from it.
  const error retried =
      common::retry::ExponentialBackoff(3, 0ms).On([] { return SystemError("socket", EMFILE); });
  const struct {
    const char* name;
    error e;
    bool out;
  } cases[] = {
      {"EMFILE", SystemError("socket", EMFILE), true},
      {"ENFILE", SystemError("accept", ENFILE), true},
      {"wrapped", errors::New("failed to dial")->Base(SystemError("socket", EMFILE)), true},
      {"retried", errors::New("failed to find an available destination")->Base(retried), true},
      {"refused", SystemError("connect", ECONNREFUSED), false},
      {"too many of something else", errors::New("too many redirects"), false},
      {"none", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(OutOfDescriptors(c.e), c.out) << c.name;
}

struct Lines {
  tivane::platform::sync::Mutex mu;
  std::vector<std::string> got;
  // The sink keeps a pointer to this object, so Lines has to outlive the DescriptorRefusals using
  // it. The tests declare it first, which destroys it last.
  DescriptorRefusals::Sink Sink() {
    return [this](const std::string& line) {
      tivane::platform::sync::MutexLock lock(mu);
      got.push_back(line);
    };
  }
  std::vector<std::string> Take() {
    tivane::platform::sync::MutexLock lock(mu);
    // The exchange empties the collector while the lock is held, so a line is returned by one Take
    // and not seen again by the next.
    return std::exchange(got, {});
  }
};

TEST(DescriptorRefusals, OneLinePerBurstWithItsCount) {
  common::clock::FakeClock clk;
  Lines lines;
  DescriptorRefusals r(clk, 1s, lines.Sink());
  for (int i = 0; i < 5; ++i) r.Refused();
  clk.Advance(999ms);
  EXPECT_TRUE(lines.Take().empty()) << "reported before the burst's second was over";
  // This refusal joins the open burst without restarting its second. The window runs from the
  // first refusal, so 999ms plus 1ms ends it, with 5 + 1 = 6 flows counted.
  r.Refused();
  clk.Advance(1ms);
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"refused 6 flows: out of file descriptors"});
  clk.Advance(10s);
  EXPECT_TRUE(lines.Take().empty()) << "a quiet second reports nothing";
  r.Refused();
  r.Refused();
  clk.Advance(1s);
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"refused 2 flows: out of file descriptors"});
}

// Refusals from many threads while reports go out: each is counted in
// exactly one line, none lost between a report and the next burst.
TEST(DescriptorRefusals, EveryRefusalCountedOnceUnderConcurrentReports) {
  common::clock::FakeClock clk;
  Lines lines;
  DescriptorRefusals r(clk, 1s, lines.Sink());
  constexpr int kThreads = 8, kEach = 2000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) r.Refused();
      // The counter drops after a thread's last refusal, so the main loop keeps firing reports for
      // as long as refusals may still arrive.
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) clk.Advance(1s);
  for (auto& t : threads) t.join();
  // One more second flushes a burst that was still open when the loop ended. Without it the last
  // refusals would be missing from the total.
  clk.Advance(1s);
  long total = 0;
  for (const std::string& line : lines.Take()) {
    ASSERT_EQ(line.rfind("refused ", 0), 0u) << line;
    // The prefix "refused " is 8 characters long, and stol stops at the space after the number.
    total += std::stol(line.substr(8));
  }
  // 8 threads with 2000 refusals each make 16000, however they were spread over the lines.
  EXPECT_EQ(total, kThreads * kEach);
  // Once the last burst is reported, no timer may stay armed on the clock.
  EXPECT_EQ(clk.Pending(), 0u);
}

}  // namespace
}  // namespace korrin::transport::internet
