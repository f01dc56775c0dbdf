#pragma once

// The connection's life as a part of the model: the location Auto picks,
// the figures it keeps per network, and the telemetry of connecting,
// failing and dropping (model_connection*.cc). Its state is the
// ConnectionLifecycle; the model's calls that end in the connection (the
// launch, sleep and wake, the helper) reach it through the model.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TivaneKit/helper_setup.h"
#include "TivaneKit/latency.h"
#include "TivaneKit/location_ranking.h"
#include "TivaneKit/model/connection_lifecycle.h"
#include "TivaneKit/model/model_shared.h"
#include "TivaneKit/network_history.h"
#include "TivaneKit/reliability.h"

namespace tivane::kit {

class ModelConnection {
 public:
  // The model's values the connection reads and keeps, set by its owner;
  // read at each use.
  struct Setup {
    // Copied where a recorder or a renewer keeps a clock of its own.
    const std::function<Date()>& clock;
    const std::string& appVersion;
    const std::optional<std::string>& selectedLocationId;
    const bool& locationChosen;
    // The connected gateway's last figure.
    std::optional<Latency>& serverLatency;
    std::string& currentNetworkID;
    NetworkHistory::History& networkHistory;
  };
  ModelConnection(ModelShared& model, Setup setup) : model_(model), setup_(setup) {}
  ModelConnection(const ModelConnection&) = delete;
  ModelConnection& operator=(const ModelConnection&) = delete;

  ConnectionLifecycle& lifecycle() { return lifecycle_; }
  const ConnectionLifecycle& lifecycle() const { return lifecycle_; }
  // Stores the location to reconnect to after a relaunch, or forgets it.
  void setKeepConnected(std::optional<std::string> id);
  void setHelperPrompt(std::optional<HelperPrompt> p);

  // Location choice.
  std::vector<Location> locations() const;
  std::optional<Location> autoLocation() const;
  std::optional<Location> automaticLocation(const std::set<std::string>& excluding,
                                            const std::optional<std::string>& current) const;
  std::optional<Location> autoTarget() const;
  std::optional<Location> connectedLocation() const;
  std::optional<std::string> autoDetail() const;
  std::optional<Location> selectedLocation() const;
  void record(NetworkHistory::Outcome outcome,
              const std::optional<NetworkHistory::Attempt>& attempt);
  void keepLatencies(const std::map<std::string, Latency>& measured);

  // Telemetry of the connection's life.
  ReliabilityRecorder& reliability();
  void noteLocationSwitch();
  void noteHelperRefused(HelperSetupState state);
  void noteHelperSetup(const TivaneError& error);
  void noteFailed(const TivaneError& error, ReliabilityStage stage,
                  const std::optional<std::string>& server);
  void noteDrop(const TivaneError& error);
  void noteHelperStopped(HelperSetupState state);
  void sendReliabilityIfDue();

 private:
  using Life = ModelShared::Life;
  class DefaultsBridge;
  std::vector<AutoRank::Candidate> autoCandidates(const std::set<std::string>& excluding) const;
  std::optional<NetworkHistory::Network> historyHere() const;
  void saveHistory();

  ModelShared& model_;
  const Setup setup_;
  ConnectionLifecycle lifecycle_;
  std::shared_ptr<DefaultsBridge> reliabilityDefaults_;
  std::shared_ptr<ReliabilityRecorder> reliability_;
};

}  // namespace tivane::kit
