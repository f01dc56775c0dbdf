// What the sign-in sheet's recovery code asks of the model.

#include "TivaneKit/model/app_model.h"
#include "TivaneKit/recovery_code.h"

namespace tivane::kit {

async::Task<void> AppModel::addRecoveryCode(std::string text) {
  if (!recoveryDirectory) throw RecoveryCode::Refusal(RecoveryCode::Refusal::Kind::invalid);
  // The directory runs on this executor; it parses, checks and writes.
  recoveryDirectory->addRecoveryCode(text);
  api_->routes().reload();
  co_return;
}

}  // namespace tivane::kit
