#pragma once

// The account and the sign-in: loading the account and keeping it fresh,
// this device's id and its enrolment, the changes a user makes to the
// account, signing out, the sign-in steps with their proof of work, and
// the feedback draft, which is the signed-in user's (model_account.cc).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "TivaneKit/account.h"
#include "TivaneKit/api_client.h"
#include "TivaneKit/credential_vault.h"
#include "TivaneKit/date.h"
#include "TivaneKit/device_identity.h"
#include "TivaneKit/error.h"
#include "TivaneKit/model/connection_status.h"
#include "TivaneKit/model/model_shared.h"
#include "TivaneKit/proof_of_work.h"
#include "TivaneKit/signin.h"
#include "platform/async/offload.h"
#include "platform/async/task.h"

namespace tivane::kit {

class ModelAccount {
 public:
  static constexpr double kSignInCheckLifetime = 540;
  static constexpr double kBrowserSignInLimit = 600;
  // An offline poll never spins: at least this long between polls.
  static constexpr double kBrowserMinimumPause = 1;

  // The model's settings for the account, set by its owner; read at each use.
  struct Setup {
    const double& updateInterval;
    const bool& updates;
    const std::vector<double>& retryDelays;
    const std::function<double(double)>& retryJitter;
    // This Mac as its enrolment names it.
    const std::string& deviceName;
    const std::optional<std::string>& hardwareHint;
    // Telemetry of this device's removal.
    const std::function<void()>& revoked;
  };
  ModelAccount(ModelShared& model, Setup setup) : model_(model), setup_(setup) {}
  ModelAccount(const ModelAccount&) = delete;
  ModelAccount& operator=(const ModelAccount&) = delete;

  // The model's loop and clock, for the sign-in flow's own tasks and waits.
  platform::async::Executor& executor() { return model_.executor(); }
  Date now() const { return model_.now(); }
  // The account as last loaded (the model keeps it, for the shell too).
  const std::optional<Account>& account() const { return model_.account(); }
  bool isRefreshing() const { return isRefreshing_; }
  const std::optional<std::string>& accountUnavailable() const { return accountUnavailable_; }
  const std::optional<std::string>& thisDeviceId() const { return thisDeviceId_; }
  const std::optional<std::string>& signedOutReason() const { return signedOutReason_; }
  bool accountRetryRunning() const { return retry_.has_value(); }
  // When the account last loaded, on the model's clock.
  Date accountCheckedAt() const { return checkedAt_; }
  // The loaded account's user, else the saved session's.
  std::optional<User> user();

  // The session into the vault's cache, first forgetting a failed read (a
  // new need: one more unlock prompt).
  platform::async::Task<void> loadSession();
  // This device's id for `userId` as the secure store keeps it.
  platform::async::Task<void> readThisDevice(ModelShared::Life life, std::string userId);
  // This Mac's device id and key for the session's user, enrolled once.
  platform::async::Task<std::pair<std::string, DeviceIdentity>> enrolledDevice(
      SavedSession session);

  // Loading, and keeping it fresh while a view shows it. A refresh is the
  // user's load: neither quiet nor a fresh sign-in.
  platform::async::Task<void> loadAccount(AccountLoad how);
  platform::async::Task<void> refresh();
  void accountViewAppeared();
  void accountViewDisappeared();

  // Changes and sign-out.
  platform::async::Task<void> signOut();
  // This device was removed from the account: its key goes, then the session.
  platform::async::Task<void> deviceRemoved();
  platform::async::Task<void> removeDevice(Device device);
  platform::async::Task<void> changeName(std::string name);
  static void checkPasswordChange(const std::string& newPassword, const std::string& confirm);
  platform::async::Task<void> changePassword(PasswordProof proof, std::string newPassword,
                                             std::string confirm);
  platform::async::Task<int64_t> requestPasswordCode();
  // One account call under the 401 rule: a service 401 starts the sign-out
  // and every failure is thrown on; none once the model is gone.
  template <class T>
  platform::async::Task<std::optional<T>> call(ModelShared::Life life,
                                               std::function<T(ApiRoutes&)> route);

  // Sign-in.
  static std::string validEmail(const std::string& address);
  static void checkNewPassword(const std::string& password);
  platform::async::Task<SignInMethod> startSignIn(std::string email);
  platform::async::Task<int64_t> startPasswordReset(std::string email);
  void prepareSignInCheck();
  platform::async::Task<void> signIn(std::string email, std::string password);
  platform::async::Task<bool> verifyCode(std::string email, std::string code, std::string password,
                                         bool reset);
  platform::async::Task<BrowserSignIn> startBrowserSignIn();
  platform::async::Task<void> finishBrowserSignIn(BrowserSignIn start);

  // The feedback draft, kept for the user who wrote it.
  const std::string& feedbackDraftText() const { return feedbackDraftText_; }
  std::string feedbackDraft();
  void setFeedbackDraft(std::string text);
  void setFeedbackDraft(std::string text, std::optional<std::string> owner);
  void feedbackSent() { feedbackDraftText_.clear(); }

  // The model is going: the loops stop and the sign-in check stops hashing.
  void stop();

 private:
  using Life = ModelShared::Life;
  struct Check;
  // The bodies of the operations above; each leaves once `life` is gone.
  platform::async::Task<void> loadRun(Life life, AccountLoad how);
  platform::async::Task<void> signOutRun(Life life);
  platform::async::Task<void> removeDeviceRun(Life life, Device device);
  platform::async::Task<void> changeNameRun(Life life, std::string name);
  platform::async::Task<void> changePasswordRun(Life life, PasswordProof proof,
                                                std::string newPassword, std::string confirm);
  platform::async::Task<int64_t> requestPasswordCodeRun(Life life);
  platform::async::Task<SignInMethod> startSignInRun(Life life, std::string email);
  platform::async::Task<int64_t> startPasswordResetRun(Life life, std::string email);
  platform::async::Task<void> signInRun(Life life, std::string email, std::string password);
  platform::async::Task<bool> verifyCodeRun(Life life, std::string email, std::string code,
                                            std::string password, bool reset);
  platform::async::Task<BrowserSignIn> startBrowserSignInRun(Life life);
  platform::async::Task<void> finishBrowserSignInRun(Life life, BrowserSignIn start);
  platform::async::Task<std::optional<std::string>> enrolledDeviceIdOffLoop(std::string userId);
  void handleAccountError(const TivaneError& e, AccountLoad how);
  void signOutSoon();
  static platform::async::Task<void> signOutTask(ModelAccount* self, Life life);
  void retryUntilLoaded();
  static platform::async::Task<void> retryLoop(ModelAccount* self, Life life);
  static platform::async::Task<void> liveReloadLoop(ModelAccount* self, Life life);
  // The account's copy; the caller saves the session off the loop.
  void replaceUser(const User& u);
  platform::async::Task<void> throwing401(std::exception_ptr e);
  platform::async::Task<void> changeUser(Life life, std::string token,
                                         std::function<User(ApiRoutes&)> route);
  platform::async::Task<void> beginSession(std::string token, User user);
  platform::async::Task<SignInStartResponse> startWithCheck(std::string email,
                                                            std::optional<std::string> purpose);
  platform::async::Task<std::optional<AuthProof>> takeSignInCheck();
  std::shared_ptr<Check> solvedCheck();
  // The secure store's calls, on a thread of their own: a locked keyring's
  // prompt or a slow bus never stalls the main executor.
  template <class T>
  platform::async::Task<T> onKeyring(std::function<T()> fn) {
    platform::async::Offload<T> job = platform::async::offload(model_.keyringPool(), std::move(fn));
    if constexpr (std::is_void_v<T>) {
      co_await job;
    } else {
      T r = co_await job;
      co_return r;
    }
  }

  ModelShared& model_;
  const Setup setup_;
  bool isRefreshing_ = false;
  std::optional<std::string> accountUnavailable_;
  std::optional<std::string> thisDeviceId_;
  std::optional<std::string> signedOutReason_;
  int views_ = 0;
  std::optional<std::shared_ptr<platform::async::CancelState>> liveUpdates_;
  Date checkedAt_ = Date::distantPast();
  std::optional<std::shared_ptr<platform::async::CancelState>> retry_;
  std::string feedbackDraftText_;
  std::optional<std::string> feedbackDraftOwner_;
  std::shared_ptr<Check> signInCheck_;
  // A device enrolled in this run whose key the secure store refused.
  struct UnsavedDevice {
    std::string userId;
    std::string id;
    DeviceIdentity identity;
  };
  std::optional<UnsavedDevice> unsavedDevice_;
};

}  // namespace tivane::kit
