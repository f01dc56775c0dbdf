#pragma once

// Takes down a test's shell and model in the order their work needs.

#include <memory>

#include <QCoreApplication>

#include "TivaneKit/l10n.h"
#include "TivaneKit/model/app_model.h"
#include "TivaneMac/app_shell.h"
#include "TivaneMac/main_window.h"
#include "TivaneMac/tests/testutil/pump.h"
#include "TivaneUI/kit/qt_executor.h"

namespace tivane::ui::testing {

inline void tearDownShell(std::unique_ptr<AppShell>& shell, std::unique_ptr<kit::AppModel>& model,
                          QtExecutor& executor) {
  shell.reset();
  // Work the model started (a sign-in check resolving the service's
  // address) finishes first: it does not check that the model is alive.
  until([&] { return executor.pendingTimers() == 0; }, 5);
  spin(100);
  model.reset();
  until([&] { return executor.pendingTimers() == 0; }, 5);
  QCoreApplication::processEvents();
  MainWindowRouter::shared().setRequest(std::nullopt);
  // The chosen language is process-wide: the next test starts in English.
  kit::L10n::setChosenLanguage(std::nullopt);
}

}  // namespace tivane::ui::testing
