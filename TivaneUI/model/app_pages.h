#pragma once

// The Account, Devices and Usage pages over the app's own model: reads map
// onto AppModel, operations run as its tasks on the Qt executor, and the
// owner forwards every change of the model with notify().

#include <optional>
#include <string>

#include "TivaneKit/model/app_model.h"
#include "TivaneUI/account_view.h"
#include "TivaneUI/devices_view.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/usage_view.h"

namespace tivane::ui {

class AppAccountModel : public AccountModel {
 public:
  AppAccountModel(kit::AppModel& model, QtExecutor& executor,
                  std::optional<std::string> developmentBase)
      : model_(model), executor_(executor), base_(std::move(developmentBase)) {}
  void notify() { changed(); }
  const std::optional<kit::Account>& account() const override { return model_.account(); }
  std::optional<kit::User> user() const override { return model_.user(); }
  std::optional<std::string> developmentBase() const override { return base_; }
  void changeName(const std::string& name,
                  std::function<void(std::optional<std::string>)> done) override;
  void signOut() override;

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
  std::optional<std::string> base_;
};

class AppPasswordModel : public PasswordModel {
 public:
  AppPasswordModel(kit::AppModel& model, QtExecutor& executor)
      : model_(model), executor_(executor) {}
  std::string email() const override;
  void changePassword(const kit::PasswordProof& proof, const std::string& newPassword,
                      const std::string& confirmation,
                      std::function<void(std::optional<Failure>)> done) override;
  void requestPasswordCode(std::function<void(std::optional<std::string>)> done) override;

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
};

class AppDevicesModel : public DevicesModel {
 public:
  AppDevicesModel(kit::AppModel& model, QtExecutor& executor)
      : model_(model), executor_(executor) {}
  void notify() { changed(); }
  const std::optional<kit::Account>& account() const override { return model_.account(); }
  const std::optional<std::string>& thisDeviceId() const override { return model_.thisDeviceId(); }
  void removeDevice(const kit::Device& device, std::function<void()> finished) override;

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
};

class AppUsageModel : public UsageModel {
 public:
  AppUsageModel(kit::AppModel& model, QtExecutor& executor) : model_(model), executor_(executor) {}
  void notify() { changed(); }
  const std::optional<kit::Account>& account() const override { return model_.account(); }
  const std::optional<std::string>& accountUnavailable() const override {
    return model_.accountUnavailable();
  }
  const std::vector<kit::BlockedDay>& protection() const override { return model_.protection(); }
  void refreshProtection() override;
  void refresh() override;

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
};

}  // namespace tivane::ui
