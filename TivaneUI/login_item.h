#pragma once

// Whether the app opens when the user logs in: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.tivanevpn.app.desktop). Only an installed
// app (one that knows its own executable) has one; a bare build reads off
// and ignores changes. Failures are logged, never thrown.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "TivaneKit/model/settings_store.h"

namespace tivane::ui {

struct LoginItem {
  static constexpr const char* kEntryName = "com.tivanevpn.app.desktop";
  static const std::string& defaultAppliedKey();

  struct Place {
    std::optional<std::filesystem::path> executable;  // none outside an installed app
    std::filesystem::path autostart;                  // the autostart folder
    std::function<void(const std::string&)> log;
    // The installed app as the desktop finds it: XDG_CONFIG_HOME (or
    // ~/.config) and the executable when it lies in a bin folder.
    static Place standard();
  };
  enum class Status { notRegistered, enabled, disabledByUser };

  static Status status(const Place& p);
  static bool enabled(const Place& p);
  static void setEnabled(const Place& p, bool on);
  static void applyDefaultOnce(const Place& p, kit::SettingsStore& defaults);
  // The entry's text for an executable: Exec quoted as desktop entries want it.
  static std::string entry(const std::filesystem::path& executable);
};

}  // namespace tivane::ui
