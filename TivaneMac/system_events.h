#pragma once

// Whether somebody can see the app's windows, as the desktop tells it: the
// user session going inactive or active again (logind's Active property of
// our session, on the system bus) and the screen saver turning on and off
// (session bus). One flag serves both; the last report wins. A missing bus
// or service leaves that source silent. Sleep and power-off come through the
// model's own logind watch instead. Main thread only.

#include <functional>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace tivane::ui {

class SystemEvents : public QObject {
  Q_OBJECT

 public:
  // Bus addresses; none means the system's and the user's standard buses.
  struct Buses {
    std::optional<std::string> system, session;
  };
  explicit SystemEvents(Buses buses = {});
  ~SystemEvents() override;

  // Called with each change of `asleep()`.
  std::function<void(bool asleep)> asleepChanged;
  bool asleep() const { return asleep_; }

 public Q_SLOTS:
  void sessionProperties(const QString& interface, const QVariantMap& changed,
                         const QStringList& invalidated);
  void screenSaverActive(bool active);

 private:
  void findSession();
  void watchSession(const QString& path);
  void readActive();
  void report(bool asleep);

  QStringList ownConnections_;  // private buses we opened, closed at the end; before the buses
  QDBusConnection system_, session_;
  QString sessionPath_;
  bool asleep_ = false;
};

}  // namespace tivane::ui
