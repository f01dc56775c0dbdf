/*
 * Turns the model's helper requests and the uninstall command into modal alerts and acts on the
 * button chosen. A change notification reaches changed(), which passes a new prompt through
 * present() to explain(); there the answer starts the install task or dismisses the prompt.
 * Uninstall takes the same present() route, then continues as a coroutine. Deferred steps hold a
 * weak reference to life_ to notice that the object has gone.
 */
#include "TivaneMac/helper_prompts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneMac/app_connect_model.h"
#include "TivaneUI/login_item.h"

namespace tivane::ui {

using kit::L10n;

Alert Alert::helper(kit::HelperPrompt p) {
  Alert a;
  if (p == kit::HelperPrompt::install) {
    a.title = L10n::tr("Set up Tivane VPN");
    a.message = L10n::tr(
        "To connect, Tivane VPN installs a small helper that creates the VPN connection. Your Mac "
        "asks for its "
        "password once.");
  } else {
    a.title = L10n::tr("Update the connection helper");
    a.message = L10n::tr(
        "Tivane VPN was updated and needs to update its connection helper. Your Mac asks for its "
        "password once.");
  }
  // The order is a contract with explain(): index 0 starts the install, while any other answer, 1
  // for Cancel or -1 for a closed box, dismisses the prompt.
  a.buttons = {L10n::tr("Continue"), L10n::tr("Cancel")};
  return a;
}

Alert Alert::uninstallConfirmation() {
  Alert a;
  a.style = Style::warning;
  a.title = L10n::tr("Uninstall Tivane VPN?");
  a.message = L10n::tr(
      "Tivane VPN disconnects, removes its connection helper and moves to the Trash. Your account "
      "and plan stay. "
      "Your Mac asks for its password once.");
  a.buttons = {L10n::tr("Uninstall"), L10n::tr("Cancel")};
  a.firstDestructive = true;
  return a;
}

Alert Alert::uninstallFailure(const std::string& message) {
  Alert a;
  a.style = Style::warning;
  a.title = L10n::tr("Tivane VPN could not be uninstalled");
  a.message = message;
  a.buttons = {L10n::tr("OK")};
  return a;
}

int runAlertModally(const Alert& a) {
  QMessageBox box(
      a.style == Alert::Style::warning ? QMessageBox::Warning : QMessageBox::Information,
      QString::fromStdString(a.title), QString::fromStdString(a.message));
  box.setWindowModality(Qt::ApplicationModal);
  std::vector<QPushButton*> buttons;
  for (size_t i = 0; i < a.buttons.size(); ++i) {
    const auto role =
        i == 0 ? (a.firstDestructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole)
               : QMessageBox::RejectRole;
    buttons.push_back(box.addButton(QString::fromStdString(a.buttons[i]), role));
  }
  // After a destructive first choice, Return and Escape take the other one,
  // even while the focus is on the destructive button.
  if (a.firstDestructive && buttons.size() > 1) {
    buttons[0]->setAutoDefault(false);
    box.setDefaultButton(buttons[1]);
    box.setEscapeButton(buttons[1]);
  }
  QApplication::setActiveWindow(&box);
  box.exec();
  // The answer is the position in a.buttons, so callers compare numbers and not translated labels;
  // for the uninstall question Escape reports button 1.
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  }
  return -1;
}

HelperPrompts::HelperPrompts(QtExecutor& executor, ChangeListeners& changes, Runner run)
    : executor_(executor),
      changes_(changes),
      run_(run ? std::move(run) : Runner(runAlertModally)) {}

HelperPrompts::~HelperPrompts() = default;

void HelperPrompts::watch(kit::AppModel& model) {
  if (model_ == &model) return;
  model_ = &model;
  // Forgetting the previous model's prompt lets the changed() call below show this model's pending
  // one even when both are equal.
  last_.reset();
  ++subscriptions_;
  changes_.add(this, [this] { changed(); });
  // A prompt already pending shows too.
  changed();
}

void HelperPrompts::changed() {
  if (!model_) return;
  const auto p = model_->helperPrompt();
  if (p == last_) return;  // equal values in a row show once
  // Storing an empty prompt too re-arms the check: install, install, none, install presents twice,
  // at the first and the last.
  last_ = p;
  if (!p) return;
  const kit::HelperPrompt prompt = *p;
  present([this, prompt] { explain(prompt); });
}

void HelperPrompts::present(std::function<void()> block) {
  // The next turn of the event loop with no menu open and no other modal
  // window up: a nested loop (an alert, a menu) runs timers too, so the
  // alert waits until that has closed.
  std::weak_ptr<int> life = life_;
  QTimer::singleShot(0, this, [this, life, block = std::move(block)]() mutable {
    if (life.expired()) return;
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) {
      // The retry goes through present() again, so both conditions are tested afresh about every
      // 100 ms until nothing is open.
      QTimer::singleShot(100, this, [this, life, block = std::move(block)]() mutable {
        if (!life.expired()) present(std::move(block));
      });
      return;
    }
    block();
  });
}

void HelperPrompts::explain(kit::HelperPrompt p) {
  if (!model_ || model_->helperPrompt() != p) return;  // answered or withdrawn meanwhile
  kit::AppModel& model = *model_;
  const int answer = run_(Alert::helper(p));
  if (answer == 0) {
    startTask(executor_, model.installHelper());
  } else {
    model.dismissHelperPrompt();
  }
}

void HelperPrompts::confirmUninstall(kit::AppModel& model) {
  kit::AppModel* m = &model;
  present([this, m] { uninstall(*m); });
}

void HelperPrompts::uninstall(kit::AppModel& model) {
  if (run_(Alert::uninstallConfirmation()) != 0) return;
  std::weak_ptr<int> life = life_;
  // The lambda captures nothing and takes everything as parameters, because those are copied into
  // the coroutine frame, while the closure itself is gone by the time the task resumes after a
  // suspension.
  auto run = [](HelperPrompts* self, std::weak_ptr<int> life,
                kit::AppModel* m) -> platform::async::Task<void> {
    std::optional<kit::TivaneError> failure;
    try {
      co_await m->uninstall();
    } catch (...) {
      failure = kit::TivaneError::from(std::current_exception());
    }
    // The object may have been destroyed while the uninstall was awaited, so this test comes
    // before any use of self.
    if (life.expired()) co_return;
    if (!failure) {
      LoginItem::setEnabled(LoginItem::Place::standard(), false);
      if (self->terminate) self->terminate();
      co_return;
    }
    // A cancelled uninstall ends quietly: no alert, the login item unchanged and the app still
    // running.
    if (failure->kind() == kit::TivaneError::Kind::local &&
        failure->localFailure() == kit::LocalFailure::cancelled) {
      co_return;
    }
    const std::string text = kit::ErrorMessages::message(*failure);
    // The alert opens after this coroutine has finished, so the lambda holds its own copy of the
    // text.
    self->present([self, text] { self->run_(Alert::uninstallFailure(text)); });
  };
  startTask(executor_, run(this, life, &model));
}

}  // namespace tivane::ui
