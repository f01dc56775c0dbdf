#pragma once

// The running app: the one model with the page models over it, the main
// window, the menu-bar item with its popover, the helper prompts, and what
// the system tells the app (windows on screen, quitting). Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TivaneKit/model/app_model.h"
#include "TivaneKit/model/app_model_session_power.h"
#include "TivaneKit/model/sign_in_flow.h"
#include "TivaneMac/app_connect_model.h"
#include "TivaneMac/shell_model.h"
#include "TivaneUI/kit/change_listeners.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/kit/window_presence.h"
#include "TivaneUI/login_item.h"
#include "TivaneUI/model/app_pages.h"
#include "TivaneUI/model/speed.h"

namespace tivane::ui {

class MainWindow;
class MenuBarContent;
class TrayItem;
class HelperPrompts;
class SystemEvents;
class SettingsView;
class NetworkWatch;
struct Alert;

// What the windows read and start.
struct ShellServices {
  kit::AppModel& model;
  QtExecutor& executor;
  ChangeListeners& changes;
  AppConnectModel& connect;
  AppAccountModel& account;
  AppDevicesModel& devices;
  AppUsageModel& usage;
  AppUpdateModel& update;
  // The Account page's preferences card and its two sheets.
  AppPreferencesModel& preferences;
  AppPasswordModel& passwords;
  AppFeedbackModel& feedback;
  LoginItem::Place login;
  // The menu bar's speed; the connection page's readout has a sampler of
  // its own, which stops whenever the window is off screen.
  SpeedSource& sampler;
  SpeedSource& pageSampler;
  kit::SignInFlow::Opener opener;
  std::optional<std::string> developmentBase;
  // The bundle's third-party notices, when it has them.
  std::optional<std::filesystem::path> thirdPartyNotices;
};

class AppShell {
 public:
  struct Options {
    kit::SignInFlow::Opener opener;
    // The icon folder where the menu-bar item's symbolic icon goes for the
    // panel to find; none means the user's own in an installed app.
    std::optional<std::filesystem::path> iconTheme;
    std::optional<std::string> developmentBase;
    std::optional<std::filesystem::path> thirdPartyNotices;
    // Where "Open Tivane VPN at login" writes; the desktop's autostart folder
    // unless a test gives its own.
    std::optional<LoginItem::Place> login;
    // Where the first launch notes that it turned "open at login" on (on
    // by default, once per user); none leaves the login item alone.
    kit::SettingsStore* defaults = nullptr;
    bool trayItem = true;
    // Follows the network path and tells the model of each change.
    bool networkWatch = true;
    // Addresses of the buses that logind and the screen saver are on; none
    // means the standard system and session buses.
    std::optional<std::string> systemBus, sessionBus;
    // Runs the helper alerts; none runs them as modal message boxes.
    std::function<int(const Alert&)> alerts;
  };
  AppShell(kit::AppModel& model, QtExecutor& executor, Options options);
  ~AppShell();

  ShellServices& services() { return *services_; }
  const WindowPresence& mainPresence() const { return mainPresence_; }
  // Shows the main window: its first showing starts the model once.
  void openMainWindow();
  MainWindow* mainWindow() const { return main_.get(); }
  MenuBarContent& popover() { return *popover_; }
  TrayItem* tray() const { return tray_.get(); }
  HelperPrompts& prompts() { return *prompts_; }
  // The settings window, made when first opened.
  SettingsView& openSettings();
  // Toggles the popover near `anchor` (screen point), as a click on the item does.
  void togglePopover(std::optional<QPoint> anchor);
  // Quits at once while disconnected, else after the disconnect has finished.
  void quit();
  int modelStarts() const { return starts_; }
  // Session activity and the screen saver.
  SystemEvents& system() { return *system_; }
  // logind's sleep, wake and power-off, followed from the model's first
  // start; none before it or when the system bus cannot be used.
  kit::SleepWatch* sleepWatch() const { return sleep_.get(); }
  bool shuttingDown() const { return shuttingDown_; }
  // Called when the app has quit, instead of QCoreApplication::quit.
  std::function<void()> terminate;

 private:
  void modelChanged();
  void startTask();
  void updateScreenVisible();
  void watchSleep();
  static platform::async::Task<void> noteShutdown(AppShell* self);

  kit::AppModel& model_;
  QtExecutor& executor_;
  ChangeListeners changes_;
  std::unique_ptr<AppConnectModel> connect_;
  std::unique_ptr<AppAccountModel> account_;
  std::unique_ptr<AppDevicesModel> devices_;
  std::unique_ptr<AppUsageModel> usage_;
  std::unique_ptr<AppUpdateModel> update_;
  std::unique_ptr<AppPreferencesModel> preferences_;
  std::unique_ptr<AppPasswordModel> passwords_;
  std::unique_ptr<AppFeedbackModel> feedback_;
  std::unique_ptr<SpeedSource> sampler_, pageSampler_;
  std::unique_ptr<ShellServices> services_;
  std::unique_ptr<HelperPrompts> prompts_;
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<MenuBarContent> popover_;
  std::unique_ptr<TrayItem> tray_;
  WindowPresence mainPresence_, popoverPresence_;
  std::unique_ptr<SystemEvents> system_;
  std::optional<std::string> systemBus_;
  std::unique_ptr<kit::SleepWatch> sleep_;
  std::unique_ptr<SettingsView> settings_;
  std::unique_ptr<NetworkWatch> network_;
  int starts_ = 0;
  bool shuttingDown_ = false;
  bool quitting_ = false;
};

}  // namespace tivane::ui
