#include "TivaneMac/system_events.h"

#include <QDBusConnection>

namespace tivane::ui {

SystemEvents::SystemEvents() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
              "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
  bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
              "PrepareForShutdown", this, SLOT(prepareForShutdown(bool)));
}

void SystemEvents::prepareForSleep(bool sleeping) {
  auto& f = sleeping ? willSleep : didWake;
  if (f) f();
}

void SystemEvents::prepareForShutdown(bool starting) {
  if (starting && willPowerOff) willPowerOff();
}

}  // namespace tivane::ui
