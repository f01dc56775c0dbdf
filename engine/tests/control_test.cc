/*
 * Checks how control input and probe answers turn into the state and words of health monitoring.
 * Text goes through a pipe into readControl, and the state left behind is compared with a table.
 * Single rounds then run on canned JSON answers, and the monitor itself runs on its own thread
 * with delays of milliseconds, collecting words under a mutex for the test to wait on.
 */
#include "control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "health.h"

namespace tivane::engine::cmd {
namespace {

using namespace std::chrono_literals;

struct Seen {
  int networks = 0;
  int64_t generation = 0;
  bool background = false;
  bool woken = false;
};

Seen feed(const std::string& input) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // Nothing reads yet, so the whole input has to fit in the pipe's buffer or this write would
  // block; the table's longest input is 208 bytes.
  EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end closed, the reader meets end of input after the last byte; left open,
  // readControl could go on waiting.
  close(p[1]);
  HealthControl control;
  int networks = 0;
  control.onNetwork = [&] { ++networks; };
  readControl(p[0], control);
  close(p[0]);
  Seen s;
  s.networks = networks;
  auto st = control.state();
  s.generation = st.generation;
  s.background = st.background;
  // The deadline is now, so this reports a wake-up that is already pending and does not wait for a
  // later one.
  s.woken = control.wake.waitUntil(std::chrono::steady_clock::now(), nullptr);
  return s;
}

TEST(ControlLines, Table) {
  struct Case {
    const char* name;
    std::string input;
    int networks;
    bool background;
    bool woken;
  };
  // The lengths sit on either side of the limit, not counting the line feed: after 63 characters
  // the next network line is still counted, after 64 it is not.
  const std::string long63(63, 'x'), long64(64, 'x');
  const Case cases[] = {
      {"network", "network\n", 1, false, true},
      {"network with CR LF", "network\r\n", 1, false, true},
      {"last line without line feed", "network", 1, false, true},
      {"background then foreground", "background\nforeground\n", 0, false, true},
      {"background twice", "background\nbackground\n", 0, true, true},
      {"foreground when already foreground: no wake-up", "foreground\n", 0, false, false},
      {"unknown lines ignored", "hello\nNETWORK\n network\n", 0, false, false},
      {"line of 63 fits", long63 + "\nnetwork\n", 1, false, true},
      {"line of 64 ends the reading", long64 + "\nnetwork\n", 0, false, false},
      {"over-long line without end ends the reading", std::string(200, 'y') + "network\n", 0, false, false},
      {"two networks", "network\nnetwork\n", 2, false, true},
  };
  for (const auto& c : cases) {
    Seen s = feed(c.input);
    EXPECT_EQ(s.networks, c.networks) << c.name;
    EXPECT_EQ(s.generation, c.networks) << c.name;
    EXPECT_EQ(s.background, c.background) << c.name;
    // A wake-up stands for a change that happened, not for the final state: background then
    // foreground ends where it began and still wakes.
    EXPECT_EQ(s.woken, c.woken) << c.name;
  }
}

TEST(ControlLines, StopDescriptorEndsAReaderThatWaits) {
  int in[2], stop[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(stop), 0);
  HealthControl control;
  ASSERT_EQ(write(stop[1], "x", 1), 1);
  readControl(in[0], control, stop[0]);  // returns although input stays open
  for (int fd : {in[0], in[1], stop[0], stop[1]}) close(fd);
}

std::string result(int64_t epoch, int endpoint, const std::string& status) {
  return "{\"epoch\":" + std::to_string(epoch) + ",\"endpoint\":" + std::to_string(endpoint) +
         ",\"status\":\"" + status + "\"}";
}

TEST(HealthRound, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // endpoint 0, then 1
    const char* word;
  };
  // A failure at endpoint 0 moves the round on to endpoint 1, whose answer must carry the same
  // epoch: timeout under 3 followed by ok under 4 gives checking, not ok.
  const Case cases[] = {
      {"first ok", {result(3, 0, "ok")}, "ok"},
      {"first degraded", {result(3, 0, "quality_degraded")}, "degraded"},
      {"second ok", {result(3, 0, "timeout"), result(3, 1, "ok")}, "ok"},
      {"both failed", {result(3, 0, "tls"), result(3, 1, "http_status")}, "failed"},
      {"transport then invalid_response", {result(3, 0, "transport"), result(3, 1, "invalid_response")}, "failed"},
      {"not running", {result(3, 0, "not_running")}, "checking"},
      {"busy", {result(3, 0, "busy")}, "checking"},
      {"cancelled", {result(3, 0, "cancelled")}, "checking"},
      {"epoch 0", {result(0, 0, "ok")}, "checking"},
      {"wrong endpoint", {result(3, 1, "ok")}, "checking"},
      {"epochs differ", {result(3, 0, "timeout"), result(4, 1, "ok")}, "checking"},
      {"not JSON", {"ok"}, "checking"},
      {"epoch as text", {R"({"epoch":"3","endpoint":0,"status":"ok"})"}, "checking"},
  };
  for (const auto& c : cases) {
    std::vector<int> asked;
    auto probe = [&](int endpoint, int timeoutMs) {
      EXPECT_EQ(timeoutMs, 4000);
      asked.push_back(endpoint);
      return endpoint < static_cast<int>(c.answers.size()) ? c.answers[endpoint] : std::string();
    };
    EXPECT_EQ(healthRound(probe), c.word) << c.name;
  }
}

// The monitor on a shrunk schedule, with a probe the test answers.
class Monitor {
 public:
  explicit Monitor(std::function<std::string()> word) : word_(std::move(word)) {
    // The timing is complete before the thread starts, because the thread uses it without a lock.
    timing_.first = 30ms;
    timing_.retry = 40ms;
    timing_.failedAfter = 200ms;
    timing_.healthy = 60ms;
    task_ = std::thread([this] {
      monitorHealth(
          cancelled_, control, [this](int endpoint, int) { return answer(endpoint); },
          [this](std::string_view w) {
            std::lock_guard lk(mu_);
            words_.emplace_back(w);
            cv_.notify_all();
          },
          timing_);
    });
  }
  ~Monitor() {
    // The flag goes first so that the monitor finds it set when the poke ends its wait; the join
    // keeps the members alive until the thread is done with them.
    cancelled_ = true;
    control.wake.poke();
    task_.join();
  }
  // Returns a copy of the words once there are n or more. After 10 s it returns whatever has
  // arrived, so callers check the size before indexing.
  std::vector<std::string> waitWords(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return words_.size() >= n; });
    return words_;
  }
  HealthControl control;

 private:
  // Runs on the monitor's thread. Both endpoints get the same status under one nonzero epoch, so a
  // failure word fails the whole round.
  std::string answer(int endpoint) {
    return "{\"epoch\":5,\"endpoint\":" + std::to_string(endpoint) + ",\"status\":\"" + word_() + "\"}";
  }
  std::function<std::string()> word_;
  MonitorTiming timing_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> words_;
  std::thread task_;
};

TEST(HealthMonitor, FailedOnlyForTheSecondFailedRoundPastTheSettlingTime) {
  Monitor m([] { return std::string("timeout"); });
  // The eighth round starts at about 30 + 7 * 40 = 310 ms, well past the 200 ms, so failed has had
  // time to appear.
  auto words = m.waitWords(8);
  ASSERT_GE(words.size(), 8u);
  // Rounds 40 ms apart from 30 ms on: those before 200 ms say "checking".
  EXPECT_EQ(words[0], "checking");
  EXPECT_EQ(words[1], "checking");
  EXPECT_EQ(words.back(), "failed");
  auto first = std::find(words.begin(), words.end(), "failed");
  EXPECT_TRUE(std::all_of(first, words.end(), [](const std::string& w) { return w == "failed"; }));
}

TEST(HealthMonitor, NetworkChangeRestartsTheSettlingTime) {
  Monitor m([] { return std::string("tls"); });
  auto before = m.waitWords(8);
  ASSERT_EQ(before.back(), "failed");
  m.control.networkChanged();
  auto after = m.waitWords(before.size() + 2);
  ASSERT_GE(after.size(), before.size() + 2);
  // The first rounds of the new generation are within its settling time.
  EXPECT_EQ(after[before.size()], "checking");
}

TEST(HealthMonitor, HealthyTunnelReportsOk) {
  Monitor m([] { return std::string("ok"); });
  auto words = m.waitWords(3);
  ASSERT_GE(words.size(), 3u);
  for (const auto& w : words) EXPECT_EQ(w, "ok");
}

TEST(HealthCadence, BackgroundOnlyAfterTenQuietMinutes) {
  // Quiet time changes nothing in the foreground, even after an hour; in the background the step
  // comes at exactly 600 s.
  EXPECT_EQ(healthCadence(false, 3600s), 60s);
  EXPECT_EQ(healthCadence(true, 599s), 60s);
  EXPECT_EQ(healthCadence(true, 600s), 180s);
}

}  // namespace
}  // namespace tivane::engine::cmd
