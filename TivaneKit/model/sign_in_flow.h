#pragma once

// The state machine behind the signed-out window: what the person typed,
// which step is on screen, whether a request runs, the one message under the
// form, the resend cool-down and a pending browser sign-in. Every request
// goes through the model's sign-in operations; the flow only decides what to
// ask, guards against double submission and turns failures into messages.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TivaneKit/model/model_account.h"

namespace tivane::kit {

class SignInFlow {
 public:
  enum class Step { welcome, email, password, code, browser };
  enum class Mode { signIn, create };
  struct Message {
    enum class Kind { error, info, confirmation };
    Kind kind;
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };
  using Opener = std::function<bool(const std::string& url)>;
  static constexpr double kResendDelay = 60;

  explicit SignInFlow(ModelAccount& model) : model_(model) {}
  ~SignInFlow();
  SignInFlow(const SignInFlow&) = delete;
  SignInFlow& operator=(const SignInFlow&) = delete;

  // Settable by the screen.
  std::string email, password, code, newPassword;
  bool showPassword = false;

  Step step() const { return step_; }
  Mode mode() const { return mode_; }
  const std::string& chosenEmail() const { return chosenEmail_; }
  bool newAccount() const { return newAccount_; }
  bool reset() const { return reset_; }
  bool busy() const { return busy_; }
  bool sendingReset() const { return sendingReset_; }
  bool resending() const { return resending_; }
  const std::optional<Date>& resendAt() const { return resendAt_; }
  const std::optional<Message>& message() const { return message_; }
  bool serviceUnreachable() const { return serviceUnreachable_; }
  const std::optional<BrowserSignIn>& browser() const { return browser_; }
  bool browserFailed() const { return browserFailed_; }

  // The first six ASCII digits of `text`.
  static std::string digits(const std::string& text);
  std::string codeDigits() const { return digits(code); }
  bool canVerify() const;
  int64_t secondsUntilResend(Date at) const;

  void choose(Mode m);
  void switchMode(Mode m) { choose(m); }
  async::Task<void> continueWithEmail();
  async::Task<void> signInWithPassword();
  async::Task<void> forgotPassword();
  async::Task<void> verifyCode();
  async::Task<void> resendCode();
  void changeEmail();
  void back();
  void stepBack();
  void signInWithBrowser(Opener open);
  void openBrowserAgain(const Opener& open);
  void cancelBrowserSignIn();
  void recoveryCodeAdded();

 private:
  void clearMessage();
  void show(std::exception_ptr e);
  void browserDidNotOpen(const std::string& url);
  static async::Task<void> browserTask(ModelAccount* model, async::Task<BrowserSignIn> start,
                                       std::weak_ptr<int> life, SignInFlow* flow, Opener open);

  ModelAccount& model_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  Step step_ = Step::welcome;
  Mode mode_ = Mode::signIn;
  std::string chosenEmail_;
  bool newAccount_ = false;
  bool reset_ = false;
  bool busy_ = false;
  bool sendingReset_ = false;
  bool resending_ = false;
  std::optional<Date> resendAt_;
  std::optional<Message> message_;
  bool serviceUnreachable_ = false;
  std::optional<BrowserSignIn> browser_;
  bool browserFailed_ = false;
  std::shared_ptr<async::CancelState> browserTask_;
  Step stepBeforeBrowser_ = Step::email;
};

}  // namespace tivane::kit
