/*
 * Decides which colour scheme is in force and whether motion is reduced, from one process-wide
 * state. The desktop's values are fetched over D-Bus when first needed and then kept, so later
 * paints cost no call. Functions that can alter the scheme compare it before and after the write,
 * and announce only a real difference.
 */
#include "TivaneUI/kit/appearance.h"

#include <vector>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QWidget>

namespace tivane::ui {
namespace {

struct State {
  AppearanceChoice choice = AppearanceChoice::system;
  // Tells "not asked yet" from "asked, no answer": both leave the optional below empty, but only
  // the first leads to a portal call.
  bool systemRead = false;
  std::optional<Scheme> system;
  bool motionRead = false;
  std::optional<bool> animationsEnabled;
  std::optional<bool> reduceOverride;
  std::vector<std::function<void()>> listeners;
};

State& state() {
  static State s;
  return s;
}

// Bounded so that a stalled portal cannot freeze the first paint.
constexpr int kPortalTimeoutMs = 300;

std::optional<QVariant> portalRead(const char* ns, const char* key) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                  "/org/freedesktop/portal/desktop",
                                                  "org.freedesktop.portal.Settings", "Read");
  m << QString::fromLatin1(ns) << QString::fromLatin1(key);
  // Blocks the calling thread until the reply or the timeout; an error reply or an empty one
  // counts as no value.
  QDBusMessage reply = bus.call(m, QDBus::Block, kPortalTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  QVariant v = reply.arguments().first();
  // The value comes wrapped in one or two variants.
  for (int i = 0; i < 2 && v.canConvert<QDBusVariant>(); ++i) v = v.value<QDBusVariant>().variant();
  return v;
}

// Listeners run before the widgets are asked to repaint, so what they update is in place when
// painting happens.
void changed() {
  for (auto& l : state().listeners) l();
  if (QApplication::instance() == nullptr) return;
  for (QWidget* w : QApplication::allWidgets()) w->update();
}

}  // namespace

std::optional<Scheme> readPortalColorScheme() {
  auto v = portalRead("org.freedesktop.appearance", "color-scheme");
  if (!v) return std::nullopt;
  bool ok = false;
  const uint n = v->toUInt(&ok);
  if (!ok) return std::nullopt;
  if (n == 1) return Scheme::dark;
  if (n == 2) return Scheme::light;
  // 0 and unknown numbers end here as no preference, which scheme() turns into light.
  return std::nullopt;
}

std::optional<bool> readPortalAnimationsEnabled() {
  auto v = portalRead("org.gnome.desktop.interface", "enable-animations");
  // The type is checked first because toBool() would also convert numbers and strings; a value of
  // another type counts as unknown.
  if (!v || v->typeId() != QMetaType::Bool) return std::nullopt;
  return v->toBool();
}

Scheme Appearance::scheme() {
  switch (state().choice) {
    case AppearanceChoice::light:
      return Scheme::light;
    case AppearanceChoice::dark:
      return Scheme::dark;
    case AppearanceChoice::system:
      break;
  }
  return systemScheme().value_or(Scheme::light);
}

AppearanceChoice Appearance::choice() { return state().choice; }

void Appearance::apply(AppearanceChoice choice) {
  // Has to be taken before the write. If the desktop is dark, going from system to dark leaves the
  // scheme as it was, and nobody is told.
  const Scheme before = scheme();
  state().choice = choice;
  if (scheme() != before) changed();
}

std::optional<Scheme> Appearance::systemScheme() {
  State& s = state();
  if (!s.systemRead) {
    // Set whatever the outcome, so a portal that fails is not asked again, with its wait, at each
    // paint.
    s.systemRead = true;
    s.system = readPortalColorScheme();
  }
  return s.system;
}

void Appearance::refreshSystem() {
  const Scheme before = scheme();
  state().systemRead = true;
  state().system = readPortalColorScheme();
  if (scheme() != before) changed();
}

void Appearance::setSystemScheme(std::optional<Scheme> scheme) {
  // The parameter hides the method's name, so the calls are qualified.
  const Scheme before = Appearance::scheme();
  state().systemRead = true;
  state().system = scheme;
  if (Appearance::scheme() != before) changed();
}

bool Appearance::reduceMotion() {
  State& s = state();
  // An override is answered without any portal call.
  if (s.reduceOverride) return *s.reduceOverride;
  if (!s.motionRead) {
    s.motionRead = true;
    s.animationsEnabled = readPortalAnimationsEnabled();
  }
  // An unknown setting means full motion; only an explicit "animations off" reduces it.
  return s.animationsEnabled.has_value() && !*s.animationsEnabled;
}

void Appearance::overrideReduceMotion(std::optional<bool> value) { state().reduceOverride = value; }

void Appearance::onChange(std::function<void()> listener) {
  state().listeners.push_back(std::move(listener));
}

}  // namespace tivane::ui
