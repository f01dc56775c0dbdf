#pragma once

// Carries logind's sleep, wake and power-off announcements to the model on
// its executor. A sleep is let go only once the model has put its hold in
// force (or at once when there is no connection to hold); wake re-arms the
// reconnect. Destroying the watch stops its thread before anything else.

#include <functional>
#include <memory>
#include <string>

#include "TivaneKit/model/app_model.h"
#include "platform/power/logind.h"

namespace tivane::kit {

class SleepWatch {
 public:
  // `powerOff` runs before a shutdown is let go; none lets it go at once.
  // Throws std::runtime_error when the bus cannot be used.
  SleepWatch(AppModel& model, const std::string& busAddress,
             std::function<async::Task<void>()> powerOff = {});
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  bool holdsInhibitor() const { return watch_->holdsInhibitor(); }

 private:
  static async::Task<void> sleeping(SleepWatch* self, std::weak_ptr<int> life);
  static async::Task<void> poweringOff(SleepWatch* self, std::weak_ptr<int> life);

  AppModel& model_;
  std::function<async::Task<void>()> powerOff_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::unique_ptr<platform::power::LogindWatch> watch_;
};

}  // namespace tivane::kit
