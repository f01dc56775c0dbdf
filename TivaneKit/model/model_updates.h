#pragma once

// What the model keeps of update checks and of the update's download. Only
// the model's update calls change it (app_model_updates.cc).

#include <memory>
#include <optional>
#include <stop_token>

#include "TivaneKit/update_files.h"
#include "TivaneKit/update_policy.h"
#include "platform/async/task.h"

namespace tivane::kit {

struct ModelUpdates {
  std::optional<AvailableUpdate> available;
  std::optional<AvailableUpdate> newer;
  bool checking = false;
  std::optional<std::shared_ptr<platform::async::CancelState>> task;
  UpdateDownloadState download;
  bool downloadHidden = false;
  bool inFlight = false;
  // Asks the download under way to stop; the model's destructor uses it.
  std::shared_ptr<std::stop_source> downloadStop;
};

}  // namespace tivane::kit
