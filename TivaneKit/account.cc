/*
 * Converts the account records to and from JSON and derives what an account has left, which
 * devices are active and which locations can be leased. Account::decode pulls in the nested
 * records, and each encode writes the same keys that its decode reads. The derived methods compute
 * afresh from the decoded fields, so there is no cache to refresh. Location values come from JSON
 * or, when the account has no location list, are built from its gateways.
 */
#include "TivaneKit/account.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tivane::kit {

User User::decode(const ObjectReader& in) {
  User u;
  u.id = in.required<std::string>("id");
  u.name = in.required<std::string>("name");
  u.email = in.required<std::string>("email");
  u.role = in.required<std::string>("role");
  u.status = in.required<std::string>("status");
  // An answer without this key counts as having a password.
  u.hasPassword = in.optional<bool>("hasPassword").value_or(true);
  return u;
}

void User::encode(ObjectWriter& out) const {
  out.put("id", id);
  out.put("name", name);
  out.put("email", email);
  out.put("role", role);
  out.put("status", status);
  out.put("hasPassword", hasPassword);
}

Subscription Subscription::decode(const ObjectReader& in) {
  Subscription s;
  s.planId = in.optional<std::string>("planId");
  s.planName = in.optional<std::string>("planName");
  s.status = in.required<std::string>("status");
  s.quotaBytes = in.required<int64_t>("quotaBytes");
  s.deviceLimit = in.required<int64_t>("deviceLimit");
  s.expiresAt = in.optional<Date>("expiresAt");
  s.cycleStart = in.optional<Date>("cycleStart");
  s.cycleEnd = in.optional<Date>("cycleEnd");
  s.months = in.optional<int64_t>("months");
  return s;
}

void Subscription::encode(ObjectWriter& out) const {
  out.put("planId", planId);
  out.put("planName", planName);
  out.put("status", status);
  out.put("quotaBytes", quotaBytes);
  out.put("deviceLimit", deviceLimit);
  out.put("expiresAt", expiresAt);
  out.put("cycleStart", cycleStart);
  out.put("cycleEnd", cycleEnd);
  out.put("months", months);
}

int64_t DailyUsage::totalBytes() const {
  int64_t sum;
  if (__builtin_add_overflow(uploadBytes, downloadBytes, &sum)) {
    // Values of opposite sign can't overflow, so the sign of one operand gives the direction: a
    // maximal upload plus 1 yields the maximum, two large negatives the minimum.
    return uploadBytes > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

std::optional<Date> DailyUsage::day() const {
  auto d = parseDay(date);
  if (!d) return std::nullopt;
  // 43200 seconds are 12 hours, which moves the start of the day to noon.
  return *d + 43200.0;
}

DailyUsage DailyUsage::decode(const ObjectReader& in) {
  DailyUsage d;
  d.date = in.required<std::string>("date");
  d.uploadBytes = in.required<int64_t>("uploadBytes");
  d.downloadBytes = in.required<int64_t>("downloadBytes");
  return d;
}

void DailyUsage::encode(ObjectWriter& out) const {
  out.put("date", date);
  out.put("uploadBytes", uploadBytes);
  out.put("downloadBytes", downloadBytes);
}

Usage Usage::decode(const ObjectReader& in) {
  Usage u;
  u.usedBytes = in.required<int64_t>("usedBytes");
  u.uploadBytes = in.required<int64_t>("uploadBytes");
  u.downloadBytes = in.required<int64_t>("downloadBytes");
  u.daily = in.required<std::vector<DailyUsage>>("daily");
  return u;
}

void Usage::encode(ObjectWriter& out) const {
  out.put("usedBytes", usedBytes);
  out.put("uploadBytes", uploadBytes);
  out.put("downloadBytes", downloadBytes);
  out.put("daily", daily);
}

// A missing lease falls back to the distant past and gives false. A lease that expires exactly at
// now is no longer active, and revokedAt plays no part.
bool Device::hasActiveLease(Date now) const { return leaseExpiresAt.value_or(Date::distantPast()) > now; }

// Last seen 119 seconds ago gives true, 120 gives false, and a missing lastSeenAt gives false. A
// lastSeenAt later than now makes the difference negative and so gives true. The kind isn't tested
// here; isLink answers that.
bool Device::linkInUse(Date now) const { return now - lastSeenAt.value_or(Date::distantPast()) < 120.0; }

Device Device::decode(const ObjectReader& in) {
  Device d;
  d.id = in.required<std::string>("id");
  d.name = in.required<std::string>("name");
  d.platform = in.required<std::string>("platform");
  d.kind = in.optional<std::string>("kind");
  d.createdAt = in.optional<Date>("createdAt");
  d.lastSeenAt = in.optional<Date>("lastSeenAt");
  d.revokedAt = in.optional<Date>("revokedAt");
  d.leaseExpiresAt = in.optional<Date>("leaseExpiresAt");
  return d;
}

void Device::encode(ObjectWriter& out) const {
  out.put("id", id);
  out.put("name", name);
  out.put("platform", platform);
  out.put("kind", kind);
  out.put("createdAt", createdAt);
  out.put("lastSeenAt", lastSeenAt);
  out.put("revokedAt", revokedAt);
  out.put("leaseExpiresAt", leaseExpiresAt);
}

Gateway Gateway::decode(const ObjectReader& in) {
  Gateway g;
  g.id = in.required<std::string>("id");
  g.name = in.required<std::string>("name");
  g.country = in.required<std::string>("country");
  g.city = in.required<std::string>("city");
  g.available = in.required<bool>("available");
  g.protocolName = in.optional<std::string>("protocol");
  return g;
}

void Gateway::encode(ObjectWriter& out) const {
  out.put("id", id);
  out.put("name", name);
  out.put("country", country);
  out.put("city", city);
  out.put("available", available);
  out.put("protocol", protocolName);
}

LatencyProbe LatencyProbe::decode(const ObjectReader& in) {
  LatencyProbe p;
  p.host = in.required<std::string>("host");
  p.port = in.required<int64_t>("port");
  p.serverId = in.optional<std::string>("serverId");
  return p;
}

void LatencyProbe::encode(ObjectWriter& out) const {
  out.put("host", host);
  out.put("port", port);
  out.put("serverId", serverId);
}

std::optional<MapPoint> MapPoint::make(std::optional<double> lat, std::optional<double> lon) {
  if (!lat || !lon) return std::nullopt;
  // NaN has to be caught here, because the comparisons below are false for NaN and would let it
  // through.
  if (!std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return std::nullopt;
  return MapPoint{*lat, *lon};
}

MapPoint MapPoint::decode(const ObjectReader& in) {
  // Builds the point directly, without the range checks of make.
  return MapPoint{in.required<double>("lat"), in.required<double>("lon")};
}

void MapPoint::encode(ObjectWriter& out) const {
  out.put("lat", lat);
  out.put("lon", lon);
}

bool Location::isSupported() const {
  // Needs one exactly equal entry, so an empty list gives false. The available flag isn't
  // considered.
  return std::find(protocols.begin(), protocols.end(), Gateway::stealthProtocol) != protocols.end();
}

const std::string& Location::displayName() const {
  // The result refers to a member and must not outlive this Location. With an empty name and the
  // city "Oslo" it is "Oslo"; with both empty it is the id.
  if (!name.empty()) return name;
  if (!city.empty()) return city;
  return id;
}

LeaseTarget Location::leaseTarget() const {
  // The id alone doesn't tell a gateway from a location; the flag set in supportedLocations does.
  return fromGateway ? LeaseTarget::gateway(id) : LeaseTarget::location(id);
}

Location Location::decode(const ObjectReader& in) {
  Location l;
  l.id = in.required<std::string>("id");
  l.name = in.required<std::string>("name");
  l.country = in.required<std::string>("country");
  l.city = in.required<std::string>("city");
  l.protocols = in.required<std::vector<std::string>>("protocols");
  l.available = in.required<bool>("available");
  l.probe = in.optional<LatencyProbe>("probe");
  l.lat = in.optional<double>("lat");
  l.lon = in.optional<double>("lon");
  l.load = in.optional<int64_t>("load");
  // fromGateway keeps its default of false, so a decoded record leases as a location.
  return l;
}

void Location::encode(ObjectWriter& out) const {
  out.put("id", id);
  out.put("name", name);
  out.put("country", country);
  out.put("city", city);
  out.put("protocols", protocols);
  out.put("available", available);
  out.put("probe", probe);
  out.put("lat", lat);
  out.put("lon", lon);
  out.put("load", load);
}

std::vector<Gateway> Account::supportedGateways() const {
  std::vector<Gateway> out;
  for (const auto& g : gateways) {
    if (g.isSupported()) out.push_back(g);
  }
  return out;
}

std::vector<Location> Account::supportedLocations() const {
  std::vector<Location> out;
  // A list that is present wins even when empty: an empty list beside one supported gateway gives
  // no locations. Gateways count only when the list is absent.
  if (locations) {
    for (const auto& l : *locations) {
      if (l.isSupported()) out.push_back(l);
    }
    return out;
  }
  for (const auto& g : gateways) {
    if (!g.isSupported()) continue;
    Location l;
    l.id = g.id;
    // displayName() will show the city here, and the gateway's own name only when it has no city.
    l.name = g.displayCity();
    l.country = g.country;
    l.city = g.city;
    // The dereference is valid because isSupported() has already required a value.
    l.protocols = {*g.protocolName};
    l.available = g.available;
    // Makes leaseTarget() name a gateway. The probe, coordinates and load stay unset, so spot()
    // gives no point.
    l.fromGateway = true;
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<Device> Account::activeDevices() const {
  std::vector<Device> out;
  for (const auto& d : devices) {
    if (!d.revokedAt) out.push_back(d);
  }
  return out;
}

bool Account::hasOnlyUnsupportedLocations() const {
  if (!supportedLocations().empty()) return false;
  // Nothing is supported at this point, so a non-empty source holds only unsupported entries; no
  // entries at all gives false. The choice of source must match supportedLocations().
  if (locations) return !locations->empty();
  return !gateways.empty();
}

int64_t Account::remainingBytes() const {
  int64_t diff;
  if (__builtin_sub_overflow(subscription.quotaBytes, usage.usedBytes, &diff)) {
    // Overflow with negative usage means the true result lies above the maximum. Otherwise the
    // quota is hugely negative and the result counts as 0.
    return usage.usedBytes < 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  return diff < 0 ? 0 : diff;
}

double Account::usedFraction() const {
  // Avoids dividing by zero. A quota of 0 with nothing used gives 0 here and 0 from
  // remainingBytes() too, so a fraction of 0 doesn't prove that data is left.
  if (subscription.quotaBytes < 1) return 0;
  // Converting first avoids integer division, where 50 of 100 would give 0 instead of 0.5. 150 of
  // 100 gives 1.5, capped to 1.0 below.
  double f = static_cast<double>(usage.usedBytes) / static_cast<double>(subscription.quotaBytes);
  return std::min(f, 1.0);
}

Account Account::decode(const ObjectReader& in) {
  Account a;
  a.user = in.required<User>("user");
  a.subscription = in.required<Subscription>("subscription");
  a.usage = in.required<Usage>("usage");
  a.devices = in.required<std::vector<Device>>("devices");
  a.gateways = in.required<std::vector<Gateway>>("gateways");
  a.locations = in.optional<std::vector<Location>>("locations");
  a.demoMode = in.optional<bool>("demoMode");
  return a;
}

void Account::encode(ObjectWriter& out) const {
  out.put("user", user);
  out.put("subscription", subscription);
  out.put("usage", usage);
  out.put("devices", devices);
  out.put("gateways", gateways);
  out.put("locations", locations);
  out.put("demoMode", demoMode);
}

}  // namespace tivane::kit
