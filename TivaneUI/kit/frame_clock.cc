/*
 * Drives animations from a single timer shared by its subscribers. Subscribing, unsubscribing and
 * the end of each frame all lead to reevaluate(), which starts or stops the timer according to
 * whether any subscriber is exposed. Whoever changes its exposure between frames has to call
 * reevaluate() itself, as a stopped clock does not poll.
 */
#include "TivaneUI/kit/frame_clock.h"

#include <chrono>
#include <vector>

#include <QTimer>

namespace tivane::ui {

FrameClock::FrameClock(Now now) { setNow(std::move(now)); }

void FrameClock::setNow(Now now) {
  now_ = std::move(now);
  if (!now_) {
    now_ = [] {
      using namespace std::chrono;
      return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
  }
}

// Defined here, where QTimer is a complete type, as the unique_ptr's deleter needs.
FrameClock::~FrameClock() = default;

double wallSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// 2001-01-01T00:00:00Z in Unix seconds.
double referenceSeconds() { return wallSeconds() - 978307200.0; }

FrameClock& FrameClock::shared() {
  static FrameClock clock;
  return clock;
}

int FrameClock::subscribe(std::function<bool()> exposed, std::function<void(double)> tick) {
  // Ids start at 1, which leaves 0 free to mean refusal.
  if (subs_.size() >= kMaxSubscribers) return 0;
  const int id = next_++;
  subs_[id] = Sub{std::move(exposed), std::move(tick)};
  // This may call exposed() at once, so the callback must be ready before subscribing.
  reevaluate();
  return id;
}

void FrameClock::unsubscribe(int id) {
  subs_.erase(id);
  reevaluate();
}

void FrameClock::reevaluate() {
  bool want = false;
  for (auto& [id, s] : subs_) {
    if (s.exposed()) {
      want = true;
      break;
    }
  }
  // Starting a running QTimer would restart its interval, so an unchanged wish does nothing.
  if (want == running_) return;
  running_ = want;
  if (!timer_ && want) {
    timer_ = std::make_unique<QTimer>();
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(kFrameIntervalMs);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { tick(); });
  }
  if (!timer_) return;
  if (want)
    timer_->start();
  else
    timer_->stop();
}

void FrameClock::tick() {
  // Read once, so that all animations in a frame see the same moment.
  const double t = now_();
  // A tick may unsubscribe: walk a copy of the ids.
  std::vector<int> ids;
  ids.reserve(subs_.size());
  for (auto& [id, s] : subs_) ids.push_back(id);
  for (int id : ids) {
    // Looked up again because an earlier tick may have removed it; subscribers added during the
    // frame wait for the next.
    auto it = subs_.find(id);
    if (it != subs_.end() && it->second.exposed()) it->second.tick(t);
  }
  reevaluate();
}

}  // namespace tivane::ui
