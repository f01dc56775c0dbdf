/*
 * A spawned coroutine sleeps, renews, checks the new expiry, applies it and goes round again.
 * Failures of renewing or applying go to LeasePolicy, which chooses between stopping, retrying and
 * waiting out the lease. The loop holds State through a shared pointer, so it can still unwind
 * after the renewer is destroyed. Cancellation is checked again after the awaits, since it may
 * arrive during any of them.
 */
#include "TivaneKit/lease_renewer.h"

#include <algorithm>
#include <chrono>

namespace tivane::kit {

namespace async = tivane::platform::async;

double LeasePolicy::renewalDelay(std::optional<int64_t> renewAfterSeconds) {
  if (!renewAfterSeconds || *renewAfterSeconds < 1) return defaultRenewal;
  // A hint of 2 becomes 5, 30 stays 30 and 300 becomes 40; a missing, zero or negative hint has
  // already given 40.
  return std::clamp(static_cast<double>(*renewAfterSeconds), minimumRenewal, defaultRenewal);
}

Date LeasePolicy::validatedExpiry(Date expiry, Date now) {
  if (expiry > now && expiry - now <= maximumLifetime) return expiry;
  throw TivaneError::local(LocalFailure::invalidLease);
}

LeasePolicy::FailureAction LeasePolicy::actionAfterFailure(std::exception_ptr error, Date now, Date expiry,
                                                          double wait) {
  TivaneError e = TivaneError::from(error);
  if (!e.isTransient()) return {FailureAction::Kind::disconnect, e, 0};
  double remaining = expiry - now;
  // With a wait of 5 s, 12 s left means retry after 5, but 4 s left means expire after 4, because
  // the retry would come after the lease had ended. An expiry already past gives 0, not a negative
  // sleep.
  if (wait < remaining) return {FailureAction::Kind::retry, std::nullopt, wait};
  return {FailureAction::Kind::expire, std::nullopt, std::max(remaining, 0.0)};
}

namespace {

template <class T>
using Task = async::Task<T>;

Task<void> executorSleep(double seconds) {
  co_await async::sleep(seconds);
  // Turns cancellation into an exception, as the contract of `sleep` demands.
  bool cancelled = co_await async::isCancelled();
  if (cancelled) throw TaskCancelled();
}

}  // namespace

LeaseRenewer::LeaseRenewer(Functions functions, Executor& executor)
    : executor_(executor), state_(std::make_shared<State>()) {
  if (!functions.sleep) functions.sleep = executorSleep;
  if (!functions.now) functions.now = Date::now;
  state_->fn = std::move(functions);
}

LeaseRenewer::~LeaseRenewer() { cancel(); }

void LeaseRenewer::start(const Lease& lease) {
  // The old loop shares state_ and would go on renewing beside the new one. The counters are not
  // reset by a restart.
  cancel();
  state_->expiry = lease.expiresAt;
  task_ = async::spawn(executor_, run(state_, lease));
}

void LeaseRenewer::cancel() {
  if (task_) task_->cancel();
  task_.reset();
}

bool LeaseRenewer::running() const { return task_ && !task_->done(); }

Task<void> LeaseRenewer::run(std::shared_ptr<State> st, Lease first) {
  const auto& fn = st->fn;
  Date current = first.expiresAt;
  double delay = LeasePolicy::renewalDelay(first.renewAfterSeconds);
  for (;;) {
    bool c0 = co_await async::isCancelled();
    if (c0) co_return;
    try {
      auto s = fn.sleep(delay);
      co_await std::move(s);
    } catch (...) {
      co_return;
    }
    bool c1 = co_await async::isCancelled();
    if (c1) co_return;

    std::exception_ptr failure;
    std::optional<Lease> lease;
    try {
      auto r = fn.renew();
      lease = co_await std::move(r);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      bool c2 = co_await async::isCancelled();
      if (c2) co_return;
      Date t = fn.now();
      // Same bounds as validatedExpiry, but the error is stored instead of thrown, so it takes the
      // common failure path below.
      if (!(lease->expiresAt > t) || lease->expiresAt - t > LeasePolicy::maximumLifetime) {
        failure = std::make_exception_ptr(TivaneError::local(LocalFailure::invalidLease));
      }
    }
    if (!failure) {
      current = lease->expiresAt;
      // Recorded before `apply`, so if that fails, the time left is judged by the new expiry; a
      // failed renewal leaves the previous one in force.
      st->expiry = current;
      try {
        auto a = fn.apply(current);
        co_await std::move(a);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (!failure) {
      ++st->renewals;
      delay = LeasePolicy::renewalDelay(lease->renewAfterSeconds);
      continue;
    }

    // A failure that the cancellation caused is not one.
    bool c3 = co_await async::isCancelled();
    if (c3) co_return;
    ++st->failedRenewals;
    Date t = fn.now();
    double wait = fn.jitter(LeasePolicy::retryDelay);
    auto action = LeasePolicy::actionAfterFailure(failure, t, current, wait);
    switch (action.kind) {
      case LeasePolicy::FailureAction::Kind::disconnect: {
        auto s = fn.stop(*action.error);
        co_await std::move(s);
        co_return;
      }
      case LeasePolicy::FailureAction::Kind::retry:
        delay = action.after;
        continue;
      // No further renewal is tried here: the loop sleeps out the rest of the lease, then stops
      // the connection, unless cancelled meanwhile.
      case LeasePolicy::FailureAction::Kind::expire: {
        try {
          auto s = fn.sleep(action.after);
          co_await std::move(s);
        } catch (...) {
          co_return;
        }
        bool c4 = co_await async::isCancelled();
        if (c4) co_return;
        auto s = fn.stop(TivaneError::local(LocalFailure::leaseExpired));
        co_await std::move(s);
        co_return;
      }
    }
  }
}

}  // namespace tivane::kit
