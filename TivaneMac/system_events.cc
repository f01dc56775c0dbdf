/*
 * Follows the user session and the screen saver over D-Bus without blocking the main thread. The
 * constructor asks logind for our session; the reply starts a subscription to its properties and a
 * first read of Active. Later property signals and the screen saver's signal arrive in the slots,
 * and everything ends in report, which alone changes the flag and calls out.
 */
#include "TivaneMac/system_events.h"

#include <unistd.h>

#include <cstdlib>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace tivane::ui {

namespace {

const QString kLogind = "org.freedesktop.login1";
const QString kSessionInterface = "org.freedesktop.login1.Session";
const QString kProperties = "org.freedesktop.DBus.Properties";

QDBusConnection open(const std::optional<std::string>& address, QDBusConnection standard,
                     QStringList& own) {
  if (!address) return standard;
  // Qt keeps connections by name across the process, so each private one needs its own. Standard
  // buses are not listed in own and so are not closed by the destructor.
  static int counter = 0;
  const QString name = QString("tivane-events-%1").arg(counter++);
  own.push_back(name);
  return QDBusConnection::connectToBus(QString::fromStdString(*address), name);
}

}  // namespace

SystemEvents::SystemEvents(Buses buses)
    : system_(open(buses.system, QDBusConnection::systemBus(), ownConnections_)),
      session_(open(buses.session, QDBusConnection::sessionBus(), ownConnections_)) {
  if (system_.isConnected()) findSession();
  if (session_.isConnected()) {
    // The saver's current state is not read, so this source first counts at its next change.
    session_.connect("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                     "org.freedesktop.ScreenSaver", "ActiveChanged", this,
                     SLOT(screenSaverActive(bool)));
  }
}

SystemEvents::~SystemEvents() {
  // Replies still on their way find no watcher: they are children of this.
  for (const QString& name : ownConnections_) QDBusConnection::disconnectFromBus(name);
}

void SystemEvents::findSession() {
  // Our own process's session; a process outside any (started by a user
  // service) falls back to the session the environment names.
  auto ask = QDBusMessage::createMethodCall(kLogind, "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "GetSessionByPID");
  // D-Bus arguments take their wire type from the C++ type, and this method expects an unsigned
  // 32-bit number.
  ask << static_cast<uint>(::getpid());
  auto* w = new QDBusPendingCallWatcher(system_.asyncCall(ask), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    // Deleted later because the watcher is still emitting its signal here.
    w->deleteLater();
    QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (!reply.isError()) {
      watchSession(reply.value().path());
      return;
    }
    const char* id = std::getenv("XDG_SESSION_ID");
    // With no session named, none is watched and only the screen saver can report.
    if (!id || !*id) return;
    auto byId = QDBusMessage::createMethodCall(kLogind, "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", "GetSession");
    byId << QString::fromUtf8(id);
    auto* w2 = new QDBusPendingCallWatcher(system_.asyncCall(byId), this);
    connect(w2, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w2) {
      w2->deleteLater();
      QDBusPendingReply<QDBusObjectPath> r = *w2;
      if (!r.isError()) watchSession(r.value().path());
    });
  });
}

void SystemEvents::watchSession(const QString& path) {
  // Kept because readActive needs the path again whenever the property is invalidated.
  sessionPath_ = path;
  // Subscribed before the first read, so that no change falls between.
  system_.connect(kLogind, path, kProperties, "PropertiesChanged", this,
                  SLOT(sessionProperties(QString, QVariantMap, QStringList)));
  readActive();
}

void SystemEvents::readActive() {
  auto get = QDBusMessage::createMethodCall(kLogind, sessionPath_, kProperties, "Get");
  get << kSessionInterface << QString("Active");
  auto* w = new QDBusPendingCallWatcher(system_.asyncCall(get), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *w;
    // A failed read leaves the last known state in place.
    if (reply.isError()) return;
    const QVariant v = reply.value().variant();
    // Active is the opposite of asleep, hence the negation. The type check matters because a value
    // of another type could convert to false and be reported as asleep.
    if (v.typeId() == QMetaType::Bool) report(!v.toBool());
  });
}

void SystemEvents::sessionProperties(const QString& interface, const QVariantMap& changed,
                                     const QStringList& invalidated) {
  // The same signal serves every interface of the session object.
  if (interface != kSessionInterface) return;
  if (auto it = changed.find("Active"); it != changed.end()) {
    if (it->typeId() == QMetaType::Bool) report(!it->toBool());
  } else if (invalidated.contains("Active")) {
    readActive();
  }
}

void SystemEvents::screenSaverActive(bool active) { report(active); }

void SystemEvents::report(bool asleep) {
  // Drops repeats from either source: if the session goes inactive and the saver then starts, the
  // callback runs once.
  if (asleep == asleep_) return;
  // Stored first, so asleep() already agrees inside the callback.
  asleep_ = asleep;
  if (asleepChanged) asleepChanged(asleep);
}

}  // namespace tivane::ui
