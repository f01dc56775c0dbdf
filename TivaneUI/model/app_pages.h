/*
 * Adapts the app's model parts to the interfaces the views are written against. Getters ask the
 * model again at each call, so there is no cached copy to go stale. Operations that take time are
 * spawned on the executor; their result comes back through a callback or, where there is none,
 * shows up in the model's state. The adapters hold plain references, so the model parts, the
 * connection status and the executor must outlive them and any operation still running.
 */
#pragma once

// The Account, Devices and Usage pages over the app's own model: each page
// reads the part of the model it shows (the account, the updates), its
// operations run as the part's tasks on the Qt executor, and the owner
// forwards every change of the model with notify().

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

// Only a rename reports back to its caller. refresh() and signOut() have no callback and drop the
// task's exceptions, so their outcome has to be read from the getters.
class AppAccountModel : public AccountModel {
 public:
  AppAccountModel(kit::ModelAccount& account, QtExecutor& executor,
                  std::optional<std::string> developmentBase)
      : model_(account), executor_(executor), base_(std::move(developmentBase)) {}
  // Nothing here watches the model, so a change that the owner does not forward is not announced
  // by this adapter. The other notify() methods work the same way.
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
  kit::ModelAccount& model_;
  QtExecutor& executor_;
  // Fixed at construction, unlike the values read through model_.
  std::optional<std::string> base_;
};

// Has no notify(): the address is read on demand and both operations answer through their
// callbacks.
class AppPasswordModel : public PasswordModel {
 public:
  AppPasswordModel(kit::ModelAccount& account, QtExecutor& executor)
      : model_(account), executor_(executor) {}
  std::string email() const override;
  void changePassword(const kit::PasswordProof& proof, const std::string& newPassword,
                      const std::string& confirmation,
                      std::function<void(std::optional<Failure>)> done) override;
  void requestPasswordCode(std::function<void(std::optional<std::string>)> done) override;

 private:
  kit::ModelAccount& model_;
  QtExecutor& executor_;
};

class AppDevicesModel : public DevicesModel {
 public:
  AppDevicesModel(kit::ModelAccount& account, QtExecutor& executor)
      : model_(account), executor_(executor) {}
  void notify() { changed(); }
  const std::optional<kit::Account>& account() const override { return model_.account(); }
  const std::optional<std::string>& thisDeviceId() const override { return model_.thisDeviceId(); }
  const std::optional<std::string>& accountUnavailable() const override {
    return model_.accountUnavailable();
  }
  bool isRefreshing() const override { return model_.isRefreshing(); }
  void refresh() override;
  // Takes no callback and drops a failure of the task, so the page sees the result in account()
  // after a later notify().
  void removeDevice(const kit::Device& device) override;

 private:
  kit::ModelAccount& model_;
  QtExecutor& executor_;
};

// The usage figures are the account's; the protection figures are the
// model's own.
class AppUsageModel : public UsageModel {
 public:
  // Two sources feed this page, so the owner has to call notify() for changes in the account part
  // as well as in the model.
  AppUsageModel(kit::ModelAccount& account, kit::AppModel& model, QtExecutor& executor)
      : account_(account), model_(model), executor_(executor) {}
  void notify() { changed(); }
  const std::optional<kit::Account>& account() const override { return account_.account(); }
  const std::optional<std::string>& accountUnavailable() const override {
    return account_.accountUnavailable();
  }
  const std::vector<kit::BlockedDay>& protection() const override { return model_.protection(); }
  // The two refreshes are independent: this one asks the model for the blocked days, refresh()
  // asks the account part. A page that wants both figures renewed has to call both.
  void refreshProtection() override;
  void refresh() override;

 private:
  kit::ModelAccount& account_;
  kit::AppModel& model_;
  QtExecutor& executor_;
};

// The update banner and the account page's update control, over the
// updates part and the model's connection status (no install while
// connecting).
class AppUpdateModel : public UpdateModel {
 public:
  AppUpdateModel(kit::ModelUpdates& updates, const kit::ConnectionStatus& connection,
                 QtExecutor& executor)
      : model_(updates), connection_(connection), executor_(executor) {}
  void notify() { changed(); }
  bool connecting() const override {
    // Compares the phase at the moment of the call, so a connection that starts later is seen at
    // the next call. Only the connecting phase counts; an established connection gives false.
    return connection_.phase == kit::ConnectionStatus::Phase::connecting;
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
  const kit::UpdateFiles& updateFiles() const override { return model_.files(); }
  // done gets the installer's path, or nullopt both when the task failed and when it ended without
  // a file.
  void installUpdate(std::function<void(std::optional<std::filesystem::path>)> done) override;
  // done gets true only if the check ran and matched; an exception during the check counts as
  // false.
  void imageMatches(const std::filesystem::path& file, int64_t size, const std::string& sha256,
                    std::function<void(bool)> done) override;
  // This and hideUpdateDownload() call the updates part directly on the caller's thread, without
  // the executor.
  void postponeUpdate() override { model_.postponeUpdate(); }
  void hideUpdateDownload() override { model_.hideUpdateDownload(); }

 private:
  kit::ModelUpdates& model_;
  // A reference, not a copy: connecting() stays right only while the owner updates this same
  // object in place.
  const kit::ConnectionStatus& connection_;
  QtExecutor& executor_;
};

// The draft is the account's; sending is the model's, whose report names
// the connection and the settings.
class AppFeedbackModel : public FeedbackModel {
 public:
  AppFeedbackModel(kit::ModelAccount& account, kit::AppModel& model, QtExecutor& executor)
      : account_(account), model_(model), executor_(executor) {}
  // The text lives in the account part, so it does not depend on the life of this adapter or its
  // editor.
  std::string feedbackDraft() const override { return account_.feedbackDraft(); }
  void setFeedbackDraft(const std::string& text) override { account_.setFeedbackDraft(text); }
  // Sends the text passed in, not the stored draft, and does not clear the draft itself. done gets
  // nullopt on success, else the message to show.
  void sendFeedback(const std::string& text,
                    std::function<void(std::optional<std::string>)> done) override;

 private:
  kit::ModelAccount& account_;
  kit::AppModel& model_;
  QtExecutor& executor_;
};

// The preferences card: the model's settings and the updates part's state;
// an offered update goes through `updateActions`.
class AppPreferencesModel : public PreferencesModel {
 public:
  AppPreferencesModel(kit::AppModel& model, kit::ModelUpdates& updates, QtExecutor& executor,
                      AppUpdateModel& updateActions)
      : model_(model), updates_(updates), executor_(executor), updateActions_(updateActions) {}
  void notify() { changed(); }
  std::string language() const override;
  void setLanguage(const std::string& code) override { model_.setLanguage(code); }
  AppearanceChoice appearance() const override;
  void setAppearance(AppearanceChoice choice) override;
  bool blockAds() const override { return model_.blockAds(); }
  void setBlockAds(bool on) override;
  bool hasPassword() const override {
    // Without an account the answer is true; only a loaded account whose user has no password
    // gives false. The test for the account must come first, since the right side dereferences it.
    return !model_.account() || model_.account()->user.hasPassword;
  }
  const kit::UpdateDownloadState& updateDownload() const override {
    return updates_.updateDownload();
  }
  bool checkingForUpdate() const override { return updates_.checkingForUpdate(); }
  const std::optional<kit::AvailableUpdate>& newerVersion() const override {
    return updates_.newerVersion();
  }
  void checkForUpdateNow() override;
  void showUpdateDownload() override { updates_.showUpdateDownload(); }
  // Uses the same update adapter as the banner, so both start an update by one path.
  void installUpdate() override { UpdateActions::update(updateActions_); }
  std::string version() const override { return model_.appVersion; }

 private:
  kit::AppModel& model_;
  kit::ModelUpdates& updates_;
  QtExecutor& executor_;
  // Must outlive this adapter, like the model parts.
  AppUpdateModel& updateActions_;
};

// The recovery-code sheet's target: a refusal comes back as its own text,
// any other failure as the error's message.
class AppRecoveryCodes : public RecoveryCodeTarget {
 public:
  AppRecoveryCodes(kit::AppModel& model, QtExecutor& executor)
      : model_(model), executor_(executor) {}
  // done gets nullopt when the code was added.
  void addRecoveryCode(const std::string& text,
                       std::function<void(std::optional<std::string>)> done) override;

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
};

}  // namespace tivane::ui
