#pragma once

// The sign-in screen over the app's own flow: reads map onto SignInFlow and
// the model's account part, recovery codes go to AppModel, operations start the flow's tasks on the
// Qt executor, and every turn of the executor or change of the model refreshes the screen, so the
// states that the flow passes through inside a task show as they happen.

#include <memory>
#include <optional>
#include <string>

#include <QTimer>

#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/sign_in_flow.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/model/app_pages.h"
#include "TivaneUI/sign_in_view.h"

namespace tivane::ui {

class FlowScreen : public SignInScreen {
 public:
  // `developmentBase` is the service base when it overrides the built-in one.
  FlowScreen(kit::AppModel& model, QtExecutor& executor, kit::SignInFlow::Opener opener,
             std::optional<std::string> developmentBase);
  ~FlowScreen() override;
  kit::SignInFlow& flow() { return *flow_; }
  // The owner calls this on every change of the model.
  void notify();

  Step step() const override { return flow_->step(); }
  Mode mode() const override { return flow_->mode(); }
  bool newAccount() const override { return flow_->newAccount(); }
  bool reset() const override { return flow_->reset(); }
  bool busy() const override { return flow_->busy(); }
  bool sendingReset() const override { return flow_->sendingReset(); }
  bool resending() const override { return flow_->resending(); }
  std::optional<Message> message() const override { return flow_->message(); }
  std::optional<std::string> signedOutReason() const override {
    return model_.accountPart().signedOutReason();
  }
  std::optional<std::string> developmentBase() const override { return base_; }
  std::string chosenEmail() const override { return flow_->chosenEmail(); }
  bool showPassword() const override { return flow_->showPassword; }
  std::optional<std::string> browserCode() const override;
  bool browserFailed() const override { return flow_->browserFailed(); }
  int64_t secondsUntilResend() const override;
  bool canVerify() const override { return flow_->canVerify(); }
  std::string text(int field) const override;
  void setText(int field, const std::string& value) override;

  void choose(Mode m) override;
  void stepBack() override;
  void continueWithEmail() override { start(flow_->continueWithEmail()); }
  void signInWithPassword() override { start(flow_->signInWithPassword()); }
  void forgotPassword() override { start(flow_->forgotPassword()); }
  void verifyCode() override { start(flow_->verifyCode()); }
  void resendCode() override { start(flow_->resendCode()); }
  void signInWithBrowser() override;
  void openBrowserAgain() override;
  void cancelBrowserSignIn() override;
  void toggleShowPassword() override;
  bool serviceUnreachable() const override { return flow_->serviceUnreachable(); }
  RecoveryCodeTarget* recoveryCodes() override { return &recovery_; }
  void recoveryCodeAdded() override;

 private:
  void start(platform::async::Task<void> t);
  kit::AppModel& model_;
  QtExecutor& executor_;
  kit::SignInFlow::Opener opener_;
  std::optional<std::string> base_;
  // Shared with the tasks it runs: a task that resumes after the screen is
  // gone still finds its flow.
  std::shared_ptr<kit::SignInFlow> flow_;
  AppRecoveryCodes recovery_;
  QTimer countdown_;  // a tick a second while a resend waits
};

}  // namespace tivane::ui
