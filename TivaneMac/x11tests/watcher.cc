#include "TivaneMac/x11tests/watcher.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <QDBusMessage>
#include <QEventLoop>

namespace tivane::ui::testing {

namespace {
std::mutex itemsMutex;
QStringList itemsSeen;  // guarded by itemsMutex
}  // namespace

QStringList WatcherObject::items() const { return Watcher::registered(); }

void WatcherObject::RegisterStatusNotifierItem(const QString& service) {
  {
    std::lock_guard lock(itemsMutex);
    itemsSeen << service;
  }
  emit StatusNotifierItemRegistered(service);
}

QStringList Watcher::registered() {
  std::lock_guard lock(itemsMutex);
  return itemsSeen;
}

bool Watcher::startAndWait() {
  start();
  for (int i = 0; i < 100 && ready_ == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return ready_ == 1;
}

void Watcher::run() {
  QDBusConnection c = QDBusConnection::connectToBus(address_, "watcher");
  WatcherObject object;
  const bool ok =
      c.isConnected() &&
      c.registerObject("/StatusNotifierWatcher", &object,
                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                           QDBusConnection::ExportAllProperties) &&
      c.registerService("org.kde.StatusNotifierWatcher");
  ready_ = ok ? 1 : 2;
  if (ok) exec();
  c.unregisterService("org.kde.StatusNotifierWatcher");
  c.unregisterObject("/StatusNotifierWatcher");
  QDBusConnection::disconnectFromBus("watcher");
}

}  // namespace tivane::ui::testing
