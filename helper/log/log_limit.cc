/*
 * Limits lines per window and counts the rest. A window opens with the first line after the
 * previous one closed, not on a fixed grid. Of 13 lines in one window, 10 are logged and 3 are
 * counted; the next line or flush after its end reports the 3.
 */
#include "helper/log/log_limit.h"

namespace tivane::helper {

LogLimit::LogLimit(Logger log, std::function<std::string(long long)> leftOut, Clock now)
    : log_(std::move(log)), leftOut_(std::move(leftOut)), now_(std::move(now)) {}

std::string LogLimit::closeEndedLocked(std::chrono::steady_clock::time_point t) {
  if (!open_ || t - windowStart_ < kLogWindow) return {};
  open_ = false;
  long long n = unlogged_;
  unlogged_ = 0;
  return n > 0 ? leftOut_(n) : std::string();
}

void LogLimit::line(const std::string& text) {
  std::string summary;
  bool log = false;
  {
    platform::sync::ThreadMutexLock lock(mu_);
    auto t = now_();
    summary = closeEndedLocked(t);
    if (!open_) {
      open_ = true;
      windowStart_ = t;
      logged_ = 0;
    }
    log = logged_ < kLogBurst;
    if (log) {
      ++logged_;
    } else {
      ++unlogged_;
    }
  }
  // Written outside the lock: the logger may block on its own.
  if (!summary.empty()) log_(summary);
  if (log) log_(text);
}

void LogLimit::flush() {
  std::string summary;
  {
    platform::sync::ThreadMutexLock lock(mu_);
    summary = closeEndedLocked(now_());
  }
  if (!summary.empty()) log_(summary);
}

void LogLimit::flushNow() {
  long long n = 0;
  {
    platform::sync::ThreadMutexLock lock(mu_);
    n = unlogged_;
    // Zeroed so that the window's close does not report these lines a second time.
    unlogged_ = 0;
  }
  if (n > 0) log_(leftOut_(n));
}

}  // namespace tivane::helper
