#include "TivaneMac/app_shell.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/reliability.h"
#include "TivaneMac/helper_prompts.h"
#include "TivaneMac/main_window.h"
#include "TivaneMac/network_watch.h"
#include "TivaneMac/popover.h"
#include "TivaneMac/settings_view.h"
#include "TivaneMac/system_events.h"
#include "TivaneMac/tray.h"
#include "TivaneUI/appearance_controls.h"
#include "TivaneUI/model/sampler_source.h"
#include "TivaneUI/model/sign_in_screen.h"

namespace tivane::ui {

using Phase = kit::ConnectionStatus::Phase;

AppShell::AppShell(kit::AppModel& model, QtExecutor& executor, Options options)
    : model_(model), executor_(executor) {
  AppAppearance::followInWidgets();
  connect_ = std::make_unique<AppConnectModel>(model, executor);
  account_ =
      std::make_unique<AppAccountModel>(model.accountPart(), executor, options.developmentBase);
  devices_ = std::make_unique<AppDevicesModel>(model.accountPart(), executor);
  usage_ = std::make_unique<AppUsageModel>(model.accountPart(), model, executor);
  update_ = std::make_unique<AppUpdateModel>(model.updatesPart(), model.connection(), executor);
  preferences_ =
      std::make_unique<AppPreferencesModel>(model, model.updatesPart(), executor, *update_);
  passwords_ = std::make_unique<AppPasswordModel>(model.accountPart(), executor);
  feedback_ = std::make_unique<AppFeedbackModel>(model.accountPart(), model, executor);
  sampler_ = std::make_unique<SamplerSource>(std::make_unique<kit::SpeedSampler>(executor, 1));
  pageSampler_ = std::make_unique<SamplerSource>(std::make_unique<kit::SpeedSampler>(executor, 1));
  services_ = std::make_unique<ShellServices>(ShellServices{
      model, executor, changes_, *connect_, *account_, *devices_, *usage_, *update_, *preferences_,
      *passwords_, *feedback_, options.login.value_or(LoginItem::Place::standard()), *sampler_,
      *pageSampler_, options.opener, options.developmentBase, options.thirdPartyNotices});
  if (options.defaults) LoginItem::applyDefaultOnce(services_->login, *options.defaults);
  model_.changed = [this] { modelChanged(); };
  // The sign-in screen also shows states that the flow's tasks pass through
  // between the model's announcements.
  executor_.afterWork = [this] {
    if (main_ && main_->flowScreen()) main_->flowScreen()->notify();
  };
  prompts_ = std::make_unique<HelperPrompts>(executor, changes_, options.alerts);
  prompts_->terminate = [this] { quit(); };

  main_ = std::make_unique<MainWindow>(*services_, &mainPresence_);
  main_->onShown = [this] { startTask(); };
  main_->openSettings = [this] { openSettings(); };
  main_->uninstall = [this] { prompts_->confirmUninstall(model_); };
  mainPresence_.attach(main_.get());
  popover_ = std::make_unique<MenuBarContent>(*services_);
  popover_->prompts = prompts_.get();
  popover_->openMainWindow = [this] { openMainWindow(); };
  popover_->quit = [this] { quit(); };
  popoverPresence_.attach(popover_.get());
  // The shell owns both presences: its listeners live as long as they do.
  mainPresence_.onChange(nullptr, [this](bool) { updateScreenVisible(); });
  popoverPresence_.onChange(nullptr, [this](bool) { updateScreenVisible(); });
  // Screens and session: every tracked window follows, and so the model's
  // screenVisible through the presences' listeners above.
  system_ =
      std::make_unique<SystemEvents>(SystemEvents::Buses{options.systemBus, options.sessionBus});
  system_->asleepChanged = [](bool asleep) {
    WindowPresence::forEach([asleep](WindowPresence& p) { p.setAsleep(asleep); });
  };
  systemBus_ = options.systemBus;
  if (options.networkWatch) {
    // A path that arrives before the main window started the model is dropped.
    network_ = std::make_unique<NetworkWatch>(executor_, [this](const kit::NetworkPath& p) {
      if (starts_ == 0) return;
      model_.networkChanged(p.satisfied);
      model_.reliability().network(kit::networkKind(p), p.supportsIPv6);
    });
  }
  if (options.trayItem) {
    tray_ = std::make_unique<TrayItem>(
        *services_, options.iconTheme ? options.iconTheme : SymbolicTrayIcon::standardTheme());
    tray_->clicked = [this](std::optional<QPoint> at) { togglePopover(at); };
    tray_->openApp = [this] { openMainWindow(); };
    tray_->quit = [this] { quit(); };
  }
}

AppShell::~AppShell() {
  // The watch's thread ends before anything it posts to could go.
  sleep_.reset();
  network_.reset();
  sampler_->stop();
  pageSampler_->stop();
  executor_.afterWork = nullptr;
  model_.changed = nullptr;
  tray_.reset();
  settings_.reset();
  popover_.reset();
  main_.reset();
  prompts_.reset();
}

void AppShell::modelChanged() {
  connect_->notify();
  account_->notify();
  devices_->notify();
  usage_->notify();
  update_->notify();
  preferences_->notify();
  // The menu-bar speed runs only while connected; a new connection starts
  // from an empty history.
  const bool connected = model_.connection().phase == Phase::connected;
  if (connected && !sampler_->running()) {
    kit::AppModel* m = &model_;
    sampler_->start([m] { return m->tunnelInterface(); });
  } else if (!connected && sampler_->running()) {
    sampler_->stop();
  }
  changes_.notify();
}

void AppShell::startTask() {
  prompts_->watch(model_);
  if (model_.phase() != kit::AppPhase::loading || starts_ > 0) return;
  ++starts_;
  // Nothing reaches the model before the main window has shown it once.
  watchSleep();
  ui::startTask(executor_, model_.start());
}

void AppShell::watchSleep() {
  try {
    sleep_ = std::make_unique<kit::SleepWatch>(
        model_, systemBus_.value_or(platform::power::LogindWatch::systemBusAddress()),
        [this] { return noteShutdown(this); });
  } catch (const std::exception& e) {
    kit::Diagnostics::note(std::string("sleep watch: ") + e.what());
  }
}

platform::async::Task<void> AppShell::noteShutdown(AppShell* self) {
  // The session's stop follows; quitting then keeps the reconnect.
  self->shuttingDown_ = true;
  co_return;
}

void AppShell::openMainWindow() {
  if (main_->isMinimized()) main_->showNormal();
  main_->show();
  main_->raise();
  main_->activateWindow();
}

SettingsView& AppShell::openSettings() {
  if (!settings_) settings_ = std::make_unique<SettingsView>(*services_, services_->login);
  // Chosen again while minimised, it comes back as the main window does.
  if (settings_->isMinimized()) settings_->showNormal();
  settings_->show();
  settings_->raise();
  settings_->activateWindow();
  return *settings_;
}

void AppShell::togglePopover(std::optional<QPoint> anchor) {
  if (popover_->isVisible()) {
    popover_->hide();
    return;
  }
  // The click on the item took the focus from the open panel, which closed
  // itself: that click meant "close".
  if (popover_->closedWithin(400)) return;
  popover_->refresh();
  QPoint at = anchor.value_or(QCursor::pos());
  if (QScreen* screen = QGuiApplication::screenAt(at) ? QGuiApplication::screenAt(at)
                                                      : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    at.setX(std::clamp(at.x() - MenuBarContent::kWidth / 2, area.left(),
                       area.right() - MenuBarContent::kWidth));
    at.setY(
        std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - popover_->height())));
  }
  popover_->move(at);
  popover_->show();
  popover_->raise();
  popover_->activateWindow();
}

void AppShell::updateScreenVisible() {
  model_.setScreenVisible(mainPresence_.onScreen() || popoverPresence_.onScreen());
}

void AppShell::quit() {
  if (quitting_) return;
  quitting_ = true;
  auto done = [this] {
    if (terminate) {
      terminate();
    } else {
      QCoreApplication::quit();
    }
  };
  if (starts_ == 0) {
    done();
    return;
  }
  if (model_.connection().phase == Phase::disconnected) {
    model_.quitWhileIdle(shuttingDown_);
    done();
    return;
  }
  // The tunnel comes down first; the app ends when that has finished.
  auto run = [](kit::AppModel* m, bool shutdown,
                std::function<void()> done) -> platform::async::Task<void> {
    co_await m->prepareToQuit(shutdown);
    done();
  };
  ui::startTask(executor_, run(&model_, shuttingDown_, done));
}

}  // namespace tivane::ui
