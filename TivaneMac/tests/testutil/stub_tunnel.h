/*
 * Each coroutine's body finishes at its first step without using its arguments, so a test gets the
 * shell's tunnel calls answered with no system state touched.
 */
#pragma once

// A tunnel controller that starts nothing and answers availability as told.

#include "TivaneKit/tunnel_controller.h"

namespace tivane::ui::testing {

class StubTunnel : public kit::TunnelController {
 public:
  template <class T>
  using Task = platform::async::Task<T>;
  // Read when the body of availability() runs, so a test may change it between calls.
  kit::TunnelAvailability answer = kit::TunnelAvailability::ready;
  bool tunnelRenewsLease() const override { return false; }
  Task<kit::TunnelAvailability> availability() override { co_return answer; }
  Task<void> start(std::string, kit::Date, kit::LeaseTarget, std::optional<std::string>) override {
    co_return;
  }
  Task<void> renew(kit::Date) override { co_return; }
  Task<void> switchServer(std::string, kit::Date) override { co_return; }
  Task<void> stop() override { co_return; }
  // The handler is dropped, so this stub never reports an unexpected stop.
  void setUnexpectedStopHandler(StopHandler) override {}
  Task<std::optional<kit::Date>> adoptRunningTunnel() override { co_return std::nullopt; }
};

}  // namespace tivane::ui::testing
