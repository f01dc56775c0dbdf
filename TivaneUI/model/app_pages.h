#pragma once

// The Account, Devices and Usage pages over the app's own model: reads map
// onto AppModel, operations run as its tasks on the Qt executor, and the
// owner forwards every change of the model with notify().

#include <optional>
#include <string>

#include "TivaneKit/model/app_model.h"
#include "TivaneUI/account_view.h"
#include "TivaneUI/devices_view.h"
#include "TivaneUI/feedback_editor.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/preferences_card.h"
#include "TivaneUI/recovery_code_editor.h"
#include "TivaneUI/update_banner.h"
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
  const std::optional<std::string>& accountUnavailable() const override {
    return model_.accountUnavailable();
  }
  bool isRefreshing() const override { return model_.isRefreshing(); }
  void refresh() override;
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
  const std::optional<std::string>& accountUnavailable() const override {
    return model_.accountUnavailable();
  }
  bool isRefreshing() const override { return model_.isRefreshing(); }
  void refresh() override;
  void removeDevice(const kit::Device& device) override;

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

// The update banner and the account page's update control.
class AppUpdateModel : public UpdateModel {
 public:
  AppUpdateModel(kit::AppModel& model, QtExecutor& executor) : model_(model), executor_(executor) {}
  void notify() { changed(); }
  bool connecting() const override {
    return model_.connection().phase == kit::ConnectionStatus::Phase::connecting;
  }
  const kit::UpdateDownloadState& updateDownload() const override {
    return model_.updateDownload();
  }
  bool updateDownloadHidden() const override { return model_.updateDownloadHidden(); }
  const std::optional<kit::AvailableUpdate>& availableUpdate() const override {
    return model_.availableUpdate();
  }
  const std::optional<kit::AvailableUpdate>& newerVersion() const override {
    return model_.newerVersion();
  }
  const kit::UpdateFiles& updateFiles() const override { return model_.updateFiles; }
  void installUpdate(std::function<void(std::optional<std::filesystem::path>)> done) override;
  void imageMatches(const std::filesystem::path& file, int64_t size, const std::string& sha256,
                    std::function<void(bool)> done) override;
  void postponeUpdate() override { model_.postponeUpdate(); }
  void hideUpdateDownload() override { model_.hideUpdateDownload(); }

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
};

class AppFeedbackModel : public FeedbackModel {
 public:
  AppFeedbackModel(kit::AppModel& model, QtExecutor& executor)
      : model_(model), executor_(executor) {}
  std::string feedbackDraft() const override { return model_.feedbackDraft(); }
  void setFeedbackDraft(const std::string& text) override { model_.setFeedbackDraft(text); }
  void sendFeedback(const std::string& text,
                    std::function<void(std::optional<std::string>)> done) override;

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
};

// The preferences card; an offered update goes through `updates`.
class AppPreferencesModel : public PreferencesModel {
 public:
  AppPreferencesModel(kit::AppModel& model, QtExecutor& executor, AppUpdateModel& updates)
      : model_(model), executor_(executor), updates_(updates) {}
  void notify() { changed(); }
  std::string language() const override;
  void setLanguage(const std::string& code) override { model_.setLanguage(code); }
  AppearanceChoice appearance() const override;
  void setAppearance(AppearanceChoice choice) override;
  bool blockAds() const override { return model_.blockAds(); }
  void setBlockAds(bool on) override;
  bool hasPassword() const override {
    return !model_.account() || model_.account()->user.hasPassword;
  }
  const kit::UpdateDownloadState& updateDownload() const override {
    return model_.updateDownload();
  }
  bool checkingForUpdate() const override { return model_.checkingForUpdate(); }
  const std::optional<kit::AvailableUpdate>& newerVersion() const override {
    return model_.newerVersion();
  }
  void checkForUpdateNow() override;
  void showUpdateDownload() override { model_.showUpdateDownload(); }
  void installUpdate() override { UpdateActions::update(updates_); }
  std::string version() const override { return model_.appVersion; }

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
  AppUpdateModel& updates_;
};

// The recovery-code sheet's target: a refusal comes back as its own text,
// any other failure as the error's message.
class AppRecoveryCodes : public RecoveryCodeTarget {
 public:
  AppRecoveryCodes(kit::AppModel& model, QtExecutor& executor)
      : model_(model), executor_(executor) {}
  void addRecoveryCode(const std::string& text,
                       std::function<void(std::optional<std::string>)> done) override;

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
};

}  // namespace tivane::ui
