/*
 * Plays a tunnel for tests without touching the network. A test sets the public fields to choose
 * the answers, lets the code under test call the TunnelController methods, and then compares the
 * words in calls with the order it expects. Handlers that are registered here are kept in public
 * fields, so the test can fire them itself.
 */
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/tunnel_controller.h"

namespace tivane::kit::testing {

// Records every call; answers as told.
class ScriptedTunnel : public TunnelController {
 public:
  std::vector<std::string> calls;
  bool renewsLease = false;
  std::optional<Date> adopted;
  StopHandler stopHandler;
  HealthHandler healthHandler;

  bool tunnelRenewsLease() const override { return renewsLease; }
  bool unreachable = false;
  bool endpointUnreachable() const override { return unreachable; }
  Task<TunnelAvailability> availability() override { co_return TunnelAvailability::ready; }
  Task<void> start(std::string, Date, LeaseTarget, std::optional<std::string>) override {
    calls.push_back("start");
    co_return;
  }
  Task<void> renew(Date) override { co_return; }
  std::vector<std::string> switchedTexts;
  // While this is set, each verifyConnection() throws a copy of it; reset it to let checks pass
  // again.
  std::optional<TivaneError> verifyFails;
  // Runs while the switch is under way, to overtake it.
  std::function<void()> duringSwitch;
  Task<void> switchServer(std::string params, Date) override {
    calls.push_back("switch");
    switchedTexts.push_back(std::move(params));
    // The call and its text are already recorded here, so the hook sees the switch as begun but
    // not finished.
    if (duringSwitch) duringSwitch();
    co_return;
  }
  Task<void> verifyConnection() override {
    calls.push_back("verify");
    // Thrown after the entry in calls, so a failed check shows up there too.
    if (verifyFails) throw *verifyFails;
    co_return;
  }
  Task<void> stop() override {
    calls.push_back("stop");
    co_return;
  }
  Task<void> hold() override {
    calls.push_back("hold");
    co_return;
  }
  Task<void> releaseLeftoverHold() override {
    calls.push_back("release");
    co_return;
  }
  void setUnexpectedStopHandler(StopHandler h) override { stopHandler = std::move(h); }
  void setHealthHandler(HealthHandler h) override { healthHandler = std::move(h); }
  Task<std::optional<Date>> adoptRunningTunnel() override { co_return adopted; }
  std::optional<std::string> interface;
  std::optional<std::string> interfaceName() const override { return interface; }
  std::optional<std::vector<BlockedDay>> blocked;
  Task<std::optional<std::vector<BlockedDay>>> blockedTotals() override { co_return blocked; }
};

}  // namespace tivane::kit::testing
