#pragma once

// Runs the Qt event loop for the shell's tests.

#include <chrono>
#include <functional>

#include <QCoreApplication>

namespace tivane::ui::testing {

// Until `done` holds, for at most `seconds`; answers whether it did.
inline bool until(const std::function<bool()>& done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// For `ms` milliseconds, whatever happens.
inline void spin(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace tivane::ui::testing
