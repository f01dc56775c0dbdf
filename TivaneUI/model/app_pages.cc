#include "TivaneUI/model/app_pages.h"

#include "TivaneKit/error.h"
#include "TivaneKit/error_messages.h"

namespace tivane::ui {
namespace {

using platform::async::Task;

// The model reports its own failures (its notice); these only end.
Task<void> quietly(Task<void> t) {
  try {
    co_await std::move(t);
  } catch (...) {
  }
}

Task<void> renaming(Task<void> t, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> problem;
  try {
    co_await std::move(t);
  } catch (const kit::TivaneError& e) {
    problem = kit::ErrorMessages::serviceMessage(e);
  } catch (...) {
    problem = kit::ErrorMessages::message(std::current_exception());
  }
  done(std::move(problem));
}

Task<void> removing(Task<void> t, std::function<void()> finished) {
  try {
    co_await std::move(t);
  } catch (...) {
  }
  finished();
}

Task<void> changing(Task<void> t, std::function<void(std::optional<PasswordModel::Failure>)> done) {
  std::optional<PasswordModel::Failure> failure;
  try {
    co_await std::move(t);
  } catch (const kit::TivaneError& e) {
    failure = PasswordModel::Failure{kit::ErrorMessages::message(e), std::nullopt};
    if (e.kind() == kit::TivaneError::Kind::api) failure->code = e.code();
  } catch (...) {
    failure =
        PasswordModel::Failure{kit::ErrorMessages::message(std::current_exception()), std::nullopt};
  }
  done(std::move(failure));
}

Task<void> asking(Task<int64_t> t, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> problem;
  try {
    (void)co_await std::move(t);
  } catch (...) {
    problem = kit::ErrorMessages::message(std::current_exception());
  }
  done(std::move(problem));
}

}  // namespace

std::string AppPasswordModel::email() const {
  const auto u = model_.user();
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

void AppDevicesModel::removeDevice(const kit::Device& device, std::function<void()> finished) {
  platform::async::spawn(executor_, removing(model_.removeDevice(device), std::move(finished)));
}

void AppUsageModel::refreshProtection() {
  platform::async::spawn(executor_, quietly(model_.refreshProtection()));
}

void AppUsageModel::refresh() { platform::async::spawn(executor_, quietly(model_.refresh())); }

}  // namespace tivane::ui
