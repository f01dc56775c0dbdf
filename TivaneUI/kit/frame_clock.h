#pragma once

// One display-frame clock for every animation of the app. It runs only while
// at least one subscriber says its window is exposed, so a hidden app wakes
// nobody. Time is injectable: tests drive it by hand. Main thread only.

#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace tivane::ui {

class FrameClock {
 public:
  using Now = std::function<double()>;  // seconds, monotonic
  static constexpr int kFrameIntervalMs = 16;
  // Bounds the subscriber table: a leak of subscriptions shows as a refusal.
  static constexpr size_t kMaxSubscribers = 256;

  explicit FrameClock(Now now = {});
  ~FrameClock();
  FrameClock(const FrameClock&) = delete;
  FrameClock& operator=(const FrameClock&) = delete;

  static FrameClock& shared();

  double now() const { return now_(); }
  // Replaces the time source (none: steady time again), for a test that
  // must see a frame at a moment of its choosing.
  void setNow(Now now);
  // Returns 0 when the table is full.
  int subscribe(std::function<bool()> exposed, std::function<void(double)> tick);
  void unsubscribe(int id);
  // A subscriber's exposure or wish to animate changed.
  void reevaluate();
  bool running() const { return running_; }
  // One frame: every exposed subscriber ticks, then the clock decides whether to go on.
  void tick();

 private:
  struct Sub {
    std::function<bool()> exposed;
    std::function<void(double)> tick;
  };
  Now now_;
  std::map<int, Sub> subs_;
  int next_ = 1;
  bool running_ = false;
  std::unique_ptr<QTimer> timer_;
};

// The wall clock: seconds since 1970, and since 2001-01-01 (the reference
// date that shimmer and traffic phases follow).
double wallSeconds();
double referenceSeconds();

}  // namespace tivane::ui
