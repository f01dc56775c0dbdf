#pragma once

// The app's coroutines on Qt's event loop: posted work and timers run on the
// thread that made the executor (the main thread). Work handed in from other
// threads is queued to it. After each piece of work `afterWork` runs, so a
// screen that mirrors state kept inside coroutines can refresh.

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/async/executor.h"

class QTimer;

namespace tivane::ui {

class QtExecutor final : public platform::async::Executor {
 public:
  QtExecutor();
  ~QtExecutor() override;

  platform::async::Seconds now() const override;
  void post(std::function<void()> work) override;
  uint64_t postAt(platform::async::Seconds at, std::function<void()> work) override;
  void cancelTimer(uint64_t id) override;
  void postFromThread(std::function<void()> work) override;

  std::function<void()> afterWork;
  size_t pendingTimers() const { return timers_.size(); }

 private:
  void run(const std::function<void()>& work);
  std::unique_ptr<QObject> context_;  // queued work dies with it
  std::map<uint64_t, QTimer*> timers_;
  uint64_t next_ = 1;
};

}  // namespace tivane::ui
