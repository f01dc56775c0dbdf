/*
 * Holds a D-Bus name for as long as the guard object lives and lets another process call Raise on
 * it. claim() takes the name first and exports the object second; a caller that gets null can use
 * raiseRunning() to reach the holder.
 */
#include "TivaneMac/instance_guard.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace tivane::ui {

InstanceGuard::InstanceGuard(QDBusConnection bus, std::function<void()> raise)
    : bus_(std::move(bus)), raise_(std::move(raise)) {}

InstanceGuard::~InstanceGuard() {
  bus_.unregisterObject(kPath);
  bus_.unregisterService(kService);
}

std::unique_ptr<InstanceGuard> InstanceGuard::claim(QDBusConnection bus,
                                                    std::function<void()> raise) {
  if (!bus.isConnected() || !bus.interface()) return nullptr;
  // No queueing: a name held elsewhere is an answer, not a wait.
  const auto reply =
      bus.interface()->registerService(kService, QDBusConnectionInterface::DontQueueService,
                                       QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered)
    return nullptr;
  std::unique_ptr<InstanceGuard> g(new InstanceGuard(bus, std::move(raise)));
  // On failure g is destroyed here, and its destructor gives the name back.
  if (!bus.registerObject(kPath, g.get(), QDBusConnection::ExportScriptableSlots)) return nullptr;
  return g;
}

bool InstanceGuard::raiseRunning(QDBusConnection bus) {
  if (!bus.isConnected()) return false;
  // The name serves twice: as the bus address and as the interface declared by Q_CLASSINFO.
  const auto call = QDBusMessage::createMethodCall(kService, kPath, kService, "Raise");
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

void InstanceGuard::Raise() {
  if (raise_) raise_();
}

}  // namespace tivane::ui
