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

}  // namespace

void AppAccountModel::changeName(const std::string& name, std::function<void(std::optional<std::string>)> done) {
  platform::async::spawn(executor_, renaming(model_.changeName(name), std::move(done)));
}

void AppAccountModel::signOut() { platform::async::spawn(executor_, quietly(model_.signOut())); }

void AppDevicesModel::removeDevice(const kit::Device& device, std::function<void()> finished) {
  platform::async::spawn(executor_, removing(model_.removeDevice(device), std::move(finished)));
}

void AppUsageModel::refreshProtection() { platform::async::spawn(executor_, quietly(model_.refreshProtection())); }

void AppUsageModel::refresh() { platform::async::spawn(executor_, quietly(model_.refresh())); }

}  // namespace tivane::ui
