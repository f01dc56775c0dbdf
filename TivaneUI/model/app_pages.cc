/*
 * Turns the model's coroutine tasks into the callback style the pages use. Each asynchronous
 * method wraps the model's task in one of the small coroutines below and spawns that on the
 * executor. The wrapper awaits the task, turns an exception into text, a failure value or an empty
 * result, and then calls done, so no exception of the task reaches the executor. The wrappers
 * differ in how they translate errors. The appearance methods need no task and only map one enum
 * to the other.
 */
#include "TivaneUI/model/app_pages.h"

#include "TivaneKit/error.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/recovery_code.h"

namespace tivane::ui {
namespace {

using platform::async::Task;

// The model reports its own failures (its notice); these only end.
Task<void> quietly(Task<void> t) {
  // Whatever the task throws ends here, so a page that starts such an operation learns of a
  // failure only through the model's state.
  try {
    co_await std::move(t);
  } catch (...) {
  }
}

// done runs after the try block, once the task has ended either way, and gets nullopt on success.
// It must hold a function, and what it throws itself is not caught here. The same holds for the
// other wrappers with a callback.
Task<void> renaming(Task<void> t, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> problem;
  try {
    co_await std::move(t);
  } catch (const kit::TivaneError& e) {
    // A TivaneError gets the service wording; the handler below gives other exceptions the general
    // one. The specific handler has to come first, as the catch-all would take everything.
    problem = kit::ErrorMessages::serviceMessage(e);
  } catch (...) {
    problem = kit::ErrorMessages::message(std::current_exception());
  }
  done(std::move(problem));
}

Task<void> changing(Task<void> t, std::function<void(std::optional<PasswordModel::Failure>)> done) {
  std::optional<PasswordModel::Failure> failure;
  try {
    co_await std::move(t);
  } catch (const kit::TivaneError& e) {
    failure = PasswordModel::Failure{kit::ErrorMessages::message(e), std::nullopt};
    // The code is passed on only for an api error. With other kinds it stays nullopt and the page
    // has just the message to go by.
    if (e.kind() == kit::TivaneError::Kind::api) failure->code = e.code();
  } catch (...) {
    failure =
        PasswordModel::Failure{kit::ErrorMessages::message(std::current_exception()), std::nullopt};
  }
  done(std::move(failure));
}

// The number the task yields is dropped: the caller learns only whether the request failed and
// why.
Task<void> asking(Task<int64_t> t, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> problem;
  try {
    (void)co_await std::move(t);
  } catch (...) {
    problem = kit::ErrorMessages::message(std::current_exception());
  }
  done(std::move(problem));
}

Task<void> installing(Task<std::optional<std::filesystem::path>> t,
                      std::function<void(std::optional<std::filesystem::path>)> done) {
  // Stays empty when the task throws, which the callback cannot tell from a task that ended
  // without a file.
  std::optional<std::filesystem::path> file;
  try {
    file = co_await std::move(t);
  } catch (...) {
  }
  done(std::move(file));
}

// An image that cannot be read does not match.
Task<void> matching(Task<bool> t, std::function<void(bool)> done) {
  bool matches = false;
  try {
    matches = co_await std::move(t);
  } catch (...) {
  }
  done(matches);
}

Task<void> sending(Task<void> t, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> problem;
  try {
    co_await std::move(t);
  } catch (...) {
    problem = kit::ErrorMessages::message(std::current_exception());
  }
  done(std::move(problem));
}

Task<void> addingCode(Task<void> t, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> problem;
  try {
    co_await std::move(t);
  } catch (const kit::RecoveryCode::Refusal& r) {
    // A refusal already carries its text for the user, so it bypasses ErrorMessages.
    problem = r.message();
  } catch (...) {
    problem = kit::ErrorMessages::message(std::current_exception());
  }
  done(std::move(problem));
}

}  // namespace

std::string AppPasswordModel::email() const {
  const auto u = model_.user();
  // Without a signed-in user the address is empty, not an error.
  return u ? u->email : std::string();
}

void AppPasswordModel::changePassword(const kit::PasswordProof& proof, const std::string& fresh,
                                      const std::string& confirmation,
                                      std::function<void(std::optional<Failure>)> done) {
  platform::async::spawn(
      executor_, changing(model_.changePassword(proof, fresh, confirmation), std::move(done)));
}

void AppPasswordModel::requestPasswordCode(std::function<void(std::optional<std::string>)> done) {
  platform::async::spawn(executor_, asking(model_.requestPasswordCode(), std::move(done)));
}

void AppAccountModel::changeName(const std::string& name,
                                 std::function<void(std::optional<std::string>)> done) {
  platform::async::spawn(executor_, renaming(model_.changeName(name), std::move(done)));
}

void AppAccountModel::signOut() { platform::async::spawn(executor_, quietly(model_.signOut())); }

void AppDevicesModel::removeDevice(const kit::Device& device) {
  platform::async::spawn(executor_, quietly(model_.removeDevice(device)));
}

void AppUsageModel::refreshProtection() {
  platform::async::spawn(executor_, quietly(model_.refreshProtection()));
}

// Refreshes the account part, where the usage figures come from; the protection figures have their
// own refresh above.
void AppUsageModel::refresh() { platform::async::spawn(executor_, quietly(account_.refresh())); }

void AppAccountModel::refresh() { platform::async::spawn(executor_, quietly(model_.refresh())); }
void AppDevicesModel::refresh() { platform::async::spawn(executor_, quietly(model_.refresh())); }

void AppUpdateModel::installUpdate(std::function<void(std::optional<std::filesystem::path>)> done) {
  platform::async::spawn(executor_, installing(model_.installUpdate(), std::move(done)));
}

void AppUpdateModel::imageMatches(const std::filesystem::path& file, int64_t size,
                                  const std::string& sha256, std::function<void(bool)> done) {
  platform::async::spawn(executor_,
                         matching(model_.updateImageMatches(file, size, sha256), std::move(done)));
}

void AppFeedbackModel::sendFeedback(const std::string& text,
                                    std::function<void(std::optional<std::string>)> done) {
  platform::async::spawn(executor_, sending(model_.sendFeedback(text), std::move(done)));
}

// Read from the localisation itself, while setLanguage() goes through the model.
std::string AppPreferencesModel::language() const { return kit::L10n::language(); }

AppearanceChoice AppPreferencesModel::appearance() const {
  // There is no default label, so a compiler can warn when the kit's enum gains a value. Until it
  // is handled here, such a value reads as system.
  switch (model_.appearanceChoice()) {
    case kit::AppearanceChoice::light:
      return AppearanceChoice::light;
    case kit::AppearanceChoice::dark:
      return AppearanceChoice::dark;
    case kit::AppearanceChoice::system:
      break;
  }
  return AppearanceChoice::system;
}

void AppPreferencesModel::setAppearance(AppearanceChoice c) {
  // The inverse of appearance(): light and dark map by name and the rest becomes system. A new
  // choice has to be added in both directions.
  model_.setAppearance(c == AppearanceChoice::light  ? kit::AppearanceChoice::light
                       : c == AppearanceChoice::dark ? kit::AppearanceChoice::dark
                                                     : kit::AppearanceChoice::system);
}

void AppPreferencesModel::setBlockAds(bool on) {
  platform::async::spawn(executor_, quietly(model_.setBlockAds(on)));
}

void AppPreferencesModel::checkForUpdateNow() {
  platform::async::spawn(executor_, quietly(updates_.checkForUpdateNow()));
}

void AppRecoveryCodes::addRecoveryCode(const std::string& text,
                                       std::function<void(std::optional<std::string>)> done) {
  platform::async::spawn(executor_, addingCode(model_.addRecoveryCode(text), std::move(done)));
}

}  // namespace tivane::ui
