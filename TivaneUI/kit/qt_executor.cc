/*
 * Runs closures on Qt's event loop, either queued to context_ or from single-shot timers, and
 * passes each through run() so that afterWork follows it. timers_ holds a timer until it fires or
 * is cancelled and has no lock, so timers must be set and cancelled on the context's thread.
 */
#include "TivaneUI/kit/qt_executor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QMetaObject>
#include <QTimer>

namespace tivane::ui {

QtExecutor::QtExecutor() : context_(std::make_unique<QObject>()) {}

QtExecutor::~QtExecutor() {
  // The timers are also children of context_; deleting one detaches it, so context_ doesn't delete
  // it again.
  for (auto& [id, t] : timers_) delete t;
}

platform::async::Seconds QtExecutor::now() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void QtExecutor::run(const std::function<void()>& work) {
  work();
  if (afterWork) afterWork();
}

void QtExecutor::post(std::function<void()> work) {
  QMetaObject::invokeMethod(
      context_.get(), [this, work = std::move(work)] { run(work); }, Qt::QueuedConnection);
}

uint64_t QtExecutor::postAt(platform::async::Seconds at, std::function<void()> work) {
  const uint64_t id = next_++;
  auto* t = new QTimer(context_.get());
  t->setSingleShot(true);
  t->setTimerType(Qt::PreciseTimer);
  // Rounded up so that work isn't due early: 10.1 ms becomes 11. A deadline in the past gives 0.
  const double ms = std::ceil(std::max(0.0, at - now()) * 1000);
  // QTimer takes an int; a far deadline fires no earlier than 24 days from now.
  t->setInterval(static_cast<int>(std::min(ms, 2'000'000'000.0)));
  QObject::connect(t, &QTimer::timeout, context_.get(), [this, id, work = std::move(work)] {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // The timer is still emitting its signal, so deletion waits. Its entry goes before the work
    // runs, which makes cancelling its own id from there harmless.
    it->second->deleteLater();
    timers_.erase(it);
    run(work);
  });
  timers_[id] = t;
  t->start();
  return id;
}

void QtExecutor::cancelTimer(uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // Deletion is deferred, so the timer is stopped first to keep it from firing meanwhile.
  it->second->stop();
  it->second->deleteLater();
  timers_.erase(it);
}

void QtExecutor::postFromThread(std::function<void()> work) {
  // Queued to the context's thread; invokeMethod is safe from any thread.
  QMetaObject::invokeMethod(
      context_.get(), [this, work = std::move(work)] { run(work); }, Qt::QueuedConnection);
}

}  // namespace tivane::ui
