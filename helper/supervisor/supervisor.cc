/*
 * Turns the app's requests into changes of one session and takes them back when it ends. The
 * public methods lock mu_ and hand over to the Locked ones, which share s_. A connect brings up
 * interface, packet filter, engine, routes and DNS service in that order; a move swaps engine and
 * server route under the same interface; a hold leaves the interface up and adds routes for the
 * allowed addresses. Several steps are journaled with saveLocked before they are made, so that a
 * crash between the two leaves a trace. Retired engines are waited for once mu_ is free.
 */
#include "helper/supervisor/supervisor.h"

#include <nlohmann/json.hpp>

#include "helper/pf/anchor.h"
#include "helper/reply/codes.h"

namespace tivane::helper {
namespace {

constexpr const char* kSplit4[] = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",  "8.0.0.0/5",
                                   "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
// The same doubling for IPv6, from 1::/16 to 8000::/1; addresses whose first 16 bits are zero stay
// outside.
constexpr const char* kSplit6[] = {"1::/16",  "2::/15",   "4::/14",   "8::/13",   "10::/12", "20::/11",
                                   "40::/10", "80::/9",   "100::/8",  "200::/7",  "400::/6", "800::/5",
                                   "1000::/4", "2000::/3", "4000::/2", "8000::/1"};

Reply errorOf(std::string code) {
  Reply r;
  r.error = std::move(code);
  return r;
}

}  // namespace

// A zero time or an empty text counts as unset and its key is left out, but ok is written when
// false too. dump() without an indent escapes line breaks inside strings, so the newline at the
// end is the only one in the record.
std::string Reply::line() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!health.empty()) j["health"] = health;
  if (healthAt != 0) j["healthAt"] = healthAt;
  if (!networkScope.empty()) j["networkScope"] = networkScope;
  j["version"] = 3;
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  if (!state.empty()) j["state"] = state;
  if (!interface.empty()) j["interface"] = interface;
  if (expiresAt != 0) j["expiresAt"] = expiresAt;
  if (dnsProtected) j["dnsProtected"] = true;
  if (!blocked.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& d : blocked)
      arr.push_back({{"date", d.Date}, {"ads", d.Ads}, {"trackers", d.Trackers}, {"malicious", d.Malicious}});
    j["blocked"] = arr;
  }
  return j.dump() + "\n";
}

bool Supervisor::active() {
  platform::sync::MutexLock lock(mu_);
  return s_ != nullptr;
}

// Rebuilds a held session without interface or engine. Because tun stays null, the next start goes
// through connectLocked, which sees holding set and ends the hold once the connect is complete.
// The lease end stays 0, which does no harm: the lease is not checked during a hold. The allow
// list comes from the pf record, since saveLocked writes it nowhere else.
void Supervisor::recover(bool undo) {
  platform::sync::MutexLock lock(mu_);
  auto held = recoverCrash(sys_, undo);
  if (!held) return;
  s_ = std::make_unique<Session>();
  s_->serial = ++serials_;
  s_->owner = held->owner;
  s_->ownerStart = held->ownerStart;
  s_->holding = true;
  s_->holdSince = held->holdSince;
  s_->ownerGone = held->ownerGone;
  s_->ownerGoneAt = held->ownerGoneAt;
  s_->runAs = held->runAs;
  s_->pf = held->pf;
  s_->allow = held->pf.allow;
}

void Supervisor::stopping(std::string_view reason) {
  FinishRetired after{*this};
  platform::sync::MutexLock lock(mu_);
  teardownLocked(reason);
}

bool Supervisor::checkSession() {
  FinishRetired after{*this};
  platform::sync::MutexLock lock(mu_);
  return s_ && checkSessionLocked();
}

// Needs a session. After false, s_ is null and the caller must not touch it.
bool Supervisor::checkSessionLocked() {
  std::int64_t t = sys_.uptimeNanos();
  if (!ownerAliveLocked(*s_)) {
    // The time of the loss is taken once, on the first check that misses the owner, so later
    // checks measure from there. A start request clears the flag.
    if (!s_->ownerGone) {
      s_->ownerGone = true;
      s_->ownerGoneAt = t;
      holdLocked("the app that connected has quit");
      saveLocked();
    }
    if (t - s_->ownerGoneAt >= kOwnerGoneLimit) {
      teardownLocked("the app that connected has quit");
      return false;
    }
  }
  // The lease is compared with wall-clock seconds; the owner and hold limits below count in uptime
  // nanoseconds.
  if (!s_->holding && sys_.nowUnixSeconds() >= s_->expiry) holdLocked("the lease expired");
  if (s_->engine && s_->engine->exited()) {
    // Taking the engine out before the save drops its pid from the record.
    retireEngineLocked();
    saveLocked();
    // holdLocked returns silently when a hold is already on, so this case writes its own log line.
    if (s_->holding) {
      sys_.log("the engine stopped while traffic is held");
    } else {
      holdLocked("the engine stopped");
    }
  }
  // A hold begun earlier in this same call took its holdSince after t was read, so it does not
  // reach the limit here.
  if (s_->holding && t - s_->holdSince >= kHoldLimit) {
    teardownLocked("traffic was held for 35 minutes");
    return false;
  }
  return true;
}

// A pid can be given to a new process after the old one ends, so the start time must match as
// well. A process that cannot be found counts as gone.
bool Supervisor::ownerAliveLocked(const Session& s) {
  auto start = sys_.processStart(static_cast<pid_t>(s.owner));
  return start && *start == s.ownerStart;
}

// The object is not replaced once made, so the reference stays good after mu_ is released;
// networkReply and watch rely on that to run its slow lookups unlocked.
NetIdentity& Supervisor::idsLocked() {
  if (!ids_)
    ids_ = std::make_unique<NetIdentity>([this] { return sys_.networkSalt(); },
                                         [this](const Uplink& up) { return sys_.router(up); },
                                         [this] { return sys_.nowUnixSeconds(); });
  return *ids_;
}

Reply Supervisor::statusLocked(pid_t asker) {
  Reply r;
  r.ok = true;
  if (!s_) {
    r.state = "disconnected";
    return r;
  }
  // Another process learns that a session exists and nothing more about it.
  if (s_->owner != asker) {
    r.state = "busy";
    return r;
  }
  r.state = "connected";
  r.dnsProtected = s_->dnsProtected;
  if (!s_->up.interface.empty()) r.networkScope = s_->up.interface + "/" + s_->up.gateway + "/" + s_->netID;
  if (s_->tun) r.interface = s_->tun->name();
  // A held session reports neither a lease end nor engine health; interface and network scope are
  // already filled in above.
  if (s_->holding) {
    r.state = "holding";
    return r;
  }
  r.expiresAt = s_->expiry;
  if (s_->engine) std::tie(r.health, r.healthAt) = s_->engine->health();
  return r;
}

// Commands that change the session end in statusLocked, so a success carries the state after the
// change. An error reply has ok false and just the code.
Reply Supervisor::handle(const Request& req, pid_t asker) {
  const std::string& cmd = req.cmd;
  // Its probes run without the lock.
  if (cmd == "network") return networkReply();
  FinishRetired after{*this};
  platform::sync::MutexLock lock(mu_);
  if (cmd == "blocked") {
    Reply r;
    r.ok = true;
    if (blocked_) r.blocked = blocked_->week(sys_.nowUnixSeconds());
    return r;
  }
  if (cmd == "status") return statusLocked(asker);
  // Without a session this changes nothing and answers "disconnected".
  if (cmd == "hold") {
    if (s_ && s_->owner != asker) return errorOf(reply::kNotOwner);
    if (s_) holdLocked("the app is reconnecting");
    return statusLocked(asker);
  }
  if (cmd == "stop") {
    // A session whose owner has died may be stopped by another process; a living owner keeps it to
    // itself.
    if (s_ && s_->owner != asker && ownerAliveLocked(*s_)) return errorOf(reply::kNotOwner);
    teardownLocked("the app disconnected");
    return statusLocked(asker);
  }
  if (cmd == "pace") {
    // Kept even when no engine runs: engineStartedLocked passes it on to the next one.
    background_ = req.params == "background";
    if (s_ && s_->engine) s_->engine->control(req.params);
    return statusLocked(asker);
  }
  if (cmd == "renew") {
    if (!s_) return errorOf(reply::kNotConnected);
    if (s_->owner != asker) return errorOf(reply::kNotOwner);
    // A hold cannot be renewed away. Leaving it takes a start, which brings up an engine first.
    if (s_->holding) return errorOf(reply::kNotConnected);
    auto [end, valid] = leaseExpiry(req.expiresAt, sys_.nowUnixSeconds());
    if (!valid) return errorOf(reply::kInvalidExpiry);
    s_->expiry = end;
    return statusLocked(asker);
  }
  if (cmd == "start") {
    // The pid named in the request must be that of the process asking, as it becomes the owner
    // whose life is watched.
    if (req.ownerPid != asker) return errorOf(reply::kNotOwner);
    auto params = parseParams(req.params);
    if (!params) return errorOf(reply::kInvalidParams);
    auto [end, valid] = leaseExpiry(req.expiresAt, sys_.nowUnixSeconds());
    if (!valid) return errorOf(reply::kInvalidExpiry);
    auto allow = allowListN(req.allow, kRequestAllowMax);
    // The takeover is saved before the connect or move is tried, so if that fails the remaining
    // hold already belongs to the new process and does not run into the owner-gone limit.
    if (s_ && !ownerAliveLocked(*s_)) {
      auto start = sys_.processStart(asker);
      if (!start) return errorOf(reply::kNotOwner);
      s_->owner = asker;
      s_->ownerStart = *start;
      s_->ownerGone = false;
      s_->ownerGoneAt = 0;
      saveLocked();
      sys_.log("the app started again and takes the session over");
    } else if (s_ && s_->owner != asker) {
      return errorOf(reply::kBusy);
    }
    // With an interface in place the session is moved and its routes and DNS service stay. Without
    // one, be it no session or a hold that lost its tunnel, everything is built anew. An empty
    // code means success.
    std::string code = (s_ && s_->tun) ? moveLocked(end, std::move(allow), std::move(*params))
                                       : connectLocked(end, asker, std::move(allow), std::move(*params));
    if (!code.empty()) return errorOf(code);
    return statusLocked(asker);
  }
  return errorOf(reply::kBadRequest);
}

// The index is cleared first, so one that came with the request or from an earlier network is not
// carried along. Modes other than "smart" go on with 0 and cannot fail here.
std::optional<Params> Supervisor::withInterfaceLocked(const Uplink& up, Params p) {
  p.IfIndex = 0;
  if (p.Mode != "smart") return p;
  auto index = sys_.interfaceIndex(up.interface);
  // An index the engine's parameter text cannot carry is none: the engine
  // would refuse the whole text.
  if (!index || *index <= 0 || *index > kMaxIfIndex) return std::nullopt;
  p.IfIndex = *index;
  return p;
}

// A fresh engine does not know the pace asked for earlier, so it is told again. The new changedAt
// makes watch look at the network at its shorter interval for the next 600 s.
void Supervisor::engineStartedLocked() {
  if (background_ && s_->engine) s_->engine->control("background");
  s_->changedAt = sys_.uptimeNanos();
}

// Returns an empty string or an error code. Up to the index lookup nothing has been changed and a
// plain return is enough; once the session is filled in, failures must go through fail, which
// undoes what was made.
std::string Supervisor::connectLocked(std::int64_t expiry, pid_t owner, std::vector<std::string> allow, Params p) {
  auto ownerStart = sys_.processStart(owner);
  if (!ownerStart) return reply::kNotOwner;
  auto up = sys_.uplink();
  if (!up.ok()) return up.err().code;
  Uplink uplink = *up;
  for (const auto& name : sys_.publicRouteInterfaces()) {
    if (tunnelLike(name)) {
      sys_.log("another VPN routes the internet (" + name + ")");
      return reply::kOtherVPN;
    }
  }
  auto withIndex = withInterfaceLocked(uplink, std::move(p));
  if (!withIndex) {
    sys_.log("Smart Route: no index for " + uplink.interface);
    return reply::kNetworkSetupFailed;
  }
  // A session that gets here has no interface: it is a hold that was recovered or is left from a
  // failed connect. It keeps its serial.
  bool existed = s_ != nullptr;
  bool wasHolding = existed && s_->holding;
  if (!s_) {
    s_ = std::make_unique<Session>();
    s_->serial = ++serials_;
  }
  s_->owner = owner;
  s_->ownerStart = *ownerStart;
  s_->ownerGone = false;
  s_->ownerGoneAt = 0;
  s_->expiry = expiry;
  s_->params = std::move(*withIndex);
  s_->up = uplink;
  s_->allow = std::move(allow);
  auto user = sys_.engineUser();
  s_->runAs = user.ok() ? *user : Account{};

  // A session that was there before stays, with its holding flag, and the anchor is loaded again
  // because the interface it named is now closed. A new one is torn down, which leaves s_ null, so
  // callers must return at once.
  auto fail = [&](const std::string& code) REQUIRES(mu_) {
    std::string message = "the connection could not be set up (" + code + ")";
    if (existed) {
      dropTunnelLocked();
      loadAnchorLocked();
      saveLocked();
      sys_.log(message + "; traffic stays held");
    } else {
      teardownLocked(message);
    }
    return code;
  };

  auto tun = sys_.createTun();
  if (!tun.ok()) {
    sys_.log("utun: " + tun.err().message);
    return fail(reply::kNetworkSetupFailed);
  }
  s_->tun = std::move(tun).value();
  const std::string name = s_->tun->name();
  // The IPv4 address is point-to-point: kTunnelPeer is the far end, and the same address is the
  // resolver that tunnelIsPrimary looks for.
  if (!sys_.run({"/sbin/ifconfig", name, "inet", std::string(kTunnelAddress),
                 std::string(kTunnelPeer), "netmask", std::string(kTunnelMask), "mtu", "1500",
                 "up"})
           .ok() ||
      !sys_.run({"/sbin/ifconfig", name, "inet6", "fd4f:7262:6973::2", "prefixlen", "64"}).ok())
    return fail(reply::kNetworkSetupFailed);
  // The filter comes before any route into the tunnel. If it cannot be set up the connect still
  // goes on with routes alone, unless the engine's user is missing, which ends it just below.
  armPFLocked();
  // The engine never keeps the helper's root credentials.
  if (s_->runAs.uid <= 0) {
    sys_.log("engine: the engine's user " + std::string(kEngineAccount) + " is missing; it does not run as root");
    return fail(reply::kEngineFailed);
  }
  auto engine = sys_.startEngine(s_->params, *s_->tun, s_->runAs);
  if (!engine.ok())
    return fail(engine.err().code.empty() ? reply::kEngineFailed : engine.err().code);
  s_->engine = std::move(engine).value();
  engineStartedLocked();
  // The starting point that watch compares later readings with.
  s_->netID = idsLocked().id(uplink, false);
  s_->netAt = sys_.uptimeNanos();
  // The server's own route must stand before the wide ones below; otherwise the engine's packets
  // to the server would be routed back into the tunnel they carry.
  if (auto code = addServerRouteLocked(s_->params.Address); !code.empty()) return fail(code);
  // The removals are noted for the whole set before the first add runs. If the fifth add fails,
  // dropTunnelLocked tries to delete all 24, and those that were not added merely fail.
  std::vector<Args> adds;
  for (const char* net : kSplit4) {
    adds.push_back({"/sbin/route", "-n", "add", "-net", net, "-interface", name});
    s_->routesRemove.push_back({"/sbin/route", "-n", "delete", "-net", net, "-interface", name});
  }
  for (const char* net : kSplit6) {
    adds.push_back({"/sbin/route", "-n", "add", "-inet6", net, "-interface", name});
    s_->routesRemove.push_back({"/sbin/route", "-n", "delete", "-inet6", net, "-interface", name});
  }
  for (const auto& a : adds)
    if (!sys_.run(a).ok()) return fail(reply::kNetworkSetupFailed);
  applyDNSLocked();
  sys_.flushDNS();
  // The hold ends here and not sooner, so a failure in any step above leaves it on.
  if (wasHolding) {
    s_->holding = false;
    sys_.log("connected again: traffic flows through the tunnel");
  }
  saveLocked();
  waitForTunnelRoutesLocked();
  sys_.log("connected on " + name + " (DNS protected: " + (s_->dnsProtected ? "true" : "false") +
           ", leak protection: " + (s_->pf ? "pf" : "routes only") + ")");
  wake_.raise();
  std::string scoped = sys_.scopedRouteInterface(uplink.interface, kProbeResolver);
  // This is a note for the log; the connect has succeeded either way.
  if (scoped != uplink.interface)
    sys_.log("traffic bound to " + uplink.interface + " has no route of its own (\"" + scoped + "\")");
  if (s_->params.Mode == "smart") sys_.log("Smart Route: direct traffic leaves through " + uplink.interface);
  return {};
}

// The removal is saved before the route is added, so a crash in between leaves a record that can
// take the route away. A failed add clears it again. When serverRoute has nothing to add, that is
// a success and serverRemove stays as it was.
std::string Supervisor::addServerRouteLocked(const std::string& address) {
  auto route = serverRoute(address, s_->up.gateway, s_->up.interface);
  if (route.add.empty()) return {};
  s_->serverRemove = route.remove;
  saveLocked();
  if (!sys_.run(route.add).ok()) {
    s_->serverRemove.clear();
    saveLocked();
    return reply::kNetworkSetupFailed;
  }
  return {};
}

// Looks up to 10 times with 100 ms between, about one second in all, with mu_ held. An empty list
// of interfaces passes at once. Running out of tries is logged and does not fail the connect.
void Supervisor::waitForTunnelRoutesLocked() {
  const std::string name = s_->tun->name();
  for (int i = 0; i < kTunnelRouteTries; ++i) {
    bool all = true;
    for (const auto& n : sys_.publicRouteInterfaces()) all = all && n == name;
    if (all) return;
    sys_.sleepNanos(kPollPause);
  }
  sys_.log("the internet's routes did not go through " + name + " at once");
}

// Changes server or mode without closing the interface, so the wide routes and the DNS service
// stay where they are. Needs s_->tun. An empty string means success.
std::string Supervisor::moveLocked(std::int64_t expiry, std::vector<std::string> allow, Params p) {
  auto withIndex = withInterfaceLocked(s_->up, std::move(p));
  if (!withIndex) {
    sys_.log("Smart Route: no index for " + s_->up.interface);
    return reply::kNetworkSetupFailed;
  }
  Params next = std::move(*withIndex);
  std::string text = (next.Address == s_->params.Address && next.ID == s_->params.ID && next.Mode != s_->params.Mode)
                         ? "routing mode now " + next.Mode
                         : "moved to another server";
  bool wasHolding = s_->holding;
  // These routes belong to a hold. They go before the allow list is replaced; if the move fails,
  // holdAfterFailedMoveLocked adds routes again.
  for (const auto& a : s_->allowRemove) (void)sys_.run(a);  // a failure is logged
  s_->allowRemove.clear();
  Args oldRemove;
  // A change of mode on the same server keeps its route. For a new server the new route is added
  // first and the old one waits in oldRemove until the engine has been changed. If the add fails,
  // the old removal is put back and the old engine and parameters stay.
  if (next.Address != s_->params.Address || s_->serverRemove.empty()) {
    Args kept = s_->serverRemove;
    s_->serverRemove.clear();
    if (auto code = addServerRouteLocked(next.Address); !code.empty()) {
      s_->serverRemove = kept;
      return holdAfterFailedMoveLocked("the new server's route could not be added", code);
    }
    if (next.Address != s_->params.Address) oldRemove = kept;
  }
  s_->params = std::move(next);
  s_->allow = std::move(allow);
  // The rules name the server's address, so they are loaded for the new one before its engine
  // starts.
  if (s_->pf) loadAnchorLocked();
  // This asks the old engine to end without waiting for it; the new one may start while the old
  // one is still finishing.
  retireEngineLocked();
  auto engine = s_->runAs.uid > 0
                    ? sys_.startEngine(s_->params, *s_->tun, s_->runAs)
                    : Result<std::unique_ptr<EngineProcess>>(Error{reply::kEngineFailed});
  if (!engine.ok()) {
    // The parameters and serverRemove already belong to the new server here, so the old route has
    // no further use.
    if (!oldRemove.empty()) (void)sys_.run(oldRemove);  // a failure is logged
    return holdAfterFailedMoveLocked(
        "the engine did not start on the new server",
        engine.err().code.empty() ? reply::kEngineFailed : engine.err().code);
  }
  s_->engine = std::move(engine).value();
  engineStartedLocked();
  if (!oldRemove.empty())
    if (auto done = sys_.run(oldRemove); !done.ok())
      sys_.log("old server route: " + done.err().message);
  s_->expiry = expiry;
  // Cleared once the new engine is running, and saved together with the engine's pid.
  s_->holding = false;
  s_->ownerGone = false;
  saveLocked();
  sys_.log((wasHolding ? std::string("connected again") : text) + " on " + s_->tun->name());
  return {};
}

// holdLocked does nothing during a hold, so the allow routes that the move removed are put back
// here. That hold keeps its first start time; failed moves do not stretch the limit.
std::string Supervisor::holdAfterFailedMoveLocked(std::string_view reason, std::string code) {
  if (s_->holding) {
    addAllowRoutesLocked();
    saveLocked();
    sys_.log(std::string(reason) + "; traffic stays held");
  } else {
    holdLocked(reason);
  }
  return code;
}

// A second call changes nothing. holdSince therefore stays at the first one, and repeated hold
// requests cannot push back the 35-minute limit. The engine and interface are left as they are.
void Supervisor::holdLocked(std::string_view reason) {
  if (s_->holding) return;
  std::int64_t t = sys_.uptimeNanos();
  s_->holding = true;
  s_->holdSince = t;
  s_->changedAt = t;
  addAllowRoutesLocked();
  saveLocked();
  sys_.log(std::string("holding traffic (") + (s_->pf ? "pf" : "routes only") + "): " + std::string(reason));
}

void Supervisor::addAllowRoutesLocked() {
  // Routes need the tunnel to get around, and a filled allowRemove means they are already in
  // place.
  if (!s_->tun || !s_->allowRemove.empty()) return;
  std::vector<RoutePair> routes;
  for (const auto& a : s_->allow) {
    if (a == s_->params.Address) continue;
    // An address that already leaves outside the tunnel (a link or a route
    // of its own, more specific than the tunnel's) keeps its path: a host
    // route through the uplink's router would send it where it is not.
    const std::string via = sys_.routeInterface(a);
    if (!via.empty() && via != s_->tun->name() && !tunnelLike(via)) continue;
    auto r = serverRoute(a, s_->up.gateway, s_->up.interface);
    if (!r.add.empty()) routes.push_back(std::move(r));
  }
  if (routes.empty()) return;
  // All removals are saved before the first add, then the list is rebuilt from the adds that
  // worked. With three routes and the second failing, the record names three, then two.
  for (const auto& r : routes) s_->allowRemove.push_back(r.remove);
  saveLocked();
  s_->allowRemove.clear();
  for (const auto& r : routes)
    if (sys_.run(r.add).ok()) s_->allowRemove.push_back(r.remove);
  saveLocked();
}

// Leaves the session, the packet filter and the record alone, and does not save; the caller then
// saves or removes the record. Parts that were never made are skipped, so it also serves a
// half-finished connect.
void Supervisor::dropTunnelLocked() {
  restoreDNSLocked();
  // Removals go on past a failure, which the system logs.
  for (const auto& a : s_->routesRemove) (void)sys_.run(a);
  s_->routesRemove.clear();
  if (s_->tun) {
    s_->tun->close();
    s_->tun.reset();
  }
  retireEngineLocked();
  if (!s_->serverRemove.empty()) {
    if (auto done = sys_.run(s_->serverRemove); !done.ok())
      sys_.log("server route: " + done.err().message);
    s_->serverRemove.clear();
  }
  for (const auto& a : s_->allowRemove) (void)sys_.run(a);
  s_->allowRemove.clear();
  sys_.flushDNS();
}

// The filter is released and that is saved first; the record goes last, so a crash halfway still
// leaves the rest on file. reason is read after the session is freed and must not point into it.
void Supervisor::teardownLocked(std::string_view reason) {
  if (!s_) return;
  if (s_->pf) {
    releasePFLocked();
    saveLocked();
  }
  dropTunnelLocked();
  sys_.removeRecord();
  s_.reset();
  sys_.log("disconnected: " + std::string(reason));
}

void Supervisor::armPFLocked() {
  if (s_->runAs.uid <= 0) {
    releasePFLocked();
    sys_.log("leak protection: the engine's user " + std::string(kEngineAccount) + " is missing; routes only");
    return;
  }
  // A filter taken over from a recovered hold is already enabled and keeps its token; it needs
  // just new rules.
  if (!s_->pf) {
    std::string boot = sys_.bootID();
    auto rules = sys_.pfctl(pfctl::showRules(), "");
    // Rules in the anchor take effect only if the main ruleset refers to it, so without that
    // anchor point nothing is enabled.
    if (boot.empty() || !rules.ok() || !hasAppleAnchor(*rules)) {
      sys_.log("leak protection: pf has no com.apple anchor point (another ruleset is loaded); routes only");
      return;
    }
    // Saved with an empty token before pf is enabled, and again as soon as the token is known.
    // Enabling without a readable token counts as a failure and is released again.
    s_->pf = PFRecord{};
    s_->pf->boot = boot;
    saveLocked();
    auto enabled = sys_.pfctl(pfctl::enable(), "");
    if (auto token = enabled.ok() ? parsePFToken(*enabled) : std::nullopt) {
      s_->pf->token = *token;
      saveLocked();
    }
    if (!enabled.ok() || s_->pf->token.empty()) {
      releasePFLocked();
      saveLocked();
      sys_.log("leak protection: pf could not be enabled; routes only");
      return;
    }
  }
  if (!loadAnchorLocked()) {
    releasePFLocked();
    saveLocked();
    sys_.log("leak protection: the anchor could not be loaded; routes only");
  }
}

std::vector<std::string> Supervisor::allowTableLocked() const {
  std::vector<std::string> list;
  list.push_back(s_->params.Address);
  list.insert(list.end(), s_->allow.begin(), s_->allow.end());
  return allowListN(list, kRecordAllowMax);
}

// False means there is no filter or the rules did not load. The record is saved with the new
// table, interface and uid before pfctl runs. Without an interface the rules are built with an
// empty name.
bool Supervisor::loadAnchorLocked() {
  if (!s_->pf) return false;
  s_->pf->allow = allowTableLocked();
  s_->pf->tun = s_->tun ? s_->tun->name() : "";
  s_->pf->uid = s_->runAs.uid;
  saveLocked();
  auto r = sys_.pfctl(pfctl::loadAnchor(),
                      anchorRules(s_->pf->tun, s_->pf->allow, static_cast<uid_t>(s_->runAs.uid)));
  if (!r.ok()) {
    sys_.log("pf: the anchor could not be loaded: " + r.err().message);
    return false;
  }
  return true;
}

void Supervisor::releasePFLocked() {
  if (!s_->pf) return;
  releasePF(sys_, *s_->pf);
  s_->pf.reset();
}

// Polls up to 20 times with 100 ms between, about two seconds, with mu_ held. Giving up does not
// fail the connect: watch publishes the service again as long as it is not primary.
void Supervisor::applyDNSLocked() {
  publishServiceLocked();
  for (int i = 0; i < kDNSTries && !s_->dnsProtected; ++i) {
    s_->dnsProtected = tunnelIsPrimary();
    if (!s_->dnsProtected) sys_.sleepNanos(kPollPause);
  }
  if (!s_->dnsProtected) sys_.log("DNS: macOS did not take the tunnel's resolver");
}

// Protection counts as lost until tunnelIsPrimary confirms it.
void Supervisor::publishServiceLocked() {
  s_->dnsProtected = false;
  auto script = tunnelServiceScript(s_->tun ? s_->tun->name() : "");
  if (std::holds_alternative<Error>(script)) {
    sys_.log("DNS: unusable interface name");
    return;
  }
  // Set and saved before scutil runs, so the service is removed later even if publishing it failed
  // or the process died during the call.
  s_->serviceSet = true;
  saveLocked();
  if (!sys_.scutil(std::get<std::string>(script)).ok())
    sys_.log("DNS: could not publish the tunnel's network service");
}

// Both must hold: the tunnel's service is the primary one, and its resolver is the sole server in
// the list. A second resolver beside it gives false, as does a failed read. It uses no session
// state, so watch calls it without the lock.
bool Supervisor::tunnelIsPrimary() {
  auto ipv4 = sys_.scutil("show State:/Network/Global/IPv4\n");
  auto dns = sys_.scutil("show State:/Network/Global/DNS\n");
  if (!ipv4.ok() || !dns.ok()) return false;
  auto a = parseScutil(*ipv4), b = parseScutil(*dns);
  if (!a || !b) return false;
  return (*a)["PrimaryService"] == std::vector<std::string>{std::string(kTunnelServiceID)} &&
         (*b)["ServerAddresses"] == std::vector<std::string>{std::string(kTunnelPeer)};
}

void Supervisor::restoreDNSLocked() {
  if (!s_->serviceSet) return;
  removeTunnelService(sys_);
  s_->serviceSet = false;
}

// Leaves s_->engine null. An engine that has already ended is parked too, so that it is freed
// outside mu_. retiredMu_ is taken inside mu_ here, and finishRetired does not take mu_, so the
// two locks keep one order.
void Supervisor::retireEngineLocked() {
  if (!s_->engine) return;
  if (!s_->engine->exited()) s_->engine->beginStop();
  platform::sync::ThreadMutexLock lock(retiredMu_);
  retired_.push_back({std::this_thread::get_id(), std::move(s_->engine)});
}

void Supervisor::finishRetired(bool all) {
  // The engines are moved out under the lock and stopped after it, so other threads can retire
  // theirs during the wait.
  std::vector<Retired> done;
  {
    platform::sync::ThreadMutexLock lock(retiredMu_);
    const auto self = std::this_thread::get_id();
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (all || it->by == self) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : done)
    if (!r.engine->exited()) r.engine->stop();
}

// Writes the whole record anew from the session, so it must follow each change that recovery has
// to know. The hold and owner-gone times are written as 0 unless their flag is set. A failed write
// is logged and the operation goes on.
void Supervisor::saveLocked() {
  if (!s_) return;
  Record r;
  r.serverRoute = s_->serverRemove;
  r.tunnelService = s_->serviceSet;
  r.allowRoutes = s_->allowRemove;
  r.owner = s_->owner;
  r.ownerStart = s_->ownerStart;
  r.holding = s_->holding;
  r.holdSince = s_->holding ? s_->holdSince : 0;
  r.ownerGone = s_->ownerGone;
  r.ownerGoneAt = s_->ownerGone ? s_->ownerGoneAt : 0;
  r.pf = s_->pf;
  if (s_->engine) {
    r.enginePid = s_->engine->pid();
    r.engineStart = s_->engine->startMicros();
  }
  if (auto saved = sys_.saveRecord(r); !saved.ok())
    sys_.log("session record: " + saved.err().message);
}

}  // namespace tivane::helper
