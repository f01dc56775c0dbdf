#pragma once

// The connection page over the app's own model: a snapshot of the model's
// state in the page's terms, refreshed by notify(), and every control
// started as a model task on the Qt executor. The page spans the model: its
// connection and location choice, the latency rounds and the proxy watch,
// the account's load, and the model's own network figures.

#include "TivaneKit/model/app_model.h"
#include "TivaneUI/kit/qt_executor.h"
#include "TivaneUI/model/app_pages.h"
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
    return connection_.selectedLocation();
  }
  std::optional<std::string> exitIp(const std::optional<std::string>& id) const override {
    return model_.exitIp(id);
  }
  std::optional<std::string> proxyNote() const override { return watch_.proxyNote(); }
  bool showsSwitchToAuto() const override { return connection_.showsSwitchToAuto(); }
  std::optional<std::string> tunnelInterface() const override { return model_.tunnelInterface(); }
  std::optional<std::string> autoDetail() const override { return connection_.autoDetail(); }
  std::optional<kit::Latency> rowLatency(const kit::Location& l) const override {
    return watch_.rowLatency(l);
  }
  bool canTestLatency() const override { return watch_.canTestLatency(); }

  void connect() override;
  void disconnect() override;
  void switchToAuto() override;
  void chooseAuto() override;
  void chooseLocation(const std::string& id) override;
  void testLatency() override { watch_.testLatency(); }
  void refresh() override;
  void refreshProtection() override;
  void latencyViewAppeared() override { watch_.latencyViewAppeared(); }
  void latencyViewDisappeared() override { watch_.latencyViewDisappeared(); }
  void connectViewAppeared() override { model_.connectViewAppeared(); }
  void connectViewDisappeared() override { model_.connectViewDisappeared(); }
  void setAppearance(AppearanceChoice c) override;
  void setLanguage(const std::string& code) override { model_.setLanguage(code); }

 private:
  kit::AppModel& model_;
  kit::ModelConnection& connection_;
  kit::SessionWatch& watch_;
  kit::ModelAccount& account_;
  QtExecutor& executor_;
  ConnectState state_;
};

}  // namespace tivane::ui
