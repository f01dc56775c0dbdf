// The connect pipeline: enrolment, then the account, the tunnel's readiness
// and the lease side by side, the gateway's address, the parameter text,
// the start and the verification; and what a failure at any step leads to.

#include <algorithm>
#include <cmath>
#include <coroutine>

#include "TivaneKit/address_resolver.h"
#include "TivaneKit/diagnostics.h"
#include "TivaneKit/error_messages.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/model_connection.h"
#include "TivaneKit/model/model_connection_parts.h"

namespace tivane::kit {

namespace async = platform::async;

namespace {

constexpr const char* kCheckingAccount = "Checking your account and device…";
constexpr const char* kStartingTunnel = "Starting the secure tunnel…";
constexpr const char* kCheckingConnection = "Checking the connection to %@…";
// The arguments are numbered so that a translation may reorder them: first the location that
// failed, then the one tried next.
constexpr const char* kSwitching = "%1$@ is unavailable right now. Switching to %2$@…";
constexpr const char* kBlocked =
    "%@ can't be reached from this network. Switch to Auto to use another country.";

// Date differences are in seconds; the result is rounded down, so 1.2345 s gives 1234 ms.
int64_t wholeMs(Date from, Date to) { return static_cast<int64_t>(std::floor((to - from) * 1000)); }

bool isApiCode(const TivaneError& e, std::string_view code) {
  return e.kind() == TivaneError::Kind::api && e.code() == code;
}

bool noServer(const TivaneError& e) {
  return e.kind() == TivaneError::Kind::api &&
         RecoveryMessages::noServerCodes().count(e.code()) > 0;
}

}  // namespace

async::Task<std::optional<TivaneError>> ModelConnection::open(
    Location location, SavedSession session, std::optional<std::string> retrying,
    std::set<std::string> tried, int endpointAttempts, std::optional<std::string> note) {
  return openRun(model_.life(), std::move(location), std::move(session), std::move(retrying),
                 std::move(tried), endpointAttempts, std::move(note));
}

// Creates the ledger on first use, so a device without any lease request yields 0 and gets an
// entry.
uint64_t ModelConnection::leaseRequestsOf(const std::string& deviceId) {
  auto& l = leaseLedgers_[deviceId];
  if (!l) l = std::make_shared<LeaseLedger>();
  return l->requests;
}

// Gives a lease back unless a newer one was requested for the device. If the lease came from
// request 3 and the ledger stands at 4, claim refuses and nothing is sent. The disconnect call
// names just the device, not the lease, so this order is what keeps it away from the newer lease.
void ModelConnection::returnLeaseIfCurrent(std::string token, std::string deviceId,
                                           uint64_t request) {
  auto& slot = leaseLedgers_[deviceId];
  if (!slot) slot = std::make_shared<LeaseLedger>();
  // Counted as on the wire from now, so that a lease request made in this
  // same turn waits for it.
  if (!slot->claim(request, model_.executor())) return;
  model_.spawnTracked(giveBack(this, model_.life(), slot, std::move(token), std::move(deviceId)));
}

// For an attempt that failed while its lease request was still out: there is nothing to return
// yet, so a tracked task waits for the answer first.
void ModelConnection::giveBackLease(ConnectAttempt& a) {
  Life life = model_.life();
  model_.spawnTracked(
      giveBackWhenDelivered(this, life, a.leaseStep, a.session.token, a.deviceId, a.leaseRequest));
}

// Runs one attempt and returns nothing on success, otherwise the error. The attempt's values live
// in this frame, and connectSteps and failedRun work on them by reference, which holds because
// both are awaited here. failedRun may call openRun again, so the result can be that of a later
// attempt.
async::Task<std::optional<TivaneError>> ModelConnection::openRun(
    Life life, Location location, SavedSession session, std::optional<std::string> retrying,
    std::set<std::string> tried, int endpointAttempts, std::optional<std::string> note) {
  using LeaseState = PipelineFailure::LeaseState;
  if (life.expired()) co_return TivaneError::local(LocalFailure::cancelled);
  async::Context here = co_await async::currentContext();
  model_.track(here.cancel);
  ConnectAttempt a;
  a.location = std::move(location);
  a.session = std::move(session);
  a.retrying = std::move(retrying);
  a.tried = std::move(tried);
  a.endpointAttempts = endpointAttempts;
  a.note = std::move(note);
  // 1. Begin.
  a.run = ++lifecycle_.generation;
  // The start time comes before the status and the network work, so the durations in the notes
  // cover the whole attempt.
  a.start = model_.now();
  {
    ConnectionStatus next;
    next.phase = ConnectionStatus::Phase::connecting;
    next.locationId = a.location.id;
    // A note, such as the one about switching location, goes before the reconnect text, and that
    // goes before the general one.
    next.setMessage(a.note       ? a.note
                    : a.retrying ? a.retrying
                                 : std::optional<std::string>(L10n::tr(kCheckingAccount)));
    // The new status would drop the "switch to Auto" offer. A retry that shows the same message
    // keeps it, so that the offer doesn't vanish between two tries.
    if (!a.note && a.retrying && model_.connection().message() == a.retrying)
      next.setSwitchToAutoFrom(model_.connection().switchToAutoFrom());
    model_.setConnection(std::move(next));
  }
  std::optional<PipelineFailure> failure;
  try {
    async::Task<void> steps = connectSteps(life, a);
    co_await std::move(steps);
  } catch (const StepFailure& f) {
    // A StepFailure says how far the attempt got; failedRun needs that to decide what to undo.
    failure = f.failure;
  } catch (...) {
    failure =
        PipelineFailure{.stage = ReliabilityStage::account, .error = std::current_exception()};
  }
  // Pending means that the service may still grant the lease after this attempt has ended. The
  // lease step is not awaited below, so its give-back runs on its own.
  if (failure && failure->lease == LeaseState::pending) giveBackLease(a);
  // The side steps end before any decision.
  if (a.accountStep) {
    // On success both steps are already done and wait() returns at once. On failure one may still
    // be running, for example the availability query after an account error.
    auto w = a.accountStep->wait();
    co_await w;
  }
  if (a.availabilityStep) {
    auto w = a.availabilityStep->wait();
    co_await w;
  }
  if (life.expired()) co_return TivaneError::local(LocalFailure::cancelled);
  if (!failure) co_return std::nullopt;
  // Here the error may be settled by another attempt: a rejected endpoint or an alternative
  // location leads back into openRun.
  async::Task<std::optional<TivaneError>> handled = failedRun(life, a, std::move(*failure));
  std::optional<TivaneError> result = co_await std::move(handled);
  co_return result;
}

// Returns normally only once connected; a failing step throws a StepFailure. The lease state
// follows the request: none before it is made, pending while steps 5 to 8 run beside it, none
// again if it fails, and held once it has been delivered. failedRun and openRun rely on this state
// to return the right lease, so a new step has to throw the one that fits its place.
async::Task<void> ModelConnection::connectSteps(Life life, ConnectAttempt& a) {
  using LeaseState = PipelineFailure::LeaseState;
  // How far the attempt got when a step failed: a server chosen, an
  // attempt counted, the tunnel asked to start.
  struct Reached {
    bool server = false;
    bool attempt = false;
    bool started = false;
  };
  // The braces fill PipelineFailure by position, in the order of its fields. The named fields of
  // Reached keep the three flags from being mixed up where a step throws.
  auto fail = [](ReliabilityStage stage, LeaseState lease, Reached reached, std::exception_ptr e) {
    return StepFailure{
        {stage, reached.started, lease, reached.server, reached.attempt, std::move(e)}};
  };
  auto cancelled = [] {
    return std::make_exception_ptr(TivaneError::local(LocalFailure::cancelled));
  };
  // An attempt with run 7 is stale once the generation is 8, that is, once a newer operation has
  // taken over. Life is tested first because the generation is a member.
  auto stale = [&] { return life.expired() || lifecycle_.generation != a.run; };
  using S = ReliabilityStage;

  // 2. Enrolment.
  try {
    // No lease has been requested so far, so a failure here has nothing to give back.
    async::Task<std::pair<std::string, DeviceIdentity>> enrol = model_.enrolledDevice(a.session);
    std::pair<std::string, DeviceIdentity> device = co_await std::move(enrol);
    a.deviceId = device.first;
    a.identity.emplace(device.second);
  } catch (...) {
    throw fail(S::account, LeaseState::none, {}, std::current_exception());
  }
  // 3.
  if (stale()) throw fail(S::account, LeaseState::none, {}, cancelled());

  // 4. The account, the tunnel's readiness and the lease, side by side.
  async::Context here = co_await async::currentContext();
  {
    const std::string token = a.session.token;
    async::Task<Account> me =
        model_.api().call<Account>([token](ApiRoutes& r) { return r.me(token); });
    // The account and availability steps get child cancel states, so cancelling the attempt
    // cancels them as well.
    a.accountStep = PendingStep<Account>::start(model_.executor(), std::move(me),
                                                async::CancelState::childOf(here.cancel));
    async::Task<TunnelAvailability> ready = model_.tunnel().availability();
    a.availabilityStep = PendingStep<TunnelAvailability>::start(
        model_.executor(), std::move(ready), async::CancelState::childOf(here.cancel));
    auto& ledger = leaseLedgers_[a.deviceId];
    if (!ledger) ledger = std::make_shared<LeaseLedger>();
    // The number goes up before the request is sent. From this point claim refuses the give-back
    // of an older lease: with the count raised from 4 to 5, one for request 4 is skipped.
    a.leaseRequest = ++ledger->requests;
    // Everything is handed over by value because this step may go on running after the attempt's
    // own values are gone.
    async::Task<LeaseResponse> lease = leaseStep(this, life, ledger, a.session.token, a.deviceId,
                                                 a.location.leaseTarget(), *a.identity);
    // The lease outlives a failed attempt (its give-back waits for it); the
    // model's end cancels it.
    auto leaseCancel = std::make_shared<async::CancelState>();
    model_.track(leaseCancel);
    a.leaseStep =
        PendingStep<LeaseResponse>::start(model_.executor(), std::move(lease), leaseCancel);
  }

  // 5. The account; a stale attempt stores nothing, so that a session that
  // ended meanwhile never gets another user's account back.
  {
    auto w = a.accountStep->wait();
    co_await w;
    // The lease request is still out at this point, so even an account failure is thrown as
    // pending.
    if (life.expired()) throw fail(S::account, LeaseState::pending, {}, cancelled());
    try {
      Account account = a.accountStep->take();
      if (lifecycle_.generation == a.run) model_.setAccount(std::move(account));
    } catch (...) {
      throw fail(S::account, LeaseState::pending, {}, std::current_exception());
    }
  }
  // 6. The location must be offered.
  if (lifecycle_.generation == a.run && model_.account()) {
    // Two reasons are told apart: a location that the account lists but this client does not
    // support, and one that is not listed at all. An account without a location list is searched
    // by its gateways instead.
    auto offered = model_.account()->supportedLocations();
    bool listed = std::any_of(offered.begin(), offered.end(),
                              [&](const Location& l) { return l.id == a.location.id; });
    if (!listed) {
      bool known = false;
      if (model_.account()->locations) {
        known =
            std::any_of(model_.account()->locations->begin(), model_.account()->locations->end(),
                        [&](const Location& l) { return l.id == a.location.id; });
      } else {
        known = std::any_of(model_.account()->gateways.begin(), model_.account()->gateways.end(),
                            [&](const Gateway& g) { return g.id == a.location.id; });
      }
      throw fail(S::account, LeaseState::pending, {},
                 std::make_exception_ptr(TivaneError::local(known ? LocalFailure::unsupportedServer
                                                                  : LocalFailure::chooseGateway)));
    }
  }
  // 7. The tunnel's readiness.
  {
    auto w = a.availabilityStep->wait();
    co_await w;
    if (life.expired()) throw fail(S::account, LeaseState::pending, {}, cancelled());
    // The reason is noted here and thrown after the try block. Thrown inside, it would be caught
    // by the block's own handler and wrapped a second time.
    std::optional<LocalFailure> notReady;
    try {
      switch (a.availabilityStep->take()) {
        case TunnelAvailability::ready:
          break;
        case TunnelAvailability::missingComponent:
          notReady = LocalFailure::componentMissing;
          break;
        case TunnelAvailability::needsApproval:
          notReady = LocalFailure::extensionNeedsApproval;
          break;
        case TunnelAvailability::helperMissing:
          notReady = LocalFailure::helperMissing;
          break;
      }
    } catch (...) {
      throw fail(S::account, LeaseState::pending, {}, std::current_exception());
    }
    if (notReady)
      throw fail(S::account, LeaseState::pending, {},
                 std::make_exception_ptr(TivaneError::local(*notReady)));
  }
  // 8.
  if (stale()) throw fail(S::account, LeaseState::pending, {}, cancelled());
  {
    // Having waited for the account and the tunnel first, the attempt reports their failures
    // before one of the lease.
    auto w = a.leaseStep->wait();
    co_await w;
    if (life.expired()) throw fail(S::lease, LeaseState::none, {}, cancelled());
    try {
      a.lease.emplace(a.leaseStep->take());
    } catch (...) {
      // The request itself failed, so there is no lease to return.
      throw fail(S::lease, LeaseState::none, {}, std::current_exception());
    }
  }
  // 9.
  a.leaseMs = wholeMs(a.start, model_.now());
  // From here on the attempt holds a lease. Each failure below says so, and failedRun uses it to
  // give the lease back when it gives up.
  if (stale()) throw fail(S::lease, LeaseState::held, {}, cancelled());

  // 10. The gateway's address.
  {
    const std::string host = a.lease->vless ? a.lease->vless->address : std::string();
    try {
      async::Task<std::string> resolve = AddressResolver::ipv4(host);
      std::string resolved = co_await std::move(resolve);
      a.resolved = std::move(resolved);
    } catch (...) {
      throw fail(S::lease, LeaseState::held, {}, std::current_exception());
    }
    // Resolving a name suspends, so the model may have ended by now.
    if (life.expired()) throw fail(S::lease, LeaseState::held, {}, cancelled());
  }
  // 11. The parameter text, read back, and the expiry.
  a.mode = routingMode;
  try {
    // The mode was copied just above and the status in step 21 shows that copy. A setting changed
    // during the start therefore can't make the status differ from what the tunnel was given.
    a.params = VlessParams::build(a.lease->vless, a.resolved, a.mode, setup_.blockAds);
    // The parsed value is dropped. The call is here for its exception, which ends the attempt
    // before the tunnel gets the text.
    VlessParams::parse(a.params);
    a.expiry = LeasePolicy::validatedExpiry(a.lease->lease.expiresAt, model_.now());
  } catch (...) {
    throw fail(S::lease, LeaseState::held, {}, std::current_exception());
  }
  // 12.
  if (!a.retrying) {
    // The current status is copied and only its message changed, so phase and location stay. A
    // retry skips this and keeps its reconnect text.
    ConnectionStatus starting = model_.connection();
    starting.setMessage(a.note ? *a.note : L10n::tr(kStartingTunnel));
    model_.setConnection(std::move(starting));
  }
  // 13, 14, 15.
  a.server = a.lease->lease.gatewayId;
  // Splits the total time: what lies before counts as account, helper and lease, what follows as
  // tunnel.
  a.tunnelStart = model_.now();
  bool recovery = false;
  if (!setup_.locationChosen) {
    // Automatic recovery is allowed only while Auto is in use and the moves counted stay below the
    // limit. observe gets the network and the time before the count is read. With a location
    // chosen by hand, recovery stays off.
    lifecycle_.slowMoves.observe(lifecycle_.leaseNetwork, model_.now().seconds);
    recovery = lifecycle_.slowMoves.moves.size() < SlowMoves::kRecoveryLimit;
  }
  model_.tunnel().setAutomaticRecovery(recovery);
  lifecycle_.deliveryDegraded = false;
  // Recovery mode and direct addresses are both set before the tunnel is asked to start.
  model_.tunnel().setDirectAddresses(directAddresses());
  // 16. The start.
  if (stale()) throw fail(S::tunnel, LeaseState::held, {.server = true}, cancelled());
  // Nothing suspends between the stale test and this line, so a newer operation's intent isn't
  // overwritten. If one changes the intent while the start is awaited, followNewerIntent sees the
  // difference.
  lifecycle_.tunnelIntent = TunnelIntent::started;
  try {
    async::Task<void> start =
        model_.tunnel().start(a.params, a.expiry, a.location.leaseTarget(), a.server);
    co_await std::move(start);
  } catch (...) {
    // Started is set even though start threw, because the tunnel was asked and may have got part
    // of the way. A stale attempt then still knows that it has something to bring in line.
    throw fail(S::tunnel, LeaseState::held, {.server = true, .started = true},
               std::current_exception());
  }
  // Only the model's end stops the attempt here. One that was overtaken still goes through the
  // verification and is turned back at step 20.
  if (life.expired())
    throw fail(S::tunnel, LeaseState::held, {.server = true, .started = true}, cancelled());
  // 17.
  if (lifecycle_.generation == a.run) {
    // The status belongs to the newest operation, so an overtaken attempt leaves it alone.
    ConnectionStatus checking = model_.connection();
    checking.setMessage(
        a.note ? *a.note
               : L10n::tr(kCheckingConnection, std::vector<FormatArg>{a.location.displayName()}));
    model_.setConnection(std::move(checking));
  }
  // 18.
  if (auto key = NetworkHistory::key(lifecycle_.leaseNetwork); key && !key->empty()) {
    // The attempt is noted with its network, location and time in whole seconds. Without a network
    // key there is nothing to file it under, and the old entry is cleared.
    lifecycle_.attempt = NetworkHistory::Attempt{
        *key, a.location.id, static_cast<int64_t>(std::floor(model_.now().seconds))};
  } else {
    lifecycle_.attempt.reset();
  }
  // A copy, since the shared field may be replaced while the verification is awaited. The outcome
  // has to be recorded for this attempt and not for a later one.
  const auto networkAttempt = lifecycle_.attempt;
  // 19.
  try {
    async::Task<void> verify = model_.tunnel().verifyConnection();
    co_await std::move(verify);
  } catch (...) {
    // Set on failure as well, so that failedRun can record the outcome against the same network
    // and location.
    a.attempt = networkAttempt;
    throw fail(S::verify, LeaseState::held, {.server = true, .attempt = true, .started = true},
               std::current_exception());
  }
  a.attempt = networkAttempt;
  // 20.
  if (stale())
    throw fail(S::verify, LeaseState::held, {.server = true, .attempt = true, .started = true},
               cancelled());

  // 21. Connected.
  record(NetworkHistory::Outcome::ok, networkAttempt);
  dropConnectionsSoon();
  {
    // Built from scratch rather than copied, so the progress message and any "switch to Auto"
    // offer go away. Nothing suspends after the stale test, so no other attempt can slip in
    // between these updates.
    ConnectionStatus up;
    up.phase = ConnectionStatus::Phase::connected;
    up.locationId = a.location.id;
    up.serverId = a.server;
    up.expiresAt = a.expiry;
    up.routingMode = a.mode;
    model_.setConnection(std::move(up));
  }
  reliability().connected(a.location.id, a.server);
  sendReliabilityIfDue();
  // No run number is passed because the attempt has just been found current.
  rememberExitIp(a.lease->lease, a.location.id, std::nullopt);
  setKeepConnected(a.location.id);
  lifecycle_.reconnectTries = 0;
  const Date now = model_.now();
  // The three times need not add up to the total: resolving the address and building the
  // parameters fall between the first two.
  Diagnostics::note(std::string(a.retrying ? "reconnect" : "connect") +
                    ": account, helper and lease " + std::to_string(a.leaseMs) + " ms, tunnel " +
                    std::to_string(wholeMs(a.tunnelStart, now)) + " ms, total " +
                    std::to_string(wholeMs(a.start, now)) + " ms");
  lifecycle_.moved = false;
  lifecycle_.notes = {};
  // The location works again, so a later failure is not reported as blocked on the strength of the
  // old entry.
  lifecycle_.unreachable.until.erase(a.location.id);
  // The address the tunnel was given, not the host name; the port is 0 if the lease has no vless
  // part.
  lifecycle_.serverEndpoint =
      std::make_pair(a.resolved, a.lease->vless ? static_cast<int>(a.lease->vless->port) : 0);
  lifecycle_.connectedVless = a.lease->vless;
  model_.announce();
  if (setup_.hooks.restartLatency) setup_.hooks.restartLatency({});
  // 22. Renewal, unless the back-end renews by itself.
  if (!model_.tunnel().tunnelRenewsLease()) {
    Lease first;
    // Renewal starts from the checked expiry, the same value that the tunnel and the status got,
    // and not from the raw field of the lease.
    first.expiresAt = a.expiry;
    first.renewAfterSeconds = a.lease->lease.renewAfterSeconds;
    startRenewing(first, a.session.token, a.deviceId, a.location.leaseTarget(), *a.identity, a.run);
  }
}

// Decides what follows a failure: nothing if overtaken, another try at the same location, a move
// to another one, or giving up with a status. The order matters, because the tunnel has to be held
// or stopped before a new attempt opens. The result is the final error, or that of the repeated
// attempt.
async::Task<std::optional<TivaneError>> ModelConnection::failedRun(Life life, ConnectAttempt& a,
                                                                   PipelineFailure f) {
  using LeaseState = PipelineFailure::LeaseState;
  const TivaneError cancelled = TivaneError::local(LocalFailure::cancelled);
  // 1. A stale attempt only brings a tunnel it started in line with the
  // newer operation.
  auto inLine = [&]() -> bool { return lifecycle_.generation == a.run; };
  if (!inLine()) {
    // A newer operation owns the status and the selection, so neither is touched. The caller sees
    // a cancelled attempt.
    async::Task<void> t = followNewerIntent(f.started);
    co_await std::move(t);
    co_return cancelled;
  }
  // 2.
  TivaneError error = TivaneError::from(f.error);
  // With the lease in hand, the account service has answered. A timeout after that comes from the
  // address lookup or the tunnel and is shown as a tunnel failure.
  if (f.lease == LeaseState::held && error.kind() == TivaneError::Kind::timeout)
    error = TivaneError::local(LocalFailure::tunnelFailed);
  const std::optional<std::string> server = f.withServer ? a.server : std::nullopt;
  // 3.
  bool rejected = false;
  if (isApiCode(error, "TUNNEL_UNREACHABLE")) {
    // The answer decides both whether the failure is recorded and whether the same location is
    // tried again below.
    async::Task<bool> reject = rejectEndpoint(server);
    bool r = co_await std::move(reject);
    rejected = r;
    if (life.expired()) co_return cancelled;
    // rejectEndpoint suspends, so a newer operation may have taken over in the meantime.
    if (!inLine()) {
      async::Task<void> t = followNewerIntent(f.started);
      co_await std::move(t);
      co_return cancelled;
    }
    if (rejected) record(NetworkHistory::Outcome::fail, f.withAttempt ? a.attempt : std::nullopt);
  }
  // 4.
  std::optional<Location> alternative;
  if (!setup_.locationChosen && noServer(error)) {
    // The failed location joins those tried earlier: with "a" tried and "b" failing now, both are
    // excluded. The set grows with each move, so the chain ends when automaticLocation has nothing
    // left to offer.
    std::set<std::string> excluded = a.tried;
    excluded.insert(a.location.id);
    alternative = automaticLocation(excluded, std::nullopt);
  }
  // 5.
  if (a.retrying || alternative) {
    // More attempts are expected after a retry or with an alternative, so the tunnel is held in
    // between. Otherwise it is stopped, even if the endpoint is tried once more below.
    async::Task<void> h = holdTunnel();
    co_await std::move(h);
  } else {
    // The intent is set before the wait, so that another task running meanwhile already finds it.
    lifecycle_.tunnelIntent = TunnelIntent::stopped;
    async::Task<void> s = model_.tunnel().stop();
    co_await std::move(s);
  }
  if (life.expired()) co_return cancelled;
  // 6.
  if (!inLine()) co_return cancelled;
  // 7.
  if (rejected && a.endpointAttempts < kMaxEndpointRetries) {
    // The same location again, with the count raised by one: the first attempt passes 0, the next
    // 1. The count also travels along when the location changes, so the limit covers the whole
    // chain and not each location.
    async::Task<std::optional<TivaneError>> again =
        openRun(life, a.location, a.session, a.retrying, a.tried, a.endpointAttempts + 1, a.note);
    std::optional<TivaneError> r = co_await std::move(again);
    co_return r;
  }
  // 8.
  if (alternative) {
    // The selection moves along, so the model names the location that is really being tried.
    model_.setSelectedLocationId(alternative->id);
    std::set<std::string> tried = a.tried;
    tried.insert(a.location.id);
    // The note becomes the message of the next attempt and stays up through its steps, so the user
    // can read why the location changed.
    std::string note = L10n::tr(kSwitching, {a.location.displayName(), alternative->displayName()});
    async::Task<std::optional<TivaneError>> again =
        openRun(life, *alternative, a.session, a.retrying, std::move(tried), a.endpointAttempts,
                std::move(note));
    std::optional<TivaneError> r = co_await std::move(again);
    co_return r;
  }
  // 9. Give up.
  const bool beforeLease = f.lease != LeaseState::held;
  lifecycle_.lastFailure.accountService =
      beforeLease &&
      (error.kind() == TivaneError::Kind::network || error.kind() == TivaneError::Kind::timeout);
  // Cleared first, so that the text of an earlier failure can't show up with this one.
  lifecycle_.lastFailure.blocked.reset();
  if (setup_.locationChosen &&
      lifecycle_.unreachable.contains(a.location.id, lifecycle_.leaseNetwork, model_.now()) &&
      (noServer(error) || rejected))
    lifecycle_.lastFailure.blocked =
        L10n::tr(kBlocked, std::vector<FormatArg>{a.location.displayName()});
  // Reached only on giving up. The repeats above return before this, and their own lease request
  // makes the older lease too old to be claimed anyway. A pending lease was already seen to in
  // openRun.
  if (f.lease == LeaseState::held)
    returnLeaseIfCurrent(a.session.token, a.deviceId, a.leaseRequest);
  Diagnostics::note(std::string(a.retrying ? "reconnect" : "connect") + " failed after " +
                    std::to_string(wholeMs(a.start, model_.now())) +
                    " ms: " + Diagnostics::code(error));
  noteFailed(error, f.stage, server);
  // leaseStep turns NOT_FOUND into this code as well, so both end here. The status is left to
  // deviceRemoved.
  if (isApiCode(error, "DEVICE_REVOKED")) {
    async::Task<void> removed = model_.deviceRemoved();
    co_await std::move(removed);
    co_return error;
  }
  // During a reconnect the caller gets the error and the status stays as it is; the lines below
  // are for a first connect.
  if (a.retrying) co_return error;
  // A cancelled connect is no failure to the user, so the status goes back to its default without
  // a message.
  if (error.kind() == TivaneError::Kind::local && error.localFailure() == LocalFailure::cancelled) {
    model_.setConnection(ConnectionStatus{});
    co_return error;
  }
  {
    ConnectionStatus down;
    down.setMessage(lifecycle_.lastFailure.blocked ? *lifecycle_.lastFailure.blocked
                                                   : ErrorMessages::message(error));
    // A missing component or helper gets its message but not the error look.
    const bool plain = error.kind() == TivaneError::Kind::local &&
                       (error.localFailure() == LocalFailure::componentMissing ||
                        error.localFailure() == LocalFailure::helperMissing);
    down.isError = !plain;
    // Names the location that failed, which showsSwitchToAuto reads to decide on the offer. It is
    // set only for a location chosen by hand, since Auto has already looked for another one.
    if (setup_.locationChosen && (lifecycle_.lastFailure.blocked || noServer(error)))
      down.setSwitchToAutoFrom(a.location.id);
    model_.setConnection(std::move(down));
  }
  // A 401 means that the service no longer accepts the session, so the user is signed out after
  // the failure has been shown.
  if (error.kind() == TivaneError::Kind::api && error.status() == 401) {
    async::Task<void> out = model_.signOut();
    co_await std::move(out);
  }
  co_return error;
}

// A stale attempt that asked the tunnel to start leaves it as the newer
// operation wants it: held or stopped.
async::Task<void> ModelConnection::followNewerIntent(bool started) {
  // If the intent is still "started", the newer operation wants the tunnel running, and stopping
  // it here would break that connection.
  if (!started || lifecycle_.tunnelIntent == TunnelIntent::started) co_return;
  async::Task<void> t = lifecycle_.tunnelIntent == TunnelIntent::held ? model_.tunnel().hold()
                                                                      : model_.tunnel().stop();
  co_await std::move(t);
}

// The lease step: the exclusions of this network, then a signed lease. It
// waits for give-backs of the device already on the wire, so that none of
// them reaches the service after this request.
async::Task<LeaseResponse> ModelConnection::leaseStep(ModelConnection* self, Life life,
                                                      std::shared_ptr<LeaseLedger> ledger,
                                                      std::string token, std::string deviceId,
                                                      LeaseTarget target, DeviceIdentity identity) {
  if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
  // This also stores the current network in lifecycle_.leaseNetwork, which connectSteps later uses
  // for the recovery count and the history entry. The lease step therefore has to finish before
  // those steps run.
  async::Task<std::vector<std::string>> ask = self->exclusionsForNetwork();
  std::vector<std::string> excluded = co_await std::move(ask);
  if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
  // Set before the wait, because returned() resumes the waiters through this executor.
  ledger->executor = &self->model_.executor();
  {
    auto w = ledger->settled();
    co_await w;
  }
  if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
  try {
    async::Task<LeaseResponse> t = self->model_.api().call<LeaseResponse>(
        [token, deviceId, target, identity, excluded](ApiRoutes& r) {
          return r.signedLease(token, deviceId, target, identity, excluded);
        });
    LeaseResponse got = co_await std::move(t);
    co_return got;
  } catch (const TivaneError& e) {
    // For a lease request, an unknown device is treated like a revoked one, so failedRun needs to
    // test just one code. Other errors pass through unchanged.
    if (e.kind() == TivaneError::Kind::api &&
        (e.code() == "DEVICE_REVOKED" || e.code() == "NOT_FOUND"))
      throw TivaneError::api(403, "DEVICE_REVOKED", "");
    throw;
  }
}

async::Task<void> ModelConnection::giveBack(ModelConnection* self, Life life,
                                            std::shared_ptr<LeaseLedger> ledger, std::string token,
                                            std::string deviceId) {
  // With the model gone nothing is sent, since self can't be used any more, but the ledger is
  // still settled below. The shared pointer keeps it alive.
  if (!life.expired()) {
    try {
      async::Task<void> t = self->model_.api().call<void>(
          [token, deviceId](ApiRoutes& r) { r.disconnect(token, deviceId); });
      // A failed give-back is dropped on purpose: no caller waits for its result, and the count
      // below must go down all the same.
      co_await std::move(t);
    } catch (...) {
    }
  }
  // Runs on each path out, matching the increment in claim. Without it, a lease request waiting in
  // settled() would never resume.
  ledger->returned();
}

async::Task<void> ModelConnection::giveBackWhenDelivered(
    ModelConnection* self, Life life, std::shared_ptr<PendingStep<LeaseResponse>> lease,
    std::string token, std::string deviceId, uint64_t request) {
  {
    // The step is held by a shared pointer because the waiter inside keeps only a plain one.
    auto w = lease->wait();
    co_await w;
  }
  // A request that failed leaves nothing to return.
  if (life.expired() || lease->error) co_return;
  auto& slot = self->leaseLedgers_[deviceId];
  if (!slot) slot = std::make_shared<LeaseLedger>();
  // Claimed only now, after the wait: a newer request may have begun meanwhile, and then this
  // lease must not be given back.
  if (!slot->claim(request, self->model_.executor())) co_return;
  async::Task<void> t = giveBack(self, life, slot, std::move(token), std::move(deviceId));
  co_await std::move(t);
}

// The pipeline's helpers.

async::Task<std::vector<std::string>> ModelConnection::exclusionsForNetwork() {
  return exclusionsRun(model_.life());
}

async::Task<std::vector<std::string>> ModelConnection::exclusionsRun(Life life) {
  async::Task<std::optional<std::string>> asked = model_.tunnel().networkScope();
  std::optional<std::string> scope = co_await std::move(asked);
  if (life.expired()) co_return std::vector<std::string>{};
  // Failed endpoints count only for the network on which they failed. After a move to another
  // network the list starts empty, so an endpoint blocked on the old one can be offered again. An
  // unknown network is a value of its own here.
  if (scope != lifecycle_.endpointFailures.network) {
    lifecycle_.endpointFailures.network = scope;
    lifecycle_.endpointFailures.failed.clear();
  }
  lifecycle_.leaseNetwork = scope;
  setup_.currentNetworkID = NetworkHistory::key(scope).value_or("");
  co_return lifecycle_.endpointFailures.excluded(model_.now());
}

void ModelConnection::rememberExitIp(const Lease& lease, const std::string& location,
                                     std::optional<uint64_t> run) {
  // With a run number, a result that arrives after a newer operation began is ignored. Without
  // one, the caller vouches that it is current.
  if (run && *run != lifecycle_.generation) return;
  std::map<std::string, std::string> next = setup_.exitIps;
  if (lease.exitIp && NetworkInfo::isIPv4(*lease.exitIp)) {
    next[location] = *lease.exitIp;
  } else {
    // A lease without a valid IPv4 exit address removes the old entry, so that no outdated address
    // stays with the location.
    next.erase(location);
  }
  // An unchanged map is neither written nor announced.
  if (next == setup_.exitIps) return;
  setup_.exitIps = std::move(next);
  // The whole map is written each time, as one JSON object from location to address.
  Json j = Json::object();
  for (const auto& [k, v] : setup_.exitIps) j[k] = v;
  model_.settingsStore().set(settings_keys::exitIps, SettingsValue(std::string(j.dump())));
  model_.announce();
}

}  // namespace tivane::kit
