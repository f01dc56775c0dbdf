/*
 * Shows the app model to the connection page and passes the page's controls back to it. notify
 * copies the model's state into a fresh ConnectState, stores it and calls changed; the page reads
 * the stored copy through state(), so model changes stay unseen there until the next notify. The
 * controls here that do asynchronous work start a task on the executor and return without waiting
 * for its outcome.
 */
#include "TivaneMac/app_connect_model.h"

namespace tivane::ui {

void startTask(QtExecutor& executor, platform::async::Task<void> t) {
  (void)platform::async::spawn(executor, std::move(t));
}

AppConnectModel::AppConnectModel(kit::AppModel& model, QtExecutor& executor)
    : model_(model),
      connection_(model.connectionPart()),
      watch_(model.watchPart()),
      account_(model.accountPart()),
      executor_(executor) {
  // Fills the snapshot at once, so state() never shows a bare default after construction.
  notify();
}

void AppConnectModel::notify() {
  ConnectState s;
  s.account = model_.account();
  s.accountUnavailable = account_.accountUnavailable();
  s.isRefreshing = account_.isRefreshing();
  const auto& c = model_.connection();
  // The cast goes by position: a case added or moved in only one of the enums would still compile
  // and show the wrong phase.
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
  // The snapshot must be in place before changed runs, or a reader called from there would get the
  // old one.
  state_ = std::move(s);
  changed();
}

void AppConnectModel::connect() { startTask(executor_, connection_.connect(std::nullopt)); }
void AppConnectModel::disconnect() { startTask(executor_, connection_.disconnect(std::nullopt)); }
void AppConnectModel::switchToAuto() { startTask(executor_, connection_.switchToAuto()); }
void AppConnectModel::chooseAuto() { startTask(executor_, connection_.chooseAuto()); }
void AppConnectModel::chooseLocation(const std::string& id) {
  kit::ModelConnection* c = &connection_;
  // The lambda captures nothing on purpose of lifetime: it is a temporary that is gone before the
  // coroutine ends, while its parameters live in the coroutine's frame. The id is therefore taken
  // by value, and the result is dropped because startTask wants a Task<void>.
  startTask(executor_, [](kit::ModelConnection* c, std::string id) -> platform::async::Task<void> {
    (void)co_await c->chooseLocation(std::move(id));
  }(c, id));
}
void AppConnectModel::refresh() { startTask(executor_, account_.refresh()); }
void AppConnectModel::refreshProtection() { startTask(executor_, model_.refreshProtection()); }
void AppConnectModel::setAppearance(AppearanceChoice c) {
  model_.setAppearance(c == AppearanceChoice::light  ? kit::AppearanceChoice::light
                       : c == AppearanceChoice::dark ? kit::AppearanceChoice::dark
                                                     : kit::AppearanceChoice::system);
}

}  // namespace tivane::ui
