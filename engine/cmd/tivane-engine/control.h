#pragma once

// What the engine's main task shares with its control reader and its health
// monitor, and the report lines they write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/sync/sync.h"

namespace tivane::engine::cmd {

// Writes one whole line (text and a line feed) to fd with a single write;
// errors are ignored.
void reportLine(int fd, std::string_view text);

// A queue of capacity 1 whose sends never block: a send that finds it full
// is dropped, so wake-ups coalesce.
class Wake {
 public:
  void notify();
  // Waits until a wake-up is queued (and takes it) or deadline passes;
  // false on the deadline.
  bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop);
  // Wakes waiters to look at their stop condition.
  void poke();

 private:
  tivane::platform::sync::Mutex mu_;
  tivane::platform::sync::CondVar cv_;
  bool queued_ GUARDED_BY(mu_) = false;
  uint64_t pokes_ GUARDED_BY(mu_) = 0;
};

// Network generation and the background flag of the app.
class HealthControl {
 public:
  struct State {
    int64_t generation;
    bool background;
  };
  State state();
  void notify() { wake.notify(); }
  // Runs onNetwork (without the lock), then a new generation, then a wake-up.
  void networkChanged();
  // A wake-up only when the value changed.
  void setBackground(bool on);

  Wake wake;
  std::function<void()> onNetwork;

 private:
  tivane::platform::sync::Mutex mu_;
  int64_t generation_ GUARDED_BY(mu_) = 0;
  bool background_ GUARDED_BY(mu_) = false;
};

// Longest control line, its line end included.
inline constexpr std::size_t kControlLineMax = 64;

// Reads control lines from fd until its end, an error or an over-long line;
// after the last two it reads and drops the rest of the input to its end.
// A byte or the end on stopFd (when not -1) ends it early.
void readControl(int fd, HealthControl& control, int stopFd = -1);

}  // namespace tivane::engine::cmd
