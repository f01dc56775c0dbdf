#pragma once

// The appearance that colours resolve in, and the desktop's reduce-motion
// setting. Resolved at paint time: the app's choice first, else the desktop
// portal's colour scheme, else light. Main thread only.

#include <functional>
#include <optional>

#include "TivaneUI/kit/color.h"

namespace tivane::ui {

// The user's appearance setting, in the order the picker lists it.
enum class AppearanceChoice { system, light, dark };
inline constexpr AppearanceChoice kAppearanceChoices[] = {
    AppearanceChoice::system, AppearanceChoice::light, AppearanceChoice::dark};

class Appearance {
 public:
  // The scheme in force now.
  static Scheme scheme();
  static AppearanceChoice choice();
  // Applies a choice: every widget repaints in the new pair, none is rebuilt.
  static void apply(AppearanceChoice choice);

  // The desktop's scheme: read from the portal on first use and after
  // refreshSystem(); none when no portal answers.
  static std::optional<Scheme> systemScheme();
  static void refreshSystem();
  // Tests and the portal watcher set the desktop's value directly.
  static void setSystemScheme(std::optional<Scheme> scheme);

  // Reduce motion: the desktop's setting (animations disabled), unless overridden.
  static bool reduceMotion();
  static void overrideReduceMotion(std::optional<bool> value);

  // Called after every change of the scheme in force.
  static void onChange(std::function<void()> listener);
};

// Reads org.freedesktop.appearance color-scheme through the desktop portal;
// none without a session bus or portal (1 is dark, 2 light, 0 no preference).
std::optional<Scheme> readPortalColorScheme();
// org.gnome.desktop.interface enable-animations through the portal; none when unknown.
std::optional<bool> readPortalAnimationsEnabled();

}  // namespace tivane::ui
