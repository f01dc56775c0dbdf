/*
 * Undoes the session a previous run left, working from its saved record. For a record of an
 * earlier boot, recoverCrash puts back DNS and empties the anchor; for the present boot it also
 * stops the engine and removes the routes, then asks heldAfterRestart whether the traffic hold may
 * go on. A kept hold is saved through recordOf and returned, otherwise the packet filter is
 * released. The record is removed only after the undo steps, so a run cut short leaves it for the
 * next.
 */
#include "helper/supervisor/recovery.h"

#include "helper/pf/anchor.h"

namespace tivane::helper {

void flushAnchor(System& sys) {
  auto r = sys.pfctl(pfctl::flushAnchor(), "");
  if (!r.ok()) sys.log("pf: the anchor could not be emptied: " + r.err().message);
}

void releasePF(System& sys, const PFRecord& pf) {
  flushAnchor(sys);
  // A token counts only within the boot it was recorded in; after a restart the anchor is emptied
  // and nothing more.
  if (!pf.token.empty() && validToken(pf.token) && sys.bootID() == pf.boot) {
    auto r = sys.pfctl(pfctl::release(pf.token), "");
    if (!r.ok()) sys.log("pf: the reference was not taken back: " + r.err().message);
  }
}

void removeTunnelService(System& sys) {
  if (!sys.scutil(tunnelServiceRemoveScript()).ok())
    sys.log("DNS: could not remove the tunnel's network service");
}

void restoreLegacyDNS(System& sys, const Record& r) {
  // The name becomes part of scutil's input, so it must pass serviceID first.
  if (!serviceID(r.dnsService)) return;
  auto shown = sys.scutil("show State:/Network/Service/" + r.dnsService + "/DNS\n");
  if (!shown.ok()) return;
  std::vector<std::string> current;
  if (auto reading = parseScutil(*shown)) current = (*reading)["ServerAddresses"];
  // Someone else changed the service since: theirs now.
  if (current != r.dnsOurs) return;
  auto script = dnsRestoreScript(r.dnsService, r.dnsOriginal.existed, r.dnsOriginal.servers);
  if (auto* s = std::get_if<std::string>(&script); s && !sys.scutil(*s).ok())
    sys.log("DNS: could not restore the resolvers");
}

Record recordOf(const HeldSession& s) {
  // Only the hold is carried over: route, engine and DNS fields stay empty, so a later recovery
  // does not undo them again.
  Record r;
  r.pf = s.pf;
  r.owner = s.owner;
  r.ownerStart = s.ownerStart;
  r.holding = true;
  r.holdSince = s.holdSince;
  r.ownerGone = s.ownerGone;
  r.ownerGoneAt = s.ownerGone ? s.ownerGoneAt : 0;
  return r;
}

std::optional<HeldSession> heldAfterRestart(System& sys, const Record& r) {
  auto account = sys.engineUser();
  if (!account || !r.pf || !validToken(r.pf->token) || r.owner < 1) return std::nullopt;
  std::int64_t t = sys.uptimeNanos();
  // A start that is missing or later than the present uptime is replaced by now. With holdSince at
  // 1000 s, the hold is kept at 3099 s and given up at 3100 s, when the full 2100 s have passed.
  std::int64_t since = (r.holding && r.holdSince > 0 && r.holdSince <= t) ? r.holdSince : t;
  if (t - since >= kHoldLimit) return std::nullopt;
  HeldSession s;
  s.owner = r.owner;
  s.ownerStart = r.ownerStart;
  s.holdSince = since;
  s.runAs = *account;
  s.pf.token = r.pf->token;
  s.pf.boot = r.pf->boot;
  s.pf.allow = allowListN(r.pf->allow, kRecordAllowMax);
  auto start = sys.processStart(static_cast<pid_t>(r.owner));
  // A pid can be reused, so the start time must match too.
  if (start && *start == r.ownerStart) return s;
  s.ownerGone = true;
  // An owner already recorded as gone keeps its first time, so restarts do not stretch the 180 s.
  s.ownerGoneAt = (r.ownerGone && r.ownerGoneAt > 0 && r.ownerGoneAt <= t) ? r.ownerGoneAt : t;
  if (t - s.ownerGoneAt < kOwnerGoneLimit) return s;
  return std::nullopt;
}

namespace {

// Loads the hold-only anchor; the record names what it holds before it loads.
bool loadHoldAnchor(System& sys, HeldSession& s) {
  s.pf.tun.clear();
  s.pf.uid = s.runAs.uid;
  // This replaces the old record, so the removals listed there must have run by now. A failed save
  // is logged and the anchor is loaded all the same.
  if (auto saved = sys.saveRecord(recordOf(s)); !saved.ok())
    sys.log("session record: " + saved.err().message);
  auto r = sys.pfctl(pfctl::loadAnchor(), anchorRules("", s.pf.allow, static_cast<uid_t>(s.runAs.uid)));
  if (!r.ok()) {
    sys.log("pf: the anchor could not be loaded: " + r.err().message);
    return false;
  }
  return true;
}

}  // namespace

std::optional<HeldSession> recoverCrash(System& sys, bool undo) {
  auto rec = sys.loadRecord();
  if (!rec) {
    // Rules may still be loaded even though no record tells of them.
    flushAnchor(sys);
    return std::nullopt;
  }
  const Record& r = *rec;
  if (r.pf && r.pf->boot != sys.bootID()) {
    // A reboot took the tunnel, routes and engine, but not a rewritten
    // resolver configuration: DNS is put back whatever the boot.
    if (r.tunnelService) removeTunnelService(sys);
    if (!r.dnsService.empty()) restoreLegacyDNS(sys, r);
    flushAnchor(sys);
    sys.removeRecord();
    sys.log("a session record from before the Mac restarted: nothing to undo");
    return std::nullopt;
  }
  if (r.enginePid > 0) sys.stopRecordedEngine(static_cast<pid_t>(r.enginePid), r.engineStart);
  if (r.tunnelService) removeTunnelService(sys);
  if (!r.dnsService.empty()) restoreLegacyDNS(sys, r);
  // Removals go on past a failure, which the system logs.
  if (!r.serverRoute.empty()) (void)sys.run(r.serverRoute);
  for (const auto& a : r.allowRoutes) (void)sys.run(a);
  sys.flushDNS();
  if (r.pf) {
    auto held = heldAfterRestart(sys, r);
    // undo gives up even a hold that could go on.
    if (held && !undo) {
      if (loadHoldAnchor(sys, *held)) {
        if (auto saved = sys.saveRecord(recordOf(*held)); !saved.ok())
          sys.log("session record: " + saved.err().message);
        sys.log("undid the session a previous run left; traffic stays held (pf) for the app to connect again");
        return held;
      }
      releasePF(sys, held->pf);
    } else {
      releasePF(sys, *r.pf);
    }
  } else {
    flushAnchor(sys);
  }
  sys.removeRecord();
  sys.log("undid the session a previous run left");
  return std::nullopt;
}

}  // namespace tivane::helper
