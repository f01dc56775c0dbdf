#pragma once
// Lines that someone outside root may cause as often as they like (a
// stranger knocking, an app's refused requests, the engine's standard error)
// reach root's log at a bounded rate: a burst per window, then one line
// that counts what was left out.
#include <chrono>
#include <functional>
#include <string>

#include "platform/sync/mutex.h"

namespace tivane::helper {

inline constexpr int kLogBurst = 10;
inline constexpr std::chrono::seconds kLogWindow{60};

class LogLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Logger = std::function<void(const std::string&)>;
  // leftOut(n) is the line that tells of n lines not logged in a window.
  LogLimit(Logger log, std::function<std::string(long long)> leftOut, Clock now = steadyNow);

  // Logs the line, or counts it once this window's burst is spent.
  void line(const std::string& text);
  // Logs the count of a window that has ended; nothing while it lasts.
  void flush();
  // Logs the count so far at once (its source has ended); the window and
  // its spent burst stay.
  void flushNow();

  static std::chrono::steady_clock::time_point steadyNow() {
    return std::chrono::steady_clock::now();
  }

 private:
  // The count line of an ended window (empty for none); closes it.
  std::string closeEndedLocked(std::chrono::steady_clock::time_point t) REQUIRES(mu_);

  Logger log_;
  std::function<std::string(long long)> leftOut_;
  Clock now_;
  platform::sync::ThreadMutex mu_;
  bool open_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point windowStart_ GUARDED_BY(mu_){};
  int logged_ GUARDED_BY(mu_) = 0;
  long long unlogged_ GUARDED_BY(mu_) = 0;
};

}  // namespace tivane::helper
