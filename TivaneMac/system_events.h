#pragma once

// What the system tells the app, from logind on the system bus: the machine
// going to sleep or waking, and powering off. A missing bus or service
// leaves these silent. Main thread only.

#include <functional>

#include <QObject>

namespace tivane::ui {

class SystemEvents : public QObject {
  Q_OBJECT

 public:
  SystemEvents();
  std::function<void()> willSleep, didWake, willPowerOff;

 public Q_SLOTS:
  void prepareForSleep(bool sleeping);
  void prepareForShutdown(bool starting);
};

}  // namespace tivane::ui
