/*
 * Drives a tunnel through a privileged helper: a method builds a HelperRequest, a pool thread
 * makes the blocking round trip, and the decoded reply resumes the coroutine on its executor.
 * start, switchServer, stop and hold first cancel the monitor and pending release retries, then
 * wait for a turn of order_ before sending; renew, pace and the monitor's polls take no turn.
 * start, or verifyConnection on fresh good health, launches monitorLoop, which feeds the health
 * and unexpected-stop handlers.
 */
#include "TivaneKit/helper_tunnel_controller.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

namespace tivane::kit {

namespace async = tivane::platform::async;

namespace {

// Runs a blocking exchange on the pool. Unlike offload(), the caller's
// cancellation does not cut the wait short: a request once sent runs to its
// end, bounded by its socket time-outs. A request that no thread has taken
// within `timeout` is never sent and fails as a helper that did not answer.
template <class T>
class Sent {
 public:
  Sent(async::OffloadPool& pool, double timeout, std::function<T()> fn)
      : pool_(pool), timeout_(timeout), fn_(std::move(fn)) {}
  // Suspends even when a pool thread is idle, so the result has one way back: a resume on the
  // executor.
  bool await_ready() const noexcept { return false; }
  template <async::HasContext P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto* ex = h.promise().context.executor;
    // Paired with one releaseOutside() on whichever path ends the wait: the posted completion, the
    // give-up timer or the full-pool branch.
    ex->holdOutside();
    st_->h = h;
    st_->executor = ex;
    try {
      pool_.submit([st = st_, fn = std::move(fn_)]() mutable {
        int queued = kQueued;
        // Job and timer race to move stage off kQueued, and the loser leaves without touching the
        // coroutine. With a timeout of 5, a job taken at 4.9 s makes the timer return at 5 s; a
        // job reached at 5.1 s finds kGivenUp and sends nothing.
        if (!st->stage.compare_exchange_strong(queued, kTaken)) return;  // given up while queued
        try {
          st->value.emplace(fn());
        } catch (...) {
          // Kept for await_resume, which rethrows it in the waiting coroutine instead of on the
          // pool thread.
          st->error = std::current_exception();
        }
        // Let go of everything before the caller resumes: the awaiter keeps
        // the state, so nothing it reads is freed on this thread.
        fn = nullptr;
        // Read out first, because the next statement moves st into the closure.
        auto* executor = st->executor;
        // Finishing on the executor keeps timer on one thread. It also means await_suspend has
        // already stored the timer id below, however fast the exchange was.
        executor->postFromThread([st = std::move(st)] {
          st->executor->cancelTimer(st->timer);
          st->executor->releaseOutside();
          st->h.resume();
        });
      });
    } catch (const std::length_error&) {
      // No room on the pool: as if the helper had not answered.
      ex->releaseOutside();
      st_->error = std::make_exception_ptr(TivaneError::timeout());
      // Posted, not resumed here, so that the coroutine does not run again inside its own
      // await_suspend. The return skips the timer, which has nothing left to guard.
      ex->post([h] { h.resume(); });
      return;
    }
    st_->timer = ex->postAt(ex->now() + timeout_, [st = st_] {
      int queued = kQueued;
      if (!st->stage.compare_exchange_strong(queued, kGivenUp))
        return;  // under way: its own time-outs hold
      st->error = std::make_exception_ptr(TivaneError::timeout());
      st->executor->releaseOutside();
      st->h.resume();
    });
  }
  // Good for one await: the value is moved out here, and fn_ was moved into the job. Without an
  // error the value is set, since the job stores one or the other.
  T await_resume() {
    if (st_->error) std::rethrow_exception(st_->error);
    return std::move(*st_->value);
  }

 private:
  static constexpr int kQueued = 0, kTaken = 1, kGivenUp = 2;
  // Shared by the awaiter, the job and the timer. Only stage is contended; value and error are
  // written by the side that won it, before the coroutine resumes.
  struct State {
    std::atomic<int> stage{kQueued};
    std::optional<T> value;
    std::exception_ptr error;
    std::coroutine_handle<> h;
    async::Executor* executor = nullptr;
    uint64_t timer = 0;  // executor thread only
  };
  async::OffloadPool& pool_;
  double timeout_;
  std::function<T()> fn_;
  // Shared ownership lets a job that leaves the queue after a give-up still read stage, although
  // the awaiting coroutine may be long gone.
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

int64_t unixSeconds(Date d) { return static_cast<int64_t>(std::trunc(d.seconds)); }

// The kind is tested before localFailure() is read, and an empty error counts as not missing.
bool isHelperMissing(const std::optional<TivaneError>& e) {
  return e && e->kind() == TivaneError::Kind::local && e->localFailure() == LocalFailure::helperMissing;
}

}  // namespace

// Complete only here, so code elsewhere cannot build the first argument of the public constructor
// and has to go through make().
struct HelperTunnelController::Private {};

std::shared_ptr<HelperTunnelController> HelperTunnelController::make(Options options, Executor& executor,
                                                                     OffloadPool& pool) {
  // Shared ownership is required: the background tasks start from weak_from_this(), which is empty
  // for an object no shared_ptr owns.
  return std::make_shared<HelperTunnelController>(Private{}, std::move(options), executor, pool);
}

HelperTunnelController::HelperTunnelController(Private, Options options, Executor& executor, OffloadPool& pool)
    : options_(std::move(options)), executor_(executor), pool_(pool) {
  pace_.onScreen = options_.pollInterval;
  pace_.settling = options_.hiddenPollInterval;
  pace_.stable = options_.stablePollInterval;
  pace_.settleTime = options_.settleTime;
  // A new controller starts out unsettled. now() may be called here because options_ is declared,
  // and so initialised, before the rest.
  pace_.unsettledAt = now();
}

// The clock may be a caller's function, so methods here call it before they lock mu_, not under
// the lock.
Date HelperTunnelController::now() const { return options_.now ? options_.now() : Date::now(); }

Task<HelperReply> HelperTunnelController::send(HelperRequest request, std::optional<double> timeout) {
  Task<HelperReply> t =
      exchange(pool_, request.line(), options_.socketPath, options_.requireRootSocket,
               timeout.value_or(options_.requestTimeout));
  auto reply = co_await std::move(t);
  co_return reply;
}

Task<HelperReply> HelperTunnelController::exchange(OffloadPool& pool, std::string line,
                                                   std::string path, bool rootOnly,
                                                   double timeout) {
  // The timeout counts twice: once for the wait in the pool's queue, then afresh for the socket
  // exchange, so a 5 s request can take longer than 5 s in all. Decoding runs on the pool thread
  // too, and what it throws travels back like a socket error.
  Sent<HelperReply> sent(pool, timeout, [line, path, rootOnly, timeout] {
    return decodeJson<HelperReply>(HelperSocket::exchange(line, path, rootOnly, timeout));
  });
  auto reply = co_await sent;
  co_return reply;
}

std::span<const HelperTunnelController::FailureCode> HelperTunnelController::failureCodes() {
  // Static storage keeps the returned span valid after the call. Several codes share one failure,
  // so the mapping cannot be run backwards.
  static const FailureCode table[] = {
      {"OTHER_VPN", LocalFailure::otherVPNActive},
      {"NO_INTERNET", LocalFailure::noNetwork},
      {"BUSY", LocalFailure::busy},
      {"INVALID_PARAMS", LocalFailure::unsafeSettings},
      {"INVALID_EXPIRY", LocalFailure::invalidLease},
      {"NOT_CONNECTED", LocalFailure::tunnelStopped},
      {"NOT_OWNER", LocalFailure::tunnelStopped},
      {"NOT_ALLOWED", LocalFailure::helperMissing},
      {"ENGINE_MISSING", LocalFailure::helperMissing},
  };
  return table;
}

TivaneError HelperTunnelController::failure(const std::optional<std::string>& code) {
  if (code) {
    for (const auto& [c, f] : failureCodes()) {
      if (*code == c) return TivaneError::local(f);
    }
  }
  return TivaneError::local(LocalFailure::tunnelFailed);
}

bool HelperTunnelController::isTunnelInterface(std::string_view name) {
  if (name.substr(0, 4) != "utun") return false;
  auto rest = name.substr(4);
  // The empty test is needed because all_of accepts an empty range. "utun12" passes, while "utun"
  // and "utun12345" do not.
  if (rest.empty() || rest.size() > 4) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// --- state-only requirements ---

void HelperTunnelController::setAutomaticRecovery(bool on) {
  platform::sync::ThreadMutexLock lock(mu_);
  // Takes effect at the monitor's next reply, where it decides whether degraded health counts as a
  // lost tunnel.
  automaticRecovery_ = on;
}

bool HelperTunnelController::endpointUnreachable() const {
  platform::sync::ThreadMutexLock lock(mu_);
  // Set by a fresh "failed" in verifyConnection or by the monitor. It outlives stop and hold, and
  // is cleared by the next start or switchServer.
  return unreachable_;
}

void HelperTunnelController::setDirectAddresses(std::vector<std::string> addresses) {
  // Keeps the first 16 and drops the rest silently. The list reaches the helper with the next
  // start or switch, not before.
  if (addresses.size() > kMaxDirectAddresses) addresses.resize(kMaxDirectAddresses);
  platform::sync::ThreadMutexLock lock(mu_);
  directAddresses_ = std::move(addresses);
}

void HelperTunnelController::setUnexpectedStopHandler(StopHandler handler) {
  // Declared before the lock so that it is destroyed after the unlock: destroying a handler can
  // run destructors of captured objects, which may call back into this controller.
  StopHandler old;
  platform::sync::ThreadMutexLock lock(mu_);
  old = std::exchange(unexpectedStop_, std::move(handler));
}

void HelperTunnelController::setHealthHandler(HealthHandler handler) {
  HealthHandler old;
  platform::sync::ThreadMutexLock lock(mu_);
  old = std::exchange(healthHandler_, std::move(handler));
}

void HelperTunnelController::networkDidChange() {
  Date n = now();
  platform::sync::ThreadMutexLock lock(mu_);
  pace_.unsettledAt = n;
}

std::optional<std::string> HelperTunnelController::interfaceName() const {
  platform::sync::ThreadMutexLock lock(mu_);
  return interface_;
}

bool HelperTunnelController::monitorRunning() const {
  platform::sync::ThreadMutexLock lock(mu_);
  // The handle stays in place when the loop ends by itself, so its presence alone does not mean it
  // is running.
  return monitor_ && !monitor_->done();
}

TunnelPace HelperTunnelController::pace() const {
  platform::sync::ThreadMutexLock lock(mu_);
  return pace_;
}

// --- session-changing requests ---

void HelperTunnelController::prepareSessionChange() {
  Date n = now();
  platform::sync::ThreadMutexLock lock(mu_);
  stopMonitorLocked();
  // Must come before the caller queues for its turn. A releaseLoop already in line checks for
  // cancellation once it gets its turn, and so leaves without sending a "stop" ahead of the new
  // session.
  cancelReleasingLocked();
  unreachable_ = false;
  pace_.unsettledAt = n;
}

Task<void> HelperTunnelController::start(std::string params, Date expiry, LeaseTarget, std::optional<std::string>) {
  prepareSessionChange();
  {
    auto turnAwait = order_.turn();
    auto turn = co_await turnAwait;
    auto t = startOrMove(std::move(params), expiry);
    co_await std::move(t);
  }
  // Reached only when the start succeeded; a throw above leaves the monitor off. The turn has been
  // given back by now.
  startMonitor();
  bool visible;
  {
    platform::sync::ThreadMutexLock lock(mu_);
    visible = screenVisible_;
  }
  // setScreenVisible reports changes only, so a session started while the screen is hidden is told
  // here.
  if (!visible) sendPace();
}

Task<void> HelperTunnelController::switchServer(std::string params, Date expiry) {
  // This also cancels the monitor, and nothing below starts it again: polling resumes with a
  // successful verifyConnection or the next start.
  prepareSessionChange();
  auto turnAwait = order_.turn();
    auto turn = co_await turnAwait;
  auto t = startOrMove(std::move(params), expiry);
  co_await std::move(t);
}

Task<void> HelperTunnelController::startOrMove(std::string params, Date expiry) {
  HelperRequest request{"start", std::move(params), unixSeconds(expiry), static_cast<int64_t>(::getpid()), {}};
  {
    platform::sync::ThreadMutexLock lock(mu_);
    // Left unset when there are no addresses, which also rules out the second round below.
    if (!directAddresses_.empty()) request.allow = directAddresses_;
  }
  // With the defaults this is max(5, 35) = 35 s; a longer requestTimeout is not cut down.
  double timeout = std::max(options_.requestTimeout, options_.startTimeout);
  // At most two rounds. A BAD_REQUEST in round 0 drops allow and sends again; in round 1 it falls
  // through to failure(), which has no entry for it and gives tunnelFailed.
  for (int round = 0;; ++round) {
    std::optional<HelperReply> reply;
    std::optional<TivaneError> error;
    try {
      auto s = send(request, timeout);
      reply = co_await std::move(s);
    } catch (const TivaneError& e) {
      // Only a timeout leaves the outcome open; other errors go straight to the caller.
      if (e.kind() != TivaneError::Kind::timeout) throw;
      // Carried out of the handler because co_await is not allowed inside a catch block.
      error = e;
    }
    if (error) {
      // The helper may have finished the start just as we gave up on its
      // answer. Ask what it really runs, so that what the caller is told
      // matches the helper's session.
      std::optional<HelperReply> status;
      try {
        auto s = send(HelperRequest{"status"});
        status = co_await std::move(s);
      } catch (...) {
      }
      // A missing state compares unequal to "connected", so it fails here as well. The caller then
      // gets the original timeout, not the error of the status request.
      if (!status || !status->ok || status->state != "connected") throw *error;
      // From here the status reply stands in for the start's own, so the interface name is taken
      // from it too.
      reply = status;
    }
    if (reply->ok) {
      if (reply->state != "connected") throw TivaneError::local(LocalFailure::tunnelFailed);
      std::optional<std::string> name;
      // An unexpected name does not fail the start; interfaceName() just stays empty.
      if (reply->interface && isTunnelInterface(*reply->interface)) name = reply->interface;
      platform::sync::ThreadMutexLock lock(mu_);
      interface_ = std::move(name);
      co_return;
    }
    // A helper older than the `allow` key refuses a start that carries it.
    if (round == 0 && reply->error == "BAD_REQUEST" && request.allow) {
      request.allow.reset();
      continue;
    }
    throw failure(reply->error);
  }
}

Task<bool> HelperTunnelController::release(double timeout) {
  // Callers hold a turn while this runs. Nothing is thrown for a failed request: false tells stop
  // and releaseLoop that the session may still be up.
  std::optional<HelperReply> reply;
  try {
    auto s = send(HelperRequest{"stop"}, timeout);
    reply = co_await std::move(s);
  } catch (...) {
    co_return false;
  }
  // NOT_OWNER: another running instance owns the session; nothing of ours.
  co_return reply->ok || reply->error == "NOT_OWNER";
}

void HelperTunnelController::cancelReleasingLocked() {
  if (releasing_) releasing_->cancel();
  releasing_.reset();
}

Task<void> HelperTunnelController::stop() {
  {
    platform::sync::ThreadMutexLock lock(mu_);
    // Done before "stop" goes out, or the monitor could see the session end and report a wanted
    // stop as an unexpected one.
    stopMonitorLocked();
    cancelReleasingLocked();
    interface_.reset();
  }
  bool released = false;
  try {
    // A full queue throws here and is swallowed like any failure, which leaves released false and
    // hands the work to the background loop.
    auto turnAwait = order_.turn();
    auto turn = co_await turnAwait;
    auto r = release(options_.stopTimeout);
    released = co_await std::move(r);
  } catch (...) {
  }
  if (!released) {
    auto handle = async::spawn(executor_, releaseLoop(weak_from_this()));
    platform::sync::ThreadMutexLock lock(mu_);
    releasing_ = handle;
  }
}

Task<void> HelperTunnelController::releaseLoop(std::weak_ptr<HelperTunnelController> weak) {
  // With the default pause of 2 s, 60 attempts spread over at least 120 s, plus the time for turns
  // and replies.
  for (int attempt = 0; attempt < kReleaseAttempts; ++attempt) {
    double pause;
    {
      // The strong pointer ends with this block, so the sleep does not keep the controller alive.
      auto self = weak.lock();
      if (!self) co_return;
      pause = self->options_.releaseRetry;
    }
    co_await async::sleep(pause);
    bool cancelled = co_await async::isCancelled();
    if (cancelled) co_return;
    // Declared before the turn and so destroyed after it: the turn's destructor still needs
    // order_, which lives in the controller.
    auto self = weak.lock();
    if (!self) co_return;
    bool done = false;
    {
      auto turnAwait = self->order_.turn();
      auto turn = co_await turnAwait;
      // A start, stop or hold may have cancelled this loop while it waited in line. Setting done
      // then ends it without sending a release.
      bool cancelledNow = co_await async::isCancelled();
      if (cancelledNow) {
        done = true;
      } else {
        auto r = self->release(self->options_.requestTimeout);
        done = co_await std::move(r);
      }
    }
    if (done) co_return;
  }
}

Task<void> HelperTunnelController::hold() {
  {
    platform::sync::ThreadMutexLock lock(mu_);
    stopMonitorLocked();
    cancelReleasingLocked();
    interface_.reset();
  }
  try {
    auto turnAwait = order_.turn();
    auto turn = co_await turnAwait;
    std::optional<HelperReply> reply;
    try {
      auto s = send(HelperRequest{"hold"});
      reply = co_await std::move(s);
    } catch (...) {
    }
    // A helper that predates the command: release instead.
    if (reply && !reply->ok && reply->error == "BAD_REQUEST") {
      // Sent under the same turn, so no other session change can slip in between. Unlike stop, a
      // failure here starts no background retries.
      auto r = release(options_.requestTimeout);
      co_await std::move(r);
    }
  } catch (...) {
  }
}

Task<void> HelperTunnelController::releaseLeftoverHold() {
  try {
    auto turnAwait = order_.turn();
    auto turn = co_await turnAwait;
    // One attempt whose result is dropped; neither a refusal nor a full queue reaches the caller.
    auto r = release(options_.requestTimeout);
    co_await std::move(r);
  } catch (...) {
  }
}

// --- requests beside the session ---

Task<void> HelperTunnelController::renew(Date expiry) {
  HelperRequest request{"renew"};
  request.expiresAt = unixSeconds(expiry);
  auto s = send(request);
  auto reply = co_await std::move(s);
  // A refusal is thrown as its mapped failure, such as invalidLease for INVALID_EXPIRY. Socket
  // errors and timeouts pass through from send unchanged.
  if (!reply.ok) throw failure(reply.error);
}

Task<TunnelAvailability> HelperTunnelController::availability() {
  std::optional<HelperReply> reply;
  std::optional<TivaneError> error;
  try {
    auto s = send(HelperRequest{"status"});
    reply = co_await std::move(s);
  } catch (const TivaneError& e) {
    error = e;
  } catch (...) {
  }
  // A helper that answers but refuses a status request is reported as missing, while one that
  // times out is reported as ready below.
  if (reply) co_return reply->ok ? TunnelAvailability::ready : TunnelAvailability::helperMissing;
  // A helper that is there but slow or garbled still counts as installed.
  co_return isHelperMissing(error) ? TunnelAvailability::helperMissing : TunnelAvailability::ready;
}

Task<std::optional<std::string>> HelperTunnelController::networkScope() {
  std::optional<std::string> scope;
  try {
    auto s = send(HelperRequest{"network"});
    auto reply = co_await std::move(s);
    // The ok flag is not consulted: the scope is whatever the reply carries, and nullopt after an
    // error.
    scope = reply.networkScope;
  } catch (...) {
  }
  co_return scope;
}

Task<std::optional<std::string>> HelperTunnelController::networkId() {
  auto t = networkScope();
  auto scope = co_await std::move(t);
  co_return NetworkScope::id(scope);
}

Task<std::optional<std::vector<BlockedDay>>> HelperTunnelController::blockedTotals() {
  std::optional<HelperReply> reply;
  try {
    auto s = send(HelperRequest{"blocked"});
    reply = co_await std::move(s);
  } catch (...) {
  }
  // nullopt means the totals could not be read; an empty list means the helper answered but no
  // usable day was left.
  if (!reply || !reply->ok) co_return std::nullopt;
  std::vector<BlockedDay> kept;
  // value_or returns a copy that lives as long as the loop, so moving days out of it leaves the
  // reply intact.
  for (auto& day : reply->blocked.value_or(std::vector<BlockedDay>{})) {
    if (Protection::usable(day, options_.calendar)) kept.push_back(std::move(day));
  }
  co_return kept;
}

Task<std::optional<TunnelHealthCheck>> HelperTunnelController::health() {
  std::optional<HelperReply> reply;
  try {
    auto s = send(HelperRequest{"status"});
    reply = co_await std::move(s);
  } catch (...) {
  }
  // No age limit applies here, unlike observed(): the caller gets the time of the check and can
  // judge it.
  if (!reply || !reply->ok || reply->state != "connected" || !reply->health || !reply->healthAt) {
    co_return std::nullopt;
  }
  // Milliseconds to seconds: 1700000000500 becomes 1700000000.5.
  co_return TunnelHealthCheck{*reply->health, Date{static_cast<double>(*reply->healthAt) / 1000.0}};
}

void HelperTunnelController::setScreenVisible(bool visible) {
  bool changed;
  {
    platform::sync::ThreadMutexLock lock(mu_);
    changed = screenVisible_ != visible;
    bool becameVisible = !screenVisible_ && visible;
    screenVisible_ = visible;
    // Replaces the monitor by one that polls at once, instead of sitting out the rest of a longer
    // hidden interval. Without a monitor there is nothing to hurry.
    if (becameVisible && monitor_) {
      monitor_->cancel();
      monitor_ = async::spawn(executor_, monitorLoop(weak_from_this(), true));
    }
  }
  // Called after the block above because sendPace locks mu_ itself.
  if (changed) sendPace();
}

void HelperTunnelController::sendPace() {
  bool visible;
  {
    platform::sync::ThreadMutexLock lock(mu_);
    visible = screenVisible_;
  }
  // The visibility is fixed at the time of the call, and the handle is not kept, so nobody waits
  // for this request or cancels it.
  async::spawn(executor_, paceOnce(weak_from_this(), visible));
}

Task<void> HelperTunnelController::paceOnce(std::weak_ptr<HelperTunnelController> weak, bool visible) {
  auto self = weak.lock();
  if (!self) co_return;
  HelperRequest request{"pace"};
  request.params = visible ? "foreground" : "background";
  try {
    auto s = self->send(request);
    co_await std::move(s);
  } catch (...) {
  }
}

// --- verification and the status monitor ---

bool HelperTunnelController::fresh(const HelperReply& reply) const {
  if (!reply.healthAt) return false;
  // The limit is inclusive: at 1000 s, a check stamped 910000 ms still counts and one at 909999 ms
  // does not. Times ahead of the clock pass too.
  return static_cast<double>(*reply.healthAt) / 1000.0 >= now().seconds - kFreshHealth;
}

std::optional<TunnelHealth> HelperTunnelController::observed(const HelperReply& reply) const {
  // Stale health reads as unknown, so a check that grows too old shows up in observeHealth as a
  // change.
  if (!reply.health || !fresh(reply)) return std::nullopt;
  return tunnelHealthFrom(*reply.health);
}

Task<void> HelperTunnelController::verifyConnection() {
  Date deadline = now() + kVerifyWindow;
  for (;;) {
    // Tested between polls only: a request already out when the 40 s end is still awaited, and its
    // answer counts.
    if (!(now() < deadline)) throw TivaneError::timeout();
    bool cancelled = co_await async::isCancelled();
    if (cancelled) throw TaskCancelled();
    auto s = send(HelperRequest{"status"});
    auto reply = co_await std::move(s);
    if (!reply.ok) throw failure(reply.error);
    if (reply.state != "connected") throw TivaneError::local(LocalFailure::tunnelStopped);
    // Missing, stale or other health, such as "degraded", falls through to another poll.
    if (reply.health && fresh(reply)) {
      if (*reply.health == "ok") {
        startMonitor();
        co_return;
      }
      if (*reply.health == "failed") {
        {
          platform::sync::ThreadMutexLock lock(mu_);
          unreachable_ = true;
        }
        throw TivaneError::api(503, "TUNNEL_UNREACHABLE", "The encrypted connection could not be verified.");
      }
    }
    co_await async::sleep(kVerifyPoll);
    // Checked before the loop returns to the deadline test; otherwise a task cancelled near the
    // end of the window would be told of a timeout instead.
    bool cancelledAfter = co_await async::isCancelled();
    if (cancelledAfter) throw TaskCancelled();
  }
}

void HelperTunnelController::stopMonitorLocked() {
  if (monitor_) monitor_->cancel();
  monitor_.reset();
  // Forgetting the last report makes the next session announce its first known health, even if it
  // equals the old one.
  reportedHealth_.reset();
}

void HelperTunnelController::startMonitor() {
  platform::sync::ThreadMutexLock lock(mu_);
  // Keeps to one live loop at a time. reportedHealth_ is left alone, so a restart does not repeat
  // an unchanged health.
  if (monitor_) monitor_->cancel();
  monitor_ = async::spawn(executor_, monitorLoop(weak_from_this(), false));
}

TunnelController::HealthHandler HelperTunnelController::observeHealth(std::optional<TunnelHealth> h) {
  Date n = now();
  platform::sync::ThreadMutexLock lock(mu_);
  // Comes before the equality test, so health that stays bad keeps the pace unsettled on each
  // poll.
  if (h && *h != TunnelHealth::ok) pace_.unsettledAt = n;
  // Repeats are filtered out: ok, ok, degraded calls the handler for the first and the third. The
  // handler is returned, not called, so that it runs with mu_ released.
  if (h == reportedHealth_) return {};
  reportedHealth_ = h;
  return healthHandler_;
}

Task<void> HelperTunnelController::monitorLoop(std::weak_ptr<HelperTunnelController> weak, bool checkFirst) {
  // checkFirst skips only the first sleep; a continue sets first to false, so later rounds wait.
  for (bool first = checkFirst;; first = false) {
    if (!first) {
      bool cancelled = co_await async::isCancelled();
      if (cancelled) co_return;
      double interval;
      {
        auto self = weak.lock();
        if (!self) co_return;
        Date n = self->now();
        platform::sync::ThreadMutexLock lock(self->mu_);
        // Worked out anew each round, so a change of visibility or a network change counts from
        // the next sleep on.
        interval = self->pace_.interval(self->screenVisible_, n);
      }
      co_await async::sleep(interval);
    }
    bool cancelled = co_await async::isCancelled();
    if (cancelled) co_return;
    auto self = weak.lock();
    if (!self) co_return;

    std::optional<HelperReply> reply;
    std::optional<TivaneError> error;
    try {
      // Held weakly while the helper answers: the request keeps nothing alive.
      Task<HelperReply> s =
          exchange(self->pool_, HelperRequest{"status"}.line(), self->options_.socketPath,
                   self->options_.requireRootSocket, self->options_.requestTimeout);
      // Possible because exchange() was given copies and the pool outlives the task; send() would
      // go on using the controller's own members.
      self.reset();
      reply = co_await std::move(s);
    } catch (const TivaneError& e) {
      error = e;
    } catch (...) {
    }
    // A stop or a new start may have cancelled this loop while the request was out; its reply must
    // then reach no handler.
    bool cancelledNow = co_await async::isCancelled();
    if (cancelledNow) co_return;
    self = weak.lock();
    if (!self) co_return;
    if (!reply) {
      if (!isHelperMissing(error)) continue;  // a passing fault delays the next poll
      StopHandler stopHandler;
      {
        platform::sync::ThreadMutexLock lock(self->mu_);
        stopHandler = self->unexpectedStop_;
      }
      if (stopHandler) stopHandler();
      co_return;
    }

    auto health = self->observed(*reply);
    // The handler may itself stop or restart the session, which is why cancellation is checked
    // again before the stop handler is called.
    if (auto handler = self->observeHealth(health)) handler(health);

    bool lost = reply->state != "connected";
    bool isFresh = self->fresh(*reply);
    {
      platform::sync::ThreadMutexLock lock(self->mu_);
      // A fresh "failed" always counts as lost, "degraded" only with automatic recovery on, and
      // stale health not at all. A tunnel lost only by its state leaves unreachable_ as it was.
      bool gatewayLost = isFresh && reply->health &&
                         (*reply->health == "failed" || (*reply->health == "degraded" && self->automaticRecovery_));
      if (gatewayLost) {
        self->unreachable_ = true;
        lost = true;
      }
    }
    if (!lost) continue;
    bool cancelledAtEnd = co_await async::isCancelled();
    if (cancelledAtEnd) co_return;
    StopHandler stopHandler;
    {
      platform::sync::ThreadMutexLock lock(self->mu_);
      stopHandler = self->unexpectedStop_;
    }
    if (stopHandler) stopHandler();
    // Leaving here keeps the stop handler to one call per run; polling again takes a new monitor.
    co_return;
  }
}

}  // namespace tivane::kit
