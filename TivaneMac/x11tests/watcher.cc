/*
 * Serves a StatusNotifierWatcher object on the session bus from its own thread and keeps the names
 * of the items that register. startAndWait() starts run() and polls ready_ until the service name
 * is taken or refused. The list is shared across threads, so itemsMutex covers each access.
 */
#include "TivaneMac/x11tests/watcher.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <QDBusMessage>
#include <QEventLoop>

#include "platform/sync/mutex.h"

namespace tivane::ui::testing {

namespace {
tivane::platform::sync::ThreadMutex itemsMutex;
QStringList itemsSeen GUARDED_BY(itemsMutex);
}  // namespace

QStringList WatcherObject::items() const { return Watcher::registered(); }

void WatcherObject::RegisterStatusNotifierItem(const QString& service) {
  {
    // The lock ends before the signal goes out, so a listener that then reads the list finds the
    // new item and does not block.
    tivane::platform::sync::ThreadMutexLock lock(itemsMutex);
    itemsSeen << service;
  }
  emit StatusNotifierItemRegistered(service);
}

QStringList Watcher::registered() {
  tivane::platform::sync::ThreadMutexLock lock(itemsMutex);
  return itemsSeen;
}

bool Watcher::startAndWait() {
  start();
  // Gives up after 100 waits of 50 ms, about 5 seconds.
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
  // 0 means still starting, 1 serving, 2 failed.
  ready_ = ok ? 1 : 2;
  if (ok) exec();
  c.unregisterService("org.kde.StatusNotifierWatcher");
  c.unregisterObject("/StatusNotifierWatcher");
  QDBusConnection::disconnectFromBus("watcher");
}

}  // namespace tivane::ui::testing
