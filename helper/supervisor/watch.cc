// The once-a-second watch, the network probes it shares with "network", and
// the ways a session follows a changed uplink or outlives the helper.
#include "helper/pf/anchor.h"
#include "helper/reply/codes.h"
#include "helper/supervisor/supervisor.h"

namespace tivane::helper {

// Takes the lock twice for a moment, for the hint and for the identity object, and probes in
// between. Finding no uplink is still an ok reply, just without a networkScope.
Reply Supervisor::networkReply() {
  std::string hint;
  {
    platform::sync::MutexLock lock(mu_);
    if (s_) hint = s_->up.interface;
  }
  Reply r;
  r.ok = true;
  auto found = sys_.physicalUplink(hint);
  if (!found.ok()) return r;
  const Uplink* up = &*found;
  NetIdentity* ids;
  {
    platform::sync::MutexLock lock(mu_);
    ids = &idsLocked();
  }
  if (!up->interface.empty()) r.networkScope = up->interface + "/" + up->gateway + "/" + ids->id(*up, false);
  return r;
}

// Works in three parts: decide under the lock what is due, probe without it, then lock again and
// apply the results.
void Supervisor::watch(std::int64_t tick) {
  FinishRetired after{*this};
  platform::sync::MutexLock lock(mu_);
  if (!s_ || !checkSessionLocked()) return;
  // Remembered to tell after the probes whether this is still the same session.
  const std::uint64_t serial = s_->serial;
  if (sys_.networkEvents().take()) s_->netEvent = true;
  const std::int64_t t = sys_.uptimeNanos();
  // With the last change 100 s ago the network is looked at every 3 s, with 700 s every 15 s;
  // during a hold it is 3 s regardless.
  const std::int64_t interval =
      (s_->holding || t - s_->changedAt < kBusyAfterChange) ? kBusyRecheck : kCalmRecheck;
  // A network event shortens the wait to 3 s but not below, so a burst of events does not probe on
  // each tick. Until then netEvent stays set.
  const bool recheck =
      s_->tun && (t - s_->netAt >= interval || (s_->netEvent && t - s_->netAt >= kBusyRecheck));
  const bool pfCheck = tick % kPFCheckEvery == 0 && s_->pf;
  if (!recheck && !pfCheck) return;
  const std::string hint = s_->up.interface;
  const bool forced = s_->netEvent;
  if (recheck) {
    // Cleared before the probes, so an event that arrives while they run leads to another look.
    s_->netAt = t;
    s_->netEvent = false;
  }
  NetIdentity& ids = idsLocked();
  lock.unlock();

  PFReading pf;
  if (pfCheck) pf = readPF();
  std::optional<Uplink> found;
  bool primary = false;
  std::string newID;
  if (recheck) {
    if (auto u = sys_.physicalUplink(hint); u.ok()) found = *u;
    primary = tunnelIsPrimary();
    if (found) newID = ids.id(*found, forced);
  }

  lock.lock();
  // Torn down or replaced meanwhile: what was found belongs to nobody.
  if (!s_ || s_->serial != serial) return;
  if (pfCheck) keepPFLocked(pf);
  if (!s_->tun || !recheck) return;
  // Without a reading the old uplink stays; a failed probe is not taken for a change.
  if (found) {
    bool changed = found->gateway != s_->up.gateway || found->interface != s_->up.interface;
    followUplinkLocked(*found, changed, newID, t);
  }
  if (primary) {
    if (!s_->dnsProtected) {
      s_->dnsProtected = true;
      sys_.flushDNS();
      sys_.log("DNS through the tunnel");
    }
  } else {
    if (s_->dnsProtected) sys_.log("DNS: the tunnel's service was not primary; publishing it again");
    // This sets dnsProtected back to false; a later check turns it on once the service is primary.
    publishServiceLocked();
  }
}

// Handles two cases: a new router or interface, where routes must be made again, and a different
// network behind the same router address, where the engine just has to be told.
void Supervisor::followUplinkLocked(const Uplink& found, bool changed, const std::string& newID, std::int64_t t) {
  if (changed) {
    // Removals go on past a failure, which the system logs.
    if (!s_->serverRemove.empty()) {
      (void)sys_.run(s_->serverRemove);
      s_->serverRemove.clear();
    }
    for (const auto& a : s_->allowRemove) (void)sys_.run(a);
    s_->allowRemove.clear();
    s_->up = found;
    saveLocked();
    // Not fatal: the session goes on, and the next change of uplink tries again.
    if (!addServerRouteLocked(s_->params.Address).empty()) sys_.log("server route on the new network failed");
    if (s_->holding) addAllowRoutesLocked();
    saveLocked();
    followInterfaceLocked();
  }
  // Both ids must be known; an empty one says nothing about the network.
  bool another = !changed && !newID.empty() && !s_->netID.empty() && newID != s_->netID;
  if (another) sys_.log("another network behind the same router address");
  // After a change even an empty id replaces the old one, which belonged to the network just left.
  if (changed || !newID.empty()) s_->netID = newID;
  if (changed || another) {
    if (s_->engine) s_->engine->control("network");
    s_->changedAt = t;
  }
}

// The interface index is handed over at the engine's start, so a new index needs a new engine.
// From 4 to 6 it is replaced; if the index is unchanged it keeps running.
void Supervisor::followInterfaceLocked() {
  if (s_->params.Mode != "smart" || !s_->engine) return;
  auto next = withInterfaceLocked(s_->up, s_->params);
  if (!next) {
    sys_.log("Smart Route: no index for " + s_->up.interface);
    return;
  }
  if (next->IfIndex == s_->params.IfIndex) return;
  retireEngineLocked();
  auto engine = s_->runAs.uid > 0
                    ? sys_.startEngine(*next, *s_->tun, s_->runAs)
                    : Result<std::unique_ptr<EngineProcess>>(Error{reply::kEngineFailed});
  if (!engine.ok()) {
    // Saved here because holdLocked returns without saving when a hold is already on.
    saveLocked();
    holdLocked("the engine did not start on the new network");
    return;
  }
  s_->engine = std::move(engine).value();
  // Taken over after the start has worked, so params describe the engine that runs.
  s_->params = std::move(*next);
  engineStartedLocked();
  saveLocked();
  sys_.log("Smart Route follows the network to " + s_->up.interface);
}

void Supervisor::checkFirewall() {
  FinishRetired after{*this};
  platform::sync::MutexLock lock(mu_);
  if (!s_ || !s_->pf) return;
  const std::uint64_t serial = s_->serial;
  // The pfctl reads run unlocked, so the session and its serial are checked again afterwards.
  lock.unlock();
  PFReading pf = readPF();
  lock.lock();
  if (!s_ || s_->serial != serial) return;
  keepPFLocked(pf);
}

// One failed read makes the whole reading void, and keepPFLocked then changes nothing; otherwise
// an error would look like a missing anchor.
PFReading Supervisor::readPF() {
  auto info = sys_.pfctl(pfctl::showInfo(), "");
  auto rules = sys_.pfctl(pfctl::showRules(), "");
  auto anchor = sys_.pfctl(pfctl::showAnchorRules(), "");
  PFReading r;
  r.ok = info.ok() && rules.ok() && anchor.ok();
  if (!r.ok) return r;
  r.disabled = pfDisabled(*info);
  r.appleAnchor = hasAppleAnchor(*rules);
  r.anchorLoaded = anchor->find(kAnchorLoadedMark) != std::string::npos;
  return r;
}

void Supervisor::keepPFLocked(const PFReading& r) {
  if (!r.ok || !s_->pf) return;
  if (r.disabled) {
    auto enabled = sys_.pfctl(pfctl::enable(), "");
    if (auto token = enabled.ok() ? parsePFToken(*enabled) : std::nullopt) {
      // The new token replaces the old one and is saved at once, as the release needs the current
      // one.
      s_->pf->token = *token;
      saveLocked();
    }
    if (!enabled.ok()) {
      sys_.log("pf: turned off by something else and could not be enabled again: " +
               enabled.err().message);
    } else {
      sys_.log("pf: turned off by something else; enabled again");
    }
  }
  if (!r.anchorLoaded && loadAnchorLocked()) sys_.log("pf: the anchor was emptied by something else; loaded again");
  // Logged once per loss: the flag below stays set until the anchor point is back.
  if (!r.appleAnchor && !s_->noAppleAnchor)
    sys_.log("pf: the main ruleset no longer has the com.apple anchor point; routes only until it is back");
  s_->noAppleAnchor = !r.appleAnchor;
}

void Supervisor::suspend(std::string_view reason) {
  FinishRetired after{*this};
  platform::sync::MutexLock lock(mu_);
  suspendLocked(reason);
}

// Ends the session in this process but, unlike teardownLocked, keeps the filter and the record for
// recover to pick up.
void Supervisor::suspendLocked(std::string_view reason) {
  if (!s_) return;
  if (!s_->pf) {
    // A hold without the anchor cannot outlive the process.
    teardownLocked(reason);
    return;
  }
  dropTunnelLocked();
  // A session that was flowing becomes a hold from now on; an older hold keeps its start time, so
  // its limit runs on across the change of helper.
  if (!s_->holding) {
    s_->holding = true;
    s_->holdSince = sys_.uptimeNanos();
  }
  // Comes after the tunnel is dropped, so the rules and the record no longer name the closed
  // interface.
  loadAnchorLocked();
  saveLocked();
  s_.reset();
  sys_.log(std::string(reason) + ": traffic stays held (pf) for the next helper");
}

void Supervisor::endForSignal(const std::function<bool()>& updateUnderWay) {
  // Never released: the caller ends the process, and no request or tick may
  // run against what is left.
  mu_.lock();
  // Called with mu_ held, so the callback must not call a method here that takes the lock.
  if (updateUnderWay()) {
    suspendLocked("the helper is being updated");
  } else {
    teardownLocked("the helper is stopping");
  }
  // With the lock kept: nothing is served any more, and every engine must be
  // gone before the process ends.
  finishRetired(true);
}

}  // namespace tivane::helper
