#pragma once

// What the connection page needs of the app's model: the published state it
// redraws from and the operations its controls start. The app's model
// implements it; the page keeps no state of its own beyond its view boxes.
// Operations are asynchronous in the model: the page starts one and forgets
// it, so the model alone decides what repeated or ill-timed clicks do.
// Main thread only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/account.h"
#include "TivaneKit/formatting.h"
#include "TivaneKit/network_info.h"
#include "TivaneUI/kit/appearance.h"
#include "TivaneUI/kit/change_listeners.h"
#include "TivaneUI/model/protection.h"

namespace tivane::ui {

enum class RoutingMode { smart, all };

struct ConnectionStatus {
  kit::ConnectionPhase phase = kit::ConnectionPhase::disconnected;
  std::optional<std::string> locationId;
  std::optional<std::string> serverId;
  std::optional<RoutingMode> routingMode;  // of the running connection
  std::optional<std::string> message;
  bool isError = false;
  std::optional<std::string> switchToAutoFrom;
};

struct ConnectState {
  std::optional<kit::Account> account;
  std::optional<std::string> accountUnavailable;
  bool isRefreshing = false;
  ConnectionStatus connection;
  bool locationChosen = false;
  std::optional<std::string> selectedLocationId;
  std::optional<kit::NetworkInfo> network;
  std::vector<Protection::Day> protection;
  std::map<std::string, kit::Latency> latencies;
  std::optional<kit::Latency> serverLatency;
  bool latencyTesting = false;  // the test button's round is running
  RoutingMode routingMode = RoutingMode::smart;
};

class ConnectModel : public Announcer {
 public:
  virtual ~ConnectModel() = default;

  virtual const ConnectState& state() const = 0;

  // The account's usable locations in its order; empty without an account.
  std::vector<kit::Location> locations() const;
  // The location whose id is connection.locationId, whatever the phase.
  std::optional<kit::Location> connectedLocation() const;
  // The saved choice while offered, else the connected one, else Auto's.
  virtual std::optional<kit::Location> selectedLocation() const = 0;
  virtual std::optional<std::string> exitIp(const std::optional<std::string>& locationId) const = 0;
  virtual std::optional<std::string> proxyNote() const = 0;
  virtual bool showsSwitchToAuto() const = 0;
  virtual std::optional<std::string> tunnelInterface() const = 0;
  virtual std::optional<std::string> autoDetail() const = 0;
  virtual std::optional<kit::Latency> rowLatency(const kit::Location& location) const = 0;
  virtual bool canTestLatency() const = 0;

  virtual void connect() = 0;
  virtual void disconnect() = 0;
  virtual void switchToAuto() = 0;
  virtual void chooseAuto() = 0;
  virtual void chooseLocation(const std::string& id) = 0;
  virtual void testLatency() = 0;
  virtual void refresh() = 0;
  virtual void refreshProtection() = 0;
  virtual void latencyViewAppeared() = 0;
  virtual void latencyViewDisappeared() = 0;
  virtual void connectViewAppeared() = 0;
  virtual void connectViewDisappeared() = 0;
  virtual void setAppearance(AppearanceChoice choice) = 0;
  virtual void setLanguage(const std::string& code) = 0;

  // Announces (Announcer) after every change of the published state.
};

}  // namespace tivane::ui
