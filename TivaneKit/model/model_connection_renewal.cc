// Lease renewal around the renewer: its three actions, a server move when a
// renewal names another gateway of the location, the notes shown while
// connected, and the tunnel's health reports.

#include "TivaneKit/address_resolver.h"
#include "TivaneKit/diagnostics.h"
#include "TivaneKit/l10n.h"
#include "TivaneKit/model/model_connection.h"
#include "TivaneKit/model/model_connection_parts.h"

namespace tivane::kit {

namespace async = platform::async;

namespace {

constexpr const char* kMovedNote =
    "Moved to another server in this location because the previous one became unavailable. Your IP "
    "address changed.";
constexpr const char* kAccountServiceNote =
    "Can't reach the Tivane account service. Your connection keeps working for now, and Tivane VPN "
    "keeps trying.";
constexpr const char* kCheckingNote =
    "Checking the connection. If it does not work, Tivane VPN reconnects by itself.";

// Decides whether a failed renewal raises the account service note: no reply, a timeout, or a
// status of 500 and up. An HTTP 502 counts, a 404 does not. An API error whose code is in
// noServerCodes() is left out even at 503, because fn.renew treats those codes on a path of their
// own.
bool pointsAtService(const TivaneError& e) {
  switch (e.kind()) {
    case TivaneError::Kind::api:
      return e.status() >= 500 && !RecoveryMessages::noServerCodes().count(e.code());
    case TivaneError::Kind::http:
      return e.status() >= 500;
    case TivaneError::Kind::network:
    case TivaneError::Kind::timeout:
      return true;
    default:
      return false;
  }
}

// A move that failed on the way to the new gateway ends the connection as
// a stopped tunnel; anything else goes to the renewer as it came.
TivaneError moveFailure(std::exception_ptr error) {
  TivaneError e = TivaneError::from(error);
  if ((e.kind() == TivaneError::Kind::api && e.code() == "TUNNEL_UNREACHABLE") ||
      e.kind() == TivaneError::Kind::network || e.kind() == TivaneError::Kind::timeout) {
    return TivaneError::local(LocalFailure::tunnelStopped);
  }
  return e;
}

}  // namespace

// Builds the renewer's functions for one connection run and starts it. `life` tells whether the
// model, and `self` with it, still exists; `run` against lifecycle_.generation tells whether this
// connection is still the current one. Both can change during a co_await. Life has to be checked
// first, since reading the generation goes through `self`.
void ModelConnection::startRenewing(Lease first, std::string token, std::string deviceId,
                                    LeaseTarget target, DeviceIdentity identity, uint64_t run) {
  Life life = model_.life();
  ModelConnection* self = this;
  TunnelController* tunnel = &model_.tunnel();
  LeaseRenewer::Functions fn;
  // The captures live in the function object, not in the coroutine's frame, so the renewer must
  // keep this function alive while a renewal is suspended.
  fn.renew = [self, life, token, deviceId, target, identity, run]() -> async::Task<Lease> {
    // The request goes through the device's ledger, so that it waits for
    // give-backs already on the wire.
    if (life.expired()) throw TivaneError::local(LocalFailure::cancelled);
    auto& slot = self->leaseLedgers_[deviceId];
    if (!slot) slot = std::make_shared<LeaseLedger>();
    ++slot->requests;
    std::optional<LeaseResponse> response;
    // C++ allows no co_await inside a catch handler, and autoWouldMove() below is awaited, so the
    // exception is carried out of the block first.
    std::exception_ptr failure;
    try {
      async::Task<LeaseResponse> ask =
          leaseStep(self, life, slot, token, deviceId, target, identity);
      response = co_await std::move(ask);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      TivaneError e = TivaneError::from(failure);
      // With one of these codes, Auto may have a better location: the renewer then gets
      // locationDown. If it has none, or the user chose the location, the original error goes on
      // unchanged.
      if (e.kind() == TivaneError::Kind::api && RecoveryMessages::noServerCodes().count(e.code())) {
        bool move = false;
        if (!life.expired()) {
          async::Task<bool> w = self->autoWouldMove();
          move = co_await std::move(w);
        }
        if (move) throw TivaneError::local(LocalFailure::locationDown);
        throw e;
      }
      // A superseded run must not put its note on the newer connection. The note is an addition;
      // the renewer still gets the original error below.
      if (pointsAtService(e) && !life.expired() && self->lifecycle_.generation == run) {
        self->lifecycle_.notes.accountService = true;
        self->showConnectedNote();
      }
      std::rethrow_exception(failure);
    }
    if (!life.expired()) {
      // The lease is already granted here, yet a failed move makes the whole renewal fail, so that
      // the renewer does not carry on with a gateway the tunnel did not reach.
      std::exception_ptr moveError;
      try {
        async::Task<void> f = self->followServer(*response, run);
        co_await std::move(f);
      } catch (...) {
        moveError = std::current_exception();
      }
      if (moveError) throw moveFailure(moveError);
    }
    if (!life.expired()) self->rememberExitIp(response->lease, target.id, run);
    co_return response->lease;
  };
  fn.apply = [self, life, tunnel, run](Date expiry) -> async::Task<void> {
    if (life.expired() || self->lifecycle_.generation != run) co_return;
    async::Task<void> r = tunnel->renew(expiry);
    co_await std::move(r);
    // Life alone is checked after the wait, because leaseRenewed() compares the run itself. The
    // tunnel takes the new expiry before the status shows it.
    if (!life.expired()) self->leaseRenewed(expiry, run);
  };
  fn.stop = [self, life, run](TivaneError error) -> async::Task<void> {
    if (life.expired() || self->lifecycle_.generation != run) co_return;
    // A hook, when set, takes the place of connectionLost(); the two do not both run.
    if (self->setup_.hooks.connectionLost) {
      async::Task<void> lost = self->setup_.hooks.connectionLost(std::move(error));
      co_await std::move(lost);
    } else {
      async::Task<void> lost = self->connectionLost(std::move(error));
      co_await std::move(lost);
    }
  };
  if (setup_.renewalSleep) fn.sleep = setup_.renewalSleep;
  fn.now = setup_.clock;
  fn.jitter = setup_.renewalJitter;
  // Stored before it starts, so that whatever start() sets going already finds this renewer in
  // lifecycle_.
  lifecycle_.renewer = std::make_shared<LeaseRenewer>(std::move(fn), model_.executor());
  lifecycle_.renewer->start(first);
}

// Only answers whether Auto would pick another location; it starts no reconnect. The account is
// loaded first, quietly, so that the pick rests on fresh data and a failed load shows no message.
async::Task<bool> ModelConnection::autoWouldMove() {
  Life life = model_.life();
  if (setup_.locationChosen || !model_.connection().locationId) co_return false;
  async::Task<void> load = model_.loadAccount({.quiet = true});
  co_await std::move(load);
  if (life.expired()) co_return false;
  auto best = automaticLocation({}, std::nullopt);
  // The same location as now counts as no move: reconnecting would lead back to the place that
  // just refused.
  if (!best || best->id == model_.connection().locationId) co_return false;
  Diagnostics::note("renewal: the location is down; Auto reconnects to the next fastest");
  co_return true;
}

async::Task<void> ModelConnection::followServer(LeaseResponse response, uint64_t run) {
  // The life is taken at the call, not when the coroutine first runs, so a model that goes in
  // between is noticed.
  return followServerRun(model_.life(), std::move(response), run);
}

async::Task<void> ModelConnection::followServerRun(Life life, LeaseResponse response,
                                                   uint64_t run) {
  // A move needs both gateway ids, and they must differ: connected to "a", a lease naming "a" or
  // none returns here, one naming "b" goes on.
  if (life.expired() || lifecycle_.generation != run || !response.lease.gatewayId ||
      !model_.connection().serverId || *response.lease.gatewayId == *model_.connection().serverId) {
    co_return;
  }
  // Address, parameters and expiry are worked out before the status or the tunnel is touched, so
  // an exception from any of them leaves the running connection as it was.
  const std::string gateway = *response.lease.gatewayId;
  async::Task<std::string> resolve =
      AddressResolver::ipv4(response.vless ? response.vless->address : std::string());
  const std::string address = co_await std::move(resolve);
  if (life.expired()) co_return;
  // Read once: the same value goes into the parameters and later into the status, even if the
  // setting changes during the switch.
  const RoutingMode mode = routingMode;
  const std::string params = VlessParams::build(response.vless, address, mode, setup_.blockAds);
  (void)VlessParams::parse(params);
  const Date expiry = LeasePolicy::validatedExpiry(response.lease.expiresAt, model_.now());
  {
    // A copy: changing the field in place would hide the phase change from
    // the observer.
    auto moving = model_.connection();
    moving.phase = ConnectionStatus::Phase::connecting;
    model_.setConnection(moving);
    moving.setMessage(std::nullopt);
    model_.setConnection(std::move(moving));
  }
  async::Task<void> sw = model_.tunnel().switchServer(params, expiry);
  co_await std::move(sw);
  if (life.expired()) co_return;
  // A superseded run skips only this message here. The name falls back to one formed from the
  // location id, and stays empty without an id.
  if (lifecycle_.generation == run) {
    std::string name;
    if (auto here = connectedLocation()) {
      name = here->displayName();
    } else if (model_.connection().locationId) {
      name = Formatting::locationName(*model_.connection().locationId);
    }
    auto status = model_.connection();
    status.setMessage(L10n::tr("Checking the connection to %@…", std::vector<FormatArg>{name}));
    model_.setConnection(std::move(status));
  }
  std::exception_ptr verifyError;
  try {
    async::Task<void> v = model_.tunnel().verifyConnection();
    co_await std::move(v);
  } catch (...) {
    verifyError = std::current_exception();
  }
  if (verifyError) {
    TivaneError e = TivaneError::from(verifyError);
    // The gateway is rejected before the error goes on, so that the rejection is done when the
    // renewer reacts. Its answer does not matter: the error is rethrown either way, and
    // moveFailure() turns it into tunnelStopped.
    if (e.kind() == TivaneError::Kind::api && e.code() == "TUNNEL_UNREACHABLE" && !life.expired()) {
      async::Task<bool> reject = setup_.hooks.rejectEndpoint ? setup_.hooks.rejectEndpoint(gateway)
                                                             : rejectEndpoint(gateway);
      (void)co_await std::move(reject);
    }
    std::rethrow_exception(verifyError);
  }
  // The check on the gateway can take a while; a run that ended meanwhile must not publish itself
  // as connected.
  if (life.expired() || lifecycle_.generation != run) co_return;
  auto status = model_.connection();
  status.phase = ConnectionStatus::Phase::connected;
  model_.setConnection(status);
  status.serverId = gateway;
  model_.setConnection(status);
  status.routingMode = mode;
  model_.setConnection(status);
  lifecycle_.serverEndpoint =
      std::make_pair(address, static_cast<int>(response.vless ? response.vless->port : 0));
  lifecycle_.connectedVless = response.vless;
  setup_.serverLatency.reset();
  // Two flags, because leaseRenewed() follows when this same renewal is applied. It copies `moved`
  // into the note and clears it: the note survives this renewal (true, then false left behind) and
  // goes with the next one.
  lifecycle_.moved = true;
  lifecycle_.notes.moved = true;
  lifecycle_.notes.checking = false;
  // Needs the connected phase set above; in any other phase it returns without showing the note.
  showConnectedNote();
  // The move ended any gateway measurement under way with the old figure;
  // the rounds start again for the new gateway.
  model_.restartLatencyRounds();
  model_.announce();
}

void ModelConnection::leaseRenewed(Date expiry, uint64_t run) {
  if (lifecycle_.generation != run) return;
  sendReliabilityIfDue();
  auto status = model_.connection();
  status.expiresAt = expiry;
  model_.setConnection(std::move(status));
  lifecycle_.notes.moved = lifecycle_.moved;
  // A renewal that came through proves the account service answers again.
  lifecycle_.notes.accountService = false;
  lifecycle_.moved = false;
  showConnectedNote();
}

// Shows one note at a time, in the order moved, account service, checking: with moved and checking
// both set, the moved text wins. With none set the message is cleared, and so is the error mark.
// An unchanged status is not published, so repeated health reports do not wake the observer.
void ModelConnection::showConnectedNote() {
  if (model_.connection().phase != ConnectionStatus::Phase::connected) return;
  std::optional<std::string> text;
  if (lifecycle_.notes.moved) {
    text = L10n::tr(kMovedNote);
  } else if (lifecycle_.notes.accountService) {
    text = L10n::tr(kAccountServiceNote);
  } else if (lifecycle_.notes.checking) {
    text = L10n::tr(kCheckingNote);
  }
  auto status = model_.connection();
  if (text != status.message()) status.setMessage(text);
  status.isError = false;
  if (!(status == model_.connection())) model_.setConnection(std::move(status));
}

// Degraded and failed are reported in any phase, but deliveryDegraded is set only while connected.
// Ok and checking switch the checking note off and on; degraded and failed leave it as it stands.
void ModelConnection::tunnelHealthChanged(std::optional<TunnelHealth> health) {
  if (!health) return;
  const bool connected = model_.connection().phase == ConnectionStatus::Phase::connected;
  if (*health == TunnelHealth::degraded && connected) lifecycle_.deliveryDegraded = true;
  if (*health == TunnelHealth::degraded || *health == TunnelHealth::failed) {
    model_.spawnTracked(healthReported(std::string(text(*health))));
  }
  if ((*health == TunnelHealth::ok || *health == TunnelHealth::checking) && connected) {
    lifecycle_.notes.checking = *health == TunnelHealth::checking;
    showConnectedNote();
  }
}

}  // namespace tivane::kit
