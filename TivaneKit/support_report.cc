/*
 * Builds a support report, trims it towards a size limit and maps it to and from keyed objects.
 * The constructor sets the time and the app; the caller fills in the other sections, with
 * latency() preparing the rows for one of them, and fitted() then returns a copy with as many
 * leading events dropped as the limit asks for. Each section has its own encode and decode, which
 * share their key strings, so a key has to change in both.
 */
#include "TivaneKit/support_report.h"

#include <algorithm>

namespace tivane::kit {

void SupportReport::App::encode(ObjectWriter& out) const {
  out.put("version", version);
  out.put("build", build);
}

void SupportReport::System::encode(ObjectWriter& out) const {
  out.put("version", version);
  out.put("arch", arch);
}

void SupportReport::Settings::encode(ObjectWriter& out) const {
  out.put("location", location);
  out.put("blockAds", blockAds);
  out.put("language", language);
  out.put("openAtLogin", openAtLogin);
  out.put("helper", helper);
  out.put("systemProxy", systemProxy);
  out.put("otherVpn", otherVpn);
}

void SupportReport::Latency::encode(ObjectWriter& out) const {
  out.put("location", location);
  out.put("ms", ms);
}

void SupportReport::State::encode(ObjectWriter& out) const {
  out.put("phase", phase);
  out.put("location", location);
  out.put("server", server);
  out.put("connectedSec", connectedSec);
  out.put("health", health);
  out.put("healthAgoSec", healthAgoSec);
  out.put("lastError", lastError);
  out.put("renewOk", renewOk);
  out.put("renewFailed", renewFailed);
  out.put("latency", latency);
}

void SupportReport::Network::encode(ObjectWriter& out) const {
  out.put("type", type);
  out.put("online", online);
  out.put("ipv6", ipv6);
}

// The time and version go through ReliabilityClock and the build through ReliabilityToken::clean,
// so a build that clean() refuses ends up unset.
SupportReport::SupportReport(Date when, const std::string& version,
                             const std::optional<std::string>& build)
    : at(ReliabilityClock::time(wholeSeconds(when))),
      app{ReliabilityClock::version(version), ReliabilityToken::clean(build)} {}

// The patch number is shown only when it isn't zero: 14.2.0 gives 14.2, while 14.2.1 stays 14.2.1.
std::string SupportReport::systemVersion(const OSVersion& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor);
  if (v.patch != 0) s += "." + std::to_string(v.patch);
  return s;
}

// Takes kit::Latency measurements and returns rows of the nested Latency type. Unreachable
// locations and ids that clean() refuses are left out, and if no row remains the result is unset
// rather than an empty list.
std::optional<std::vector<SupportReport::Latency>> SupportReport::latency(
    const std::map<std::string, kit::Latency>& values) {
  // The map is already in plain string order of its ids.
  std::vector<Latency> rows;
  for (const auto& [id, l] : values) {
    if (!l.reachable || !ReliabilityToken::clean(id)) continue;
    // Clamped at both ends: -5 is sent as 0, and a value above kMaxLatencyMs as kMaxLatencyMs.
    rows.push_back({id, std::clamp<int64_t>(l.milliseconds, 0, kMaxLatencyMs)});
    // Tested after each push, so the list stops at exactly kMaxLatency rows. Those kept are the
    // first by id, not the fastest.
    if (rows.size() == kMaxLatency) break;
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

// Works on a copy and encodes it again after each dropped event, since only the full encoding
// tells the size. Events go from the front, so the last ones survive longest. With no events left
// the report is returned whatever its size.
SupportReport SupportReport::fitted() const {
  SupportReport r = *this;
  while (true) {
    bool fits = false;
    // An event that makes the encoding throw is dropped in its turn, as removal from the front
    // goes on until it is gone too.
    try {
      fits = encodeJson(r).size() <= kMaxBytes;
    } catch (const std::exception&) {
      fits = false;  // treated like an oversized report
    }
    if (fits || !r.events) return r;
    r.events->erase(r.events->begin());
    if (r.events->empty()) r.events.reset();
  }
}

void SupportReport::encode(ObjectWriter& out) const {
  out.put("v", v);
  out.put("at", at);
  out.put("app", app);
  out.put("os", os);
  out.put("settings", settings);
  out.put("state", state);
  out.put("network", network);
  out.put("events", events);
  out.put("counters", counters);
}

SupportReport::App SupportReport::App::decode(const ObjectReader& in) {
  SupportReport::App r;
  r.version = in.required<std::string>("version");
  r.build = in.optional<std::string>("build");
  return r;
}

SupportReport::System SupportReport::System::decode(const ObjectReader& in) {
  SupportReport::System r;
  r.version = in.optional<std::string>("version");
  r.arch = in.optional<std::string>("arch");
  return r;
}

SupportReport::Settings SupportReport::Settings::decode(const ObjectReader& in) {
  SupportReport::Settings r;
  r.location = in.optional<std::string>("location");
  r.blockAds = in.optional<bool>("blockAds");
  r.language = in.optional<std::string>("language");
  r.openAtLogin = in.optional<bool>("openAtLogin");
  r.helper = in.optional<std::string>("helper");
  r.systemProxy = in.optional<bool>("systemProxy");
  r.otherVpn = in.optional<bool>("otherVpn");
  return r;
}

SupportReport::Latency SupportReport::Latency::decode(const ObjectReader& in) {
  SupportReport::Latency r;
  r.location = in.required<std::string>("location");
  r.ms = in.required<int64_t>("ms");
  return r;
}

SupportReport::State SupportReport::State::decode(const ObjectReader& in) {
  SupportReport::State r;
  r.phase = in.optional<std::string>("phase");
  r.location = in.optional<std::string>("location");
  r.server = in.optional<std::string>("server");
  r.connectedSec = in.optional<int64_t>("connectedSec");
  r.health = in.optional<std::string>("health");
  r.healthAgoSec = in.optional<int64_t>("healthAgoSec");
  r.lastError = in.optional<std::string>("lastError");
  r.renewOk = in.optional<int64_t>("renewOk");
  r.renewFailed = in.optional<int64_t>("renewFailed");
  r.latency = in.optional<std::vector<Latency>>("latency");
  return r;
}

SupportReport::Network SupportReport::Network::decode(const ObjectReader& in) {
  // The network section can be missing as a whole, but once present it needs type and online.
  SupportReport::Network r;
  r.type = in.required<NetworkKind>("type");
  r.online = in.required<bool>("online");
  r.ipv6 = in.optional<bool>("ipv6");
  return r;
}

SupportReport SupportReport::decode(const ObjectReader& in) {
  // Takes the values as they come: the cleaning done by the constructor and the limits of
  // latency() aren't applied again, and `v` isn't compared with anything.
  SupportReport r;
  r.v = in.required<int64_t>("v");
  r.at = in.required<std::string>("at");
  r.app = in.required<App>("app");
  r.os = in.optional<System>("os");
  r.settings = in.optional<Settings>("settings");
  r.state = in.optional<State>("state");
  r.network = in.optional<Network>("network");
  r.events = in.optional<std::vector<ReliabilityEvent>>("events");
  r.counters = in.optional<ReliabilityEntry>("counters");
  return r;
}

}  // namespace tivane::kit
