#pragma once

// What the connection lifecycle's sources share and nobody else sees: one
// attempt's values, a failure's state, the per-device lease order and a
// side step's result that more than one task may await.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "TivaneKit/diagnostics.h"
#include "TivaneKit/model/model_connection.h"

namespace tivane::kit {

namespace async = platform::async;

// The result of a spawned step; every waiter resumes once it is done.
template <class T>
struct ModelConnection::PendingStep {
  async::Executor* executor = nullptr;
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> waiters;

  static std::shared_ptr<PendingStep> start(async::Executor& ex, async::Task<T> task,
                                            std::shared_ptr<async::CancelState> cancel) {
    auto p = std::make_shared<PendingStep>();
    p->executor = &ex;
    async::spawn(ex, fill(p, std::move(task)), std::move(cancel));
    return p;
  }
  static async::Task<void> fill(std::shared_ptr<PendingStep> p, async::Task<T> task) {
    try {
      T v = co_await std::move(task);
      p->value.emplace(std::move(v));
    } catch (...) {
      p->error = std::current_exception();
    }
    p->done = true;
    for (auto h : std::exchange(p->waiters, {})) p->executor->post([h] { h.resume(); });
  }
  auto wait() {
    struct Awaiter {
      PendingStep* p;
      bool await_ready() const noexcept { return p->done; }
      void await_suspend(std::coroutine_handle<> h) { p->waiters.push_back(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }
  T take() const {
    if (error) std::rethrow_exception(error);
    return *value;
  }
};

struct ModelConnection::PipelineFailure {
  enum class LeaseState { none, pending, held };
  ReliabilityStage stage = ReliabilityStage::account;
  bool started = false;  // this attempt asked the controller to start
  LeaseState lease = LeaseState::none;
  bool withServer = false;
  bool withAttempt = false;
  std::exception_ptr error;
};

struct ModelConnection::StepFailure {
  PipelineFailure failure;
};

struct ModelConnection::ConnectAttempt {
  Location location;
  SavedSession session;
  std::optional<std::string> retrying;
  std::set<std::string> tried;
  int endpointAttempts = 0;
  std::optional<std::string> note;

  uint64_t run = 0;
  Date start;
  int64_t leaseMs = 0;
  Date tunnelStart;
  std::string deviceId;
  std::optional<DeviceIdentity> identity;
  std::shared_ptr<PendingStep<Account>> accountStep;
  std::shared_ptr<PendingStep<TunnelAvailability>> availabilityStep;
  std::shared_ptr<PendingStep<LeaseResponse>> leaseStep;
  uint64_t leaseRequest = 0;
  std::optional<LeaseResponse> lease;
  std::string resolved;
  std::string params;
  Date expiry;
  std::optional<std::string> server;
  RoutingMode mode = RoutingMode::smart;
  std::optional<NetworkHistory::Attempt> attempt;
};

// Per device: lease requests begun so far, and give-backs on the wire. A
// give-back whose lease is older than the newest request is dropped; a new
// request waits until the give-backs already sent are answered, so that
// none reaches the service after it.
struct ModelConnection::LeaseLedger {
  uint64_t requests = 0;
  int returning = 0;
  std::vector<std::coroutine_handle<>> waiters;
  async::Executor* executor = nullptr;

  // Takes a give-back for the lease of `request` onto the wire; false, and
  // nothing to send, once a newer request for the device has begun.
  bool claim(uint64_t request, async::Executor& ex) {
    executor = &ex;
    if (requests != request) {
      Diagnostics::note("lease give-back skipped: a newer lease was requested");
      return false;
    }
    ++returning;
    return true;
  }
  auto settled() {
    struct Awaiter {
      LeaseLedger* l;
      bool await_ready() const noexcept { return l->returning == 0; }
      void await_suspend(std::coroutine_handle<> h) { l->waiters.push_back(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }
  void returned() {
    if (--returning > 0) return;
    for (auto h : std::exchange(waiters, {})) executor->post([h] { h.resume(); });
  }
};

}  // namespace tivane::kit
