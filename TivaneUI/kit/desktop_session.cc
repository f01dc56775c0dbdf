/*
 * Subscribes to D-Bus signals and passes them on in two ways. Sleep and screen-saver reports both
 * end in setAsleep, which stores the flag and hands it to each WindowPresence. A change of colour
 * scheme goes to Appearance instead.
 */
#include "TivaneUI/kit/desktop_session.h"

#include <QDBusConnection>
#include <QDBusVariant>

#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/window_presence.h"

namespace tivane::ui {

DesktopSession::DesktopSession() {
  QDBusConnection system = QDBusConnection::systemBus();
  if (system.isConnected()) {
    // These connections are made by string, so the slot names and argument types must match both
    // the header and the signal's signature; a mismatch shows only at run time.
    system.connect("org.freedesktop.login1", "/org/freedesktop/login1",
                   "org.freedesktop.login1.Manager", "PrepareForSleep", this,
                   SLOT(prepareForSleep(bool)));
  }
  QDBusConnection session = QDBusConnection::sessionBus();
  if (session.isConnected()) {
    session.connect("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                    "org.freedesktop.ScreenSaver", "ActiveChanged", this,
                    SLOT(screenSaverActive(bool)));
    session.connect("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                    "org.freedesktop.portal.Settings", "SettingChanged", this,
                    SLOT(settingChanged(QString, QString, QDBusVariant)));
  }
}

void DesktopSession::prepareForSleep(bool sleeping) { setAsleep(sleeping); }

void DesktopSession::screenSaverActive(bool active) { setAsleep(active); }

void DesktopSession::settingChanged(const QString& ns, const QString& key, const QDBusVariant&) {
  // The signal reports other settings too, so it is filtered by key. The value it carries is
  // ignored, and refreshSystem() reads it anew.
  if (ns == "org.freedesktop.appearance" && key == "color-scheme") Appearance::refreshSystem();
}

void DesktopSession::setAsleep(bool asleep) {
  asleep_ = asleep;
  WindowPresence::forEach([asleep](WindowPresence& p) { p.setAsleep(asleep); });
}

}  // namespace tivane::ui
