/*
 * Puts a shared sign-in flow behind the screen's interface. Actions change the flow and then
 * announce it through notify(), while typed text is stored without an announcement. Operations
 * that return a task go through start(), which spawns them on the executor and wraps them so that
 * the flow lives as long as the task. notify() also decides whether the countdown timer runs.
 */
#include "TivaneUI/model/sign_in_screen.h"

namespace tivane::ui {

FlowScreen::FlowScreen(kit::AppModel& model, QtExecutor& executor, kit::SignInFlow::Opener opener,
                       std::optional<std::string> developmentBase)
    : model_(model),
      executor_(executor),
      opener_(std::move(opener)),
      base_(std::move(developmentBase)),
      flow_(std::make_shared<kit::SignInFlow>(model.accountPart())),
      recovery_(model, executor) {
  // Each tick goes through notify(), which stops the timer again once the wait is over or the step
  // is no longer code.
  countdown_.setInterval(1000);
  QObject::connect(&countdown_, &QTimer::timeout, [this] { notify(); });
}

FlowScreen::~FlowScreen() = default;

void FlowScreen::recoveryCodeAdded() {
  flow_->recoveryCodeAdded();
  notify();
}

void FlowScreen::notify() {
  if (secondsUntilResend() > 0 && step() == Step::code) {
    // Starting an active QTimer begins its second anew, so frequent calls to notify() could hold
    // the tick back without this check.
    if (!countdown_.isActive()) countdown_.start();
  } else {
    countdown_.stop();
  }
  changed();
}

namespace {

// The unnamed argument is copied into the coroutine's frame: that copy keeps the flow alive until
// t has finished, and dropping it as unused would break this.
platform::async::Task<void> keeping(std::shared_ptr<kit::SignInFlow>,
                                    platform::async::Task<void> t) {
  try {
    co_await std::move(t);
  } catch (...) {
    // The flow reports its failures as its message; a cancellation ends it.
  }
}

}  // namespace

void FlowScreen::start(platform::async::Task<void> t) {
  platform::async::spawn(executor_, keeping(flow_, std::move(t)));
  notify();
}

std::optional<std::string> FlowScreen::browserCode() const {
  if (!flow_->browser()) return std::nullopt;
  return flow_->browser()->code;
}

int64_t FlowScreen::secondsUntilResend() const { return flow_->secondsUntilResend(model_.clock()); }

std::string FlowScreen::text(int field) const {
  switch (field) {
    case SignInView::email:
      return flow_->email;
    case SignInView::password:
      return flow_->password;
    case SignInView::code:
      return flow_->code;
    case SignInView::newPassword:
      return flow_->newPassword;
  }
  return {};
}

// An unknown field is ignored here, and text() answers it with an empty string.
void FlowScreen::setText(int field, const std::string& value) {
  switch (field) {
    case SignInView::email:
      flow_->email = value;
      break;
    case SignInView::password:
      flow_->password = value;
      break;
    case SignInView::code:
      flow_->code = value;
      break;
    case SignInView::newPassword:
      flow_->newPassword = value;
      break;
  }
}

void FlowScreen::choose(Mode m) {
  flow_->choose(m);
  notify();
}

void FlowScreen::stepBack() {
  flow_->stepBack();
  notify();
}

void FlowScreen::signInWithBrowser() {
  flow_->signInWithBrowser(opener_);
  notify();
}

void FlowScreen::openBrowserAgain() {
  flow_->openBrowserAgain(opener_);
  notify();
}

void FlowScreen::cancelBrowserSignIn() {
  flow_->cancelBrowserSignIn();
  notify();
}

void FlowScreen::toggleShowPassword() {
  flow_->showPassword = !flow_->showPassword;
  notify();
}

}  // namespace tivane::ui
