#pragma once

// One app per user session: the first launch owns the bus name
// "com.tivanevpn.app"; a later launch finds it taken, asks the running app
// to bring its window forward, and ends.

#include <functional>
#include <memory>

#include <QDBusConnection>
#include <QObject>

namespace tivane::ui {

class InstanceGuard : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.tivanevpn.app")

 public:
  static constexpr const char* kService = "com.tivanevpn.app";
  static constexpr const char* kPath = "/com/tivanevpn/app";
  // Takes the name on `bus`; none when another app holds it (or no bus).
  static std::unique_ptr<InstanceGuard> claim(QDBusConnection bus, std::function<void()> raise);
  // Asks the app holding the name to come forward; false when none answers.
  static bool raiseRunning(QDBusConnection bus);
  ~InstanceGuard() override;

 public Q_SLOTS:
  Q_SCRIPTABLE void Raise();

 private:
  InstanceGuard(QDBusConnection bus, std::function<void()> raise);
  QDBusConnection bus_;
  std::function<void()> raise_;
};

}  // namespace tivane::ui
