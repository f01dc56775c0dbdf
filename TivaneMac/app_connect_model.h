#pragma once

// The connection page over the app's own model: a snapshot of the model's
// state in the page's terms, refreshed by notify(), and every control
// started as a model task on the Qt executor.

#include "TivaneKit/model/app_model.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/model/connect_model.h"
#include "TivaneUI/update_banner.h"

namespace tivane::ui {

// Starts `t` on the executor and forgets it: the outcome shows in the model.
void startTask(QtExecutor& executor, platform::async::Task<void> t);

class AppConnectModel : public ConnectModel {
 public:
  AppConnectModel(kit::AppModel& model, QtExecutor& executor);
  void notify();

  const ConnectState& state() const override { return state_; }
  std::optional<kit::Location> selectedLocation() const override {
    return model_.selectedLocation();
  }
  std::optional<std::string> exitIp(const std::optional<std::string>& id) const override {
    return model_.exitIp(id);
  }
  std::optional<std::string> proxyNote() const override { return std::nullopt; }
  bool showsSwitchToAuto() const override { return model_.showsSwitchToAuto(); }
  std::optional<std::string> tunnelInterface() const override { return model_.tunnelInterface(); }
  std::optional<std::string> autoDetail() const override { return model_.autoDetail(); }
  std::optional<kit::Latency> rowLatency(const kit::Location& l) const override {
    return model_.rowLatency(l);
  }
  bool canTestLatency() const override { return model_.canTestLatency(); }

  void connect() override;
  void disconnect() override;
  void switchToAuto() override;
  void chooseAuto() override;
  void chooseLocation(const std::string& id) override;
  void testLatency() override { model_.testLatency(); }
  void refresh() override;
  void refreshProtection() override;
  void latencyViewAppeared() override { model_.latencyViewAppeared(); }
  void latencyViewDisappeared() override { model_.latencyViewDisappeared(); }
  void connectViewAppeared() override { model_.connectViewAppeared(); }
  void connectViewDisappeared() override { model_.connectViewDisappeared(); }
  void setAppearance(AppearanceChoice c) override;
  void setLanguage(const std::string& code) override { model_.setLanguage(code); }

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
  ConnectState state_;
};

// The update banner over the app's model.
class AppUpdateModel : public UpdateModel {
 public:
  AppUpdateModel(kit::AppModel& model, QtExecutor& executor) : model_(model), executor_(executor) {}
  void notify() { changed(); }
  bool connecting() const override {
    return model_.connection().phase == kit::ConnectionStatus::Phase::connecting;
  }
  const kit::UpdateDownloadState& updateDownload() const override {
    return model_.updateDownload();
  }
  bool updateDownloadHidden() const override { return model_.updateDownloadHidden(); }
  const std::optional<kit::AvailableUpdate>& availableUpdate() const override {
    return model_.availableUpdate();
  }
  const std::optional<kit::AvailableUpdate>& newerVersion() const override {
    return model_.newerVersion();
  }
  const kit::UpdateFiles& updateFiles() const override { return model_.updateFiles; }
  void installUpdate(std::function<void(std::optional<std::filesystem::path>)> done) override;
  void postponeUpdate() override { model_.postponeUpdate(); }
  void hideUpdateDownload() override { model_.hideUpdateDownload(); }

 private:
  kit::AppModel& model_;
  QtExecutor& executor_;
};

}  // namespace tivane::ui
