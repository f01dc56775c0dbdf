/*
 * Runs the signed-out window's steps by asking the model and turning each answer into a step, a
 * message or both. The email path goes from choose() to continueWithEmail(), whose answer leads to
 * the password or the code step; signInWithPassword() or verifyCode() ends it, and success there
 * leaves the step as it is. Later requests use chosenEmail_, the address the model answered for,
 * not the editable field. The request handlers test busy_ or resending_ before they set their own
 * flag, and clear it at the end. The browser path is a spawned task that may outlive the flow, so
 * it checks for cancellation and life_ before it touches a field.
 */
#include "TivaneKit/model/sign_in_flow.h"

#include <cmath>

#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"

namespace tivane::kit {

namespace {

// Strips ASCII blanks at both ends and keeps inner ones. For a text of blanks alone, b reaches e
// and the result is empty, which continueWithEmail() refuses.
std::string trimmed(const std::string& s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Asks the model's own check, so that canVerify() and verifyCode() apply the same rule as the
// model. Only a TivaneError counts as "does not fit"; any other exception passes through.
bool passwordFits(const std::string& p) {
  try {
    ModelAccount::checkNewPassword(p);
    return true;
  } catch (const TivaneError&) {
    return false;
  }
}

// None for a failure that is not of kind api, so a comparison with a code is then simply false.
std::optional<std::string> apiCode(std::exception_ptr e) {
  TivaneError t = TivaneError::from(e);
  if (t.kind() != TivaneError::Kind::api) return std::nullopt;
  return t.code();
}

}  // namespace

SignInFlow::~SignInFlow() = default;

std::string SignInFlow::digits(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Other characters are skipped, not refused, so a pasted "123 456" gives "123456"; digits
    // after the sixth are dropped.
    if (c >= '0' && c <= '9' && out.size() < 6) out += c;
  }
  return out;
}

bool SignInFlow::canVerify() const { return digits(code).size() == 6 && passwordFits(newPassword); }

int64_t SignInFlow::secondsUntilResend(Date at) const {
  if (!resendAt_) return 0;
  // Rounded up, so that 0 means the cool-down is really over: with 0.2 left this gives 1, and
  // resendCode() still refuses.
  double left = std::ceil(*resendAt_ - at);
  return left > 0 ? static_cast<int64_t>(left) : 0;
}

void SignInFlow::clearMessage() {
  message_.reset();
  serviceUnreachable_ = false;
}

void SignInFlow::show(std::exception_ptr e) {
  TivaneError t = TivaneError::from(e);
  message_ = Message{Message::Kind::error, ErrorMessages::message(t)};
  // Assigned on each failure, so an earlier network error does not linger behind a later one of
  // another kind.
  serviceUnreachable_ = t.kind() == TivaneError::Kind::network || t.kind() == TivaneError::Kind::timeout;
}

void SignInFlow::browserDidNotOpen(const std::string& url) {
  message_ = Message{Message::Kind::info, L10n::tr("The browser could not be opened. Open this page yourself: %@", std::vector<FormatArg>{url})};
  serviceUnreachable_ = false;
}

void SignInFlow::choose(Mode m) {
  if (busy_) return;
  mode_ = m;
  clearMessage();
  step_ = Step::email;
  model_.prepareSignInCheck();
}

async::Task<void> SignInFlow::continueWithEmail() {
  std::string address = trimmed(email);
  if (busy_ || address.empty()) co_return;
  // Set before the first co_await, so a second submission during the wait finds it. The catch
  // below stores the failure instead of leaving, so the last line clears the flag on both
  // outcomes.
  busy_ = true;
  clearMessage();
  std::exception_ptr failure;
  std::optional<SignInMethod> how;
  try {
    async::Task<SignInMethod> t = model_.startSignIn(address);
    SignInMethod m = co_await std::move(t);
    how = m;
  } catch (...) {
    failure = std::current_exception();
  }
  if (how) {
    // The text that was sent, since the screen may have changed `email` during the wait.
    chosenEmail_ = address;
    code.clear();
    if (how->kind == SignInMethod::Kind::code) {
      newAccount_ = how->newAccount;
      reset_ = false;
      newPassword.clear();
      resendAt_ = model_.now() + kResendDelay;
      step_ = Step::code;
      // The message explains an outcome the person did not ask for: signing in without an account,
      // or an existing account that still lacks a password. Creating a new account as asked shows
      // none.
      if (newAccount_ && mode_ == Mode::signIn) {
        message_ = Message{Message::Kind::info,
                           L10n::tr("There's no account with this email yet. We're creating one for you.")};
      } else if (!newAccount_) {
        message_ = Message{Message::Kind::info,
                           L10n::tr("Your account now needs a password. Create one to finish signing in.")};
      }
    } else {
      newAccount_ = false;
      step_ = Step::password;
      if (mode_ == Mode::create)
        message_ =
            Message{Message::Kind::info, L10n::tr("This email already has an account. Sign in with your password.")};
    }
  } else {
    show(failure);
  }
  busy_ = false;
}

async::Task<void> SignInFlow::signInWithPassword() {
  // The password is tested and sent as typed, without the trimming the address gets.
  if (busy_ || chosenEmail_.empty() || password.empty()) co_return;
  busy_ = true;
  clearMessage();
  std::exception_ptr failure;
  try {
    async::Task<void> t = model_.signIn(chosenEmail_, password);
    co_await std::move(t);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    show(failure);
  } else {
    // After a failure the password stays in its field, ready to be corrected.
    password.clear();
  }
  busy_ = false;
}

async::Task<void> SignInFlow::forgotPassword() {
  if (busy_ || step_ != Step::password || chosenEmail_.empty()) co_return;
  busy_ = true;
  // Set besides busy_, because signing in with the password runs from the same step and sets busy_
  // alone.
  sendingReset_ = true;
  clearMessage();
  std::exception_ptr failure;
  try {
    async::Task<int64_t> t = model_.startPasswordReset(chosenEmail_);
    int64_t lifetime = co_await std::move(t);
    (void)lifetime;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    show(failure);
  } else {
    password.clear();
    code.clear();
    newPassword.clear();
    showPassword = false;
    newAccount_ = false;
    // Remembered for the code step: verifyCode() passes it to the model, and resendCode() picks
    // the request to repeat by it.
    reset_ = true;
    resendAt_ = model_.now() + kResendDelay;
    step_ = Step::code;
  }
  busy_ = false;
  sendingReset_ = false;
}

async::Task<void> SignInFlow::verifyCode() {
  std::string six = digits(code);
  if (busy_ || six.size() < 6) co_return;
  // Tested before busy_ is set, so a password that does not fit costs no request and needs no
  // clean-up.
  if (!passwordFits(newPassword)) {
    show(std::make_exception_ptr(TivaneError::local(LocalFailure::newPasswordLength)));
    co_return;
  }
  busy_ = true;
  clearMessage();
  std::exception_ptr failure;
  try {
    async::Task<bool> t = model_.verifyCode(chosenEmail_, six, newPassword, reset_);
    bool created = co_await std::move(t);
    (void)created;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // What is cleared depends on what became useless. USE_PASSWORD ends the code step, so both
    // fields go; a wrong or expired code loses just the code and keeps the new password; after any
    // other failure both stay for another try.
    auto c = apiCode(failure);
    if (c == "USE_PASSWORD") {
      code.clear();
      newPassword.clear();
      step_ = Step::password;
    } else if (c == "INVALID_CODE" || c == "CODE_EXPIRED") {
      code.clear();
    }
    show(failure);
  } else {
    code.clear();
    newPassword.clear();
  }
  busy_ = false;
}

async::Task<void> SignInFlow::resendCode() {
  if (busy_ || resending_ || step_ != Step::code || secondsUntilResend(model_.now()) > 0) co_return;
  // A resend leaves busy_ alone and has its own flag; changeEmail() is refused while either is
  // set.
  resending_ = true;
  clearMessage();
  std::exception_ptr failure;
  bool sent = false;
  try {
    if (reset_) {
      async::Task<int64_t> t = model_.startPasswordReset(chosenEmail_);
      int64_t lifetime = co_await std::move(t);
      (void)lifetime;
      sent = true;
    } else {
      async::Task<SignInMethod> t = model_.startSignIn(chosenEmail_);
      SignInMethod m = co_await std::move(t);
      // Asking again may be answered with the password method. Then no code was sent, and the flow
      // moves to the password step below without a confirmation.
      sent = m.kind == SignInMethod::Kind::code;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The refusal restarts the full 60 seconds from now, so the same request is not repeated at
    // once.
    if (apiCode(failure) == "CODE_TOO_SOON") resendAt_ = model_.now() + kResendDelay;
    show(failure);
  } else if (sent) {
    code.clear();
    resendAt_ = model_.now() + kResendDelay;
    message_ = Message{Message::Kind::confirmation, L10n::tr("A new code is on its way. Check your email.")};
    serviceUnreachable_ = false;
  } else {
    step_ = Step::password;
  }
  resending_ = false;
}

void SignInFlow::changeEmail() {
  if (busy_ || resending_) return;
  // Puts the address in use back into the field for editing. All that belonged to it, the
  // cool-down included, is dropped below.
  email = chosenEmail_;
  password.clear();
  newPassword.clear();
  code.clear();
  showPassword = false;
  reset_ = false;
  resendAt_.reset();
  clearMessage();
  step_ = Step::email;
  model_.prepareSignInCheck();
}

void SignInFlow::back() {
  // Comes before the busy_ test, because a browser sign-in that is starting holds busy_ and must
  // still be possible to leave.
  if (step_ == Step::browser) {
    cancelBrowserSignIn();
    return;
  }
  if (busy_) return;
  clearMessage();
  step_ = Step::welcome;
}

// Goes back a single step, so password and code lead to the email step, whereas back() leads from
// them to the welcome step.
void SignInFlow::stepBack() {
  switch (step_) {
    case Step::welcome:
      return;
    case Step::email:
      back();
      return;
    case Step::password:
    case Step::code:
      changeEmail();
      return;
    case Step::browser:
      cancelBrowserSignIn();
      return;
  }
}

void SignInFlow::signInWithBrowser(Opener open) {
  // A restart from the browser step keeps the step remembered first; otherwise cancelling would
  // return to the browser step itself.
  if (step_ != Step::browser) stepBeforeBrowser_ = step_;
  if (browserTask_) browserTask_->cancel();
  step_ = Step::browser;
  browser_.reset();
  browserFailed_ = false;
  clearMessage();
  busy_ = true;
  browserTask_ = std::make_shared<async::CancelState>();
  // The model's operation is made now and holds the model's life from here:
  // the task's first turn may come after the model went.
  async::spawn(model_.executor(),
               browserTask(&model_, model_.startBrowserSignIn(), life_, this, std::move(open)),
               browserTask_);
}

// Static, with all it needs passed in, because the flow may be destroyed while the task waits;
// `flow` may be used only after `life` was checked.
async::Task<void> SignInFlow::browserTask(ModelAccount* model, async::Task<BrowserSignIn> start,
                                          std::weak_ptr<int> life, SignInFlow* flow, Opener open) {
  std::exception_ptr failure;
  try {
    BrowserSignIn record = co_await std::move(start);
    // A cancelled task leaves without touching the flow, whose fields may already belong to a
    // newer attempt.
    bool c = co_await async::isCancelled();
    if (c) co_return;
    // A flow that is gone only loses its fields; the sign-in goes on.
    if (!life.expired()) {
      flow->browser_ = record;
      // The wait for the person in the browser does not count as busy; only fetching the record
      // does.
      flow->busy_ = false;
      if (open && !open(record.url.text)) flow->browserDidNotOpen(record.url.text);
    }
    async::Task<void> finish = model->finishBrowserSignIn(record);
    co_await std::move(finish);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Done out here because co_await is not allowed inside a catch handler.
  bool c = co_await async::isCancelled();
  if (c || life.expired()) co_return;
  // Rethrown just to tell a cancellation, which shows nothing, from a real failure, which goes on
  // below.
  try {
    std::rethrow_exception(failure);
  } catch (const async::TaskCancelled&) {
    co_return;
  } catch (...) {
  }
  flow->busy_ = false;
  // The step stays at browser, and openBrowserAgain() does nothing from here on.
  flow->browserFailed_ = true;
  flow->show(failure);
}

void SignInFlow::openBrowserAgain(const Opener& open) {
  if (!browser_ || browserFailed_) return;
  if (open && open(browser_->url.text)) {
    clearMessage();
  } else {
    browserDidNotOpen(browser_->url.text);
  }
}

void SignInFlow::cancelBrowserSignIn() {
  if (browserTask_) browserTask_->cancel();
  browserTask_.reset();
  browser_.reset();
  browserFailed_ = false;
  // Cleared here because the cancelled task returns without doing so.
  busy_ = false;
  clearMessage();
  step_ = stepBeforeBrowser_;
}

void SignInFlow::recoveryCodeAdded() {
  message_ = Message{Message::Kind::confirmation, L10n::tr("Code added")};
  serviceUnreachable_ = false;
}

}  // namespace tivane::kit
