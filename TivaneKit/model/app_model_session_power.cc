/*
 * Receives logind's events on the watch's thread and posts them to the model's executor, where
 * sleep and power-off run as coroutines. Both finish by calling release(), which lets the system
 * go on, while a wake is passed straight to the model. A weak life token is checked before the
 * object is used in posted work and again after each await.
 */
#include "TivaneKit/model/app_model_session_power.h"

#include "TivaneKit/diagnostics.h"

namespace tivane::kit {

SleepWatch::SleepWatch(AppModel& model, const std::string& busAddress,
                       std::function<async::Task<void>()> powerOff)
    : model_(model), powerOff_(std::move(powerOff)) {
  std::weak_ptr<int> life = life_;
  async::Executor* ex = &model.executor();
  platform::power::LogindWatch::Events events;
  // The callback itself uses only the captured executor pointer; `this` waits for the life check
  // on the executor.
  events.willSleep = [this, life, ex] {
    ex->postFromThread([this, life, ex] {
      if (life.expired()) return;
      (void)async::spawn(*ex, sleeping(this, life));
    });
  };
  events.didWake = [this, life, ex] {
    ex->postFromThread([this, life] {
      if (!life.expired()) model_.systemDidWake();
    });
  };
  events.willPowerOff = [this, life, ex] {
    ex->postFromThread([this, life, ex] {
      if (life.expired()) return;
      (void)async::spawn(*ex, poweringOff(this, life));
    });
  };
  watch_ = std::make_unique<platform::power::LogindWatch>(busAddress, std::move(events));
}

SleepWatch::~SleepWatch() {
  // The thread goes first, so that nothing more is posted for us.
  watch_.reset();
  life_.reset();
}

async::Task<void> SleepWatch::sleeping(SleepWatch* self, std::weak_ptr<int> life) {
  if (life.expired()) co_return;
  if (self->model_.connection().phase != ConnectionStatus::Phase::disconnected) {
    async::Task<void> t = self->model_.systemWillSleep();
    co_await std::move(t);
  }
  // The watch may have been destroyed during the await, and watch_ with it.
  if (life.expired()) co_return;
  self->watch_->release();
}

async::Task<void> SleepWatch::poweringOff(SleepWatch* self, std::weak_ptr<int> life) {
  if (life.expired()) co_return;
  if (self->powerOff_) {
    async::Task<void> t = self->powerOff_();
    co_await std::move(t);
  }
  if (life.expired()) co_return;
  self->watch_->release();
}

}  // namespace tivane::kit
