#pragma once

// The desktop's session signals that views follow: the system going to sleep
// and waking (logind), the screen saver turning on and off, and the portal's
// appearance settings changing. Main thread only; one instance for the app.

#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariant>

namespace tivane::ui {

class DesktopSession : public QObject {
  Q_OBJECT

 public:
  // Connects to the system and session buses that exist; a missing bus or
  // service leaves that signal silent.
  DesktopSession();
  bool asleep() const { return asleep_; }

 public Q_SLOTS:
  // logind PrepareForSleep(true) before sleep, (false) after wake.
  void prepareForSleep(bool sleeping);
  // The screen saver's ActiveChanged.
  void screenSaverActive(bool active);
  // The portal's SettingChanged: the colour scheme is read again.
  void settingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  // The last of the sleep and screen-saver reports wins, for every window.
  void setAsleep(bool asleep);
  bool asleep_ = false;
};

}  // namespace tivane::ui
