#pragma once

// What the model keeps of the connection's life: the run it belongs to, the
// location it keeps connected, the renewer and the reconnect series, what
// the tunnel reported and what the last failure showed. The connection part
// owns it (model_connection*.cc); the model's calls that end in the
// connection (launch, sleep and wake, the helper) change it too.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "TivaneKit/endpoint_failures.h"
#include "TivaneKit/formatting.h"
#include "TivaneKit/helper_setup.h"
#include "TivaneKit/lease_renewer.h"
#include "TivaneKit/location_ranking.h"
#include "TivaneKit/model/connection_status.h"
#include "TivaneKit/network_history.h"
#include "TivaneKit/recovery_messages.h"
#include "TivaneKit/wire.h"
#include "platform/async/task.h"

namespace tivane::kit {

// What the reconnect series shows about the attempt that failed last.
struct ConnectFailureNote {
  bool accountService = false;
  std::optional<std::string> blocked;
};

struct ConnectionLifecycle {
  uint64_t generation = 0;
  std::optional<std::string> keepConnected;
  std::optional<VlessSettings> connectedVless;
  std::optional<std::pair<std::string, int>> serverEndpoint;
  TunnelIntent tunnelIntent = TunnelIntent::stopped;
  std::shared_ptr<LeaseRenewer> renewer;
  std::optional<Date> reconnectAt;
  std::optional<std::shared_ptr<platform::async::CancelState>> reconnectTask;
  bool waitingForNetwork = false;
  int reconnectTries = 0;
  int networkFailures = 0;
  std::optional<std::string> autoMoveFrom;
  // A hold of an earlier run left in place for the launch's reconnect.
  bool launchKeptHold = false;
  std::optional<HelperPrompt> helperPrompt;
  bool checkingHelper = false;
  bool online = true;
  bool deliveryDegraded = false;
  bool moved = false;
  RecoveryMessages::ConnectedNotes notes;
  EndpointFailures endpointFailures;
  UnreachableLocations unreachable;
  std::optional<std::string> leaseNetwork;
  SlowMoves slowMoves;
  std::optional<NetworkHistory::Attempt> attempt;
  ConnectFailureNote lastFailure;
  Date reconnectSince = Date::distantPast();
  Date lastReconnectAttempt = Date::distantPast();
  std::map<std::string, Latency> latencies;
};

}  // namespace tivane::kit
