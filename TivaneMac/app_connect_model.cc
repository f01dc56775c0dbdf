#include "TivaneMac/app_connect_model.h"

namespace tivane::ui {

void startTask(QtExecutor& executor, platform::async::Task<void> t) {
  (void)platform::async::spawn(executor, std::move(t));
}

AppConnectModel::AppConnectModel(kit::AppModel& model, QtExecutor& executor)
    : model_(model), executor_(executor) {
  notify();
}

void AppConnectModel::notify() {
  ConnectState s;
  s.account = model_.account();
  s.accountUnavailable = model_.accountUnavailable();
  s.isRefreshing = model_.isRefreshing();
  const auto& c = model_.connection();
  s.connection.phase =
      static_cast<kit::ConnectionPhase>(static_cast<int>(c.phase));  // same four cases, same order
  s.connection.locationId = c.locationId;
  s.connection.serverId = c.serverId;
  if (c.routingMode) {
    s.connection.routingMode =
        *c.routingMode == kit::RoutingMode::smart ? RoutingMode::smart : RoutingMode::all;
  }
  s.connection.message = c.message();
  s.connection.isError = c.isError;
  s.connection.switchToAutoFrom = c.switchToAutoFrom();
  s.locationChosen = model_.locationChosen();
  s.selectedLocationId = model_.selectedLocationId();
  s.network = model_.network();
  for (const auto& d : model_.protection())
    s.protection.push_back({d.date, d.ads, d.trackers, d.malicious});
  s.serverLatency = model_.serverLatency;
  s.routingMode =
      kit::AppModel::routingMode == kit::RoutingMode::smart ? RoutingMode::smart : RoutingMode::all;
  state_ = std::move(s);
  changed();
}

void AppConnectModel::connect() { startTask(executor_, model_.connect()); }
void AppConnectModel::disconnect() { startTask(executor_, model_.disconnect(std::nullopt)); }
void AppConnectModel::switchToAuto() { startTask(executor_, model_.switchToAuto()); }
void AppConnectModel::chooseAuto() { startTask(executor_, model_.chooseAuto()); }
void AppConnectModel::chooseLocation(const std::string& id) {
  kit::AppModel* m = &model_;
  startTask(executor_, [](kit::AppModel* m, std::string id) -> platform::async::Task<void> {
    (void)co_await m->chooseLocation(std::move(id));
  }(m, id));
}
void AppConnectModel::refresh() { startTask(executor_, model_.refresh()); }
void AppConnectModel::refreshProtection() { startTask(executor_, model_.refreshProtection()); }
void AppConnectModel::setAppearance(AppearanceChoice c) {
  model_.setAppearance(c == AppearanceChoice::light  ? kit::AppearanceChoice::light
                       : c == AppearanceChoice::dark ? kit::AppearanceChoice::dark
                                                     : kit::AppearanceChoice::system);
}

}  // namespace tivane::ui
