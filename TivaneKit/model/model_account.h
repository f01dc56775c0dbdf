#pragma once

// What the model keeps of the signed-in account besides the account itself:
// its loading and live refresh, this device's id, the sign-out reason and
// the feedback draft. Only the model's account calls change it
// (app_model_account.cc).

#include <memory>
#include <optional>
#include <string>

#include "TivaneKit/date.h"
#include "platform/async/task.h"

namespace tivane::kit {

struct ModelAccount {
  bool isRefreshing = false;
  std::optional<std::string> accountUnavailable;
  std::optional<std::string> thisDeviceId;
  std::optional<std::string> signedOutReason;
  int accountViews = 0;
  std::optional<std::shared_ptr<platform::async::CancelState>> accountUpdates;
  Date accountCheckedAt = Date::distantPast();
  std::optional<std::shared_ptr<platform::async::CancelState>> accountRetry;
  std::string feedbackDraftText;
  std::optional<std::string> feedbackDraftOwner;
};

}  // namespace tivane::kit
