#pragma once

// Lease timing: which expiry the app accepts, when to renew, and what a
// failed renewal leads to; and the renewer that keeps one connection's lease
// fresh. The renewer lives on one executor; its loop is one spawned task.

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "TivaneKit/error.h"
#include "TivaneKit/failover_race.h"
#include "TivaneKit/wire.h"
#include "platform/async/task.h"

namespace tivane::kit {

struct LeasePolicy {
  static constexpr double maximumLifetime = 130;
  static constexpr double defaultRenewal = 40;
  static constexpr double minimumRenewal = 5;
  static constexpr double retryDelay = 5;

  struct FailureAction {
    enum class Kind { disconnect, retry, expire };
    Kind kind = Kind::disconnect;
    std::optional<TivaneError> error;  // for disconnect
    double after = 0;                  // for retry and expire
    friend bool operator==(const FailureAction&, const FailureAction&) = default;
  };

  static double renewalDelay(std::optional<int64_t> renewAfterSeconds);
  // The expiry when now < expiry <= now + 130 s; else local(invalidLease).
  static Date validatedExpiry(Date expiry, Date now);
  static FailureAction actionAfterFailure(std::exception_ptr error, Date now, Date expiry, double wait);
};

class LeaseRenewer {
 public:
  using Executor = tivane::platform::async::Executor;
  template <class T>
  using Task = tivane::platform::async::Task<T>;

  struct Functions {
    std::function<Task<Lease>()> renew;
    std::function<Task<void>(Date)> apply;
    std::function<Task<void>(TivaneError)> stop;  // never throws
    // Throws when the waiting task is cancelled; the executor's sleep when empty.
    std::function<Task<void>(double)> sleep;
    std::function<Date()> now;  // the system clock when empty
    RetryJitter jitter;
  };

  LeaseRenewer(Functions functions, Executor& executor);
  ~LeaseRenewer();
  LeaseRenewer(const LeaseRenewer&) = delete;
  LeaseRenewer& operator=(const LeaseRenewer&) = delete;

  // Replaces a running loop with one that starts from `lease`.
  void start(const Lease& lease);
  void cancel();
  bool running() const;

  std::optional<Date> expiry() const { return state_->expiry; }
  int64_t renewals() const { return state_->renewals; }
  int64_t failedRenewals() const { return state_->failedRenewals; }

 private:
  struct State {
    Functions fn;
    std::optional<Date> expiry;
    int64_t renewals = 0;
    int64_t failedRenewals = 0;
  };
  using Handle = tivane::platform::async::TaskHandle<tivane::platform::async::Unit>;

  static Task<void> run(std::shared_ptr<State> state, Lease first);

  Executor& executor_;
  std::shared_ptr<State> state_;  // shared with the running loop
  std::optional<Handle> task_;
};

}  // namespace tivane::kit
