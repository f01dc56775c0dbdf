#include "control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "health.h"

namespace tivane::engine::cmd {
namespace {

struct Seen {
  int networks = 0;
  int64_t generation = 0;
  bool background = false;
  bool woken = false;
};

Seen feed(const std::string& input) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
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

TEST(HealthCadence, BackgroundOnlyAfterTenQuietMinutes) {
  using namespace std::chrono_literals;
  EXPECT_EQ(healthCadence(false, 3600s), 60s);
  EXPECT_EQ(healthCadence(true, 599s), 60s);
  EXPECT_EQ(healthCadence(true, 600s), 180s);
}

}  // namespace
}  // namespace tivane::engine::cmd
