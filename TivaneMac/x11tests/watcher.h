#pragma once

// A stand-in for the panel's StatusNotifierWatcher, served from a thread of
// its own so that the app's synchronous questions to it never wait on the
// thread that asks them.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

namespace tivane::ui::testing {

class WatcherObject : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const;

 public slots:
  void RegisterStatusNotifierItem(const QString& service);
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierHostRegistered();
};

class Watcher : public QThread {
 public:
  explicit Watcher(QString address) : address_(std::move(address)) {}
  // Blocks until the watcher owns its name on the bus.
  bool startAndWait();
  static QStringList registered();

 protected:
  void run() override;

 private:
  QString address_;
  std::atomic<int> ready_{0};
};

}  // namespace tivane::ui::testing
