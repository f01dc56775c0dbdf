/*
 * Defines value types that compare field by field and, apart from LeaseTarget, convert to and from
 * JSON through a decode and encode pair. Optional fields record that a key may be absent, which
 * several methods treat differently from an empty value. Account owns the other records by value;
 * its methods filter them or turn gateways into Location values, and a Location in turn yields the
 * LeaseTarget to ask for and a checked MapPoint.
 */
#pragma once

// The account records of the service API: the person, the plan, the usage,
// device slots, gateways, locations and the account that holds them all.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TivaneKit/json_coding.h"

namespace tivane::kit {

struct User {
  std::string id;
  std::string name;
  std::string email;
  std::string role;
  std::string status;
  // Must agree with the fallback in decode, so that a default User and a decoded one without the
  // key match.
  bool hasPassword = true;

  static User decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const User&, const User&) = default;
};

struct Subscription {
  std::optional<std::string> planId;
  std::optional<std::string> planName;
  std::string status;
  // Signed, and not range-checked on decoding; Account's methods handle values below 1 themselves.
  int64_t quotaBytes = 0;
  int64_t deviceLimit = 0;
  std::optional<Date> expiresAt;
  std::optional<Date> cycleStart;
  std::optional<Date> cycleEnd;
  std::optional<int64_t> months;

  // Matches the exact text "trial"; a missing plan id gives false.
  bool isTrial() const { return planId && *planId == "trial"; }

  static Subscription decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct DailyUsage {
  // Kept as text and parsed only by day(), so a record with an unreadable date still decodes. It
  // also serves as the id, so two records of one date share an id.
  std::string date;
  int64_t uploadBytes = 0;
  int64_t downloadBytes = 0;

  const std::string& id() const { return date; }
  // Saturates instead of overflowing.
  int64_t totalBytes() const;
  // 12:00 UTC of the day, when the date text is a "yyyy-MM-dd" day.
  std::optional<Date> day() const;

  static DailyUsage decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const DailyUsage&, const DailyUsage&) = default;
};

struct Usage {
  // The quota calculations in Account read this total alone; it isn't derived from or checked
  // against the upload and download counts.
  int64_t usedBytes = 0;
  int64_t uploadBytes = 0;
  int64_t downloadBytes = 0;
  std::vector<DailyUsage> daily;

  static Usage decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::string> kind;
  std::optional<Date> createdAt;
  std::optional<Date> lastSeenAt;
  std::optional<Date> revokedAt;
  std::optional<Date> leaseExpiresAt;

  // Only the presence of a date counts, not its time: a date in the future also means revoked.
  // Account::activeDevices applies the same rule.
  bool isRevoked() const { return revokedAt.has_value(); }
  bool isLink() const { return kind && *kind == "link"; }
  bool hasActiveLease(Date now) const;
  bool linkInUse(Date now) const;

  static Device decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const Device&, const Device&) = default;
};

struct Gateway {
  // The one protocol name that makes a gateway or a location supported. Both tests compare it
  // exactly, case included, so changing it changes both.
  static constexpr const char* stealthProtocol = "vless-reality";

  std::string id;
  std::string name;
  std::string country;
  std::string city;
  bool available = false;
  std::optional<std::string> protocolName;  // travels as "protocol"

  bool isSupported() const { return protocolName && *protocolName == stealthProtocol; }
  // Returns a reference into this Gateway, so it must not be kept beyond the object's life.
  const std::string& displayCity() const { return city.empty() ? name : city; }

  static Gateway decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const Gateway&, const Gateway&) = default;
};

struct LatencyProbe {
  std::string host;
  int64_t port = 0;
  std::optional<std::string> serverId;

  static LatencyProbe decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const LatencyProbe&, const LatencyProbe&) = default;
};

struct MapPoint {
  double lat = 0;
  double lon = 0;

  // Latitude comes first: 20 north, 115 east.
  static MapPoint fallback() { return MapPoint{20, 115}; }
  // A point only for present, finite coordinates with |lat| <= 90 and |lon| <= 180.
  static std::optional<MapPoint> make(std::optional<double> lat, std::optional<double> lon);

  static MapPoint decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const MapPoint&, const MapPoint&) = default;
};

// Pairs an id with the list it belongs to. The kind takes part in equality, so the same id as a
// gateway and as a location makes two different targets.
struct LeaseTarget {
  enum class Kind { location, gateway };
  Kind kind = Kind::location;
  std::string id;

  static LeaseTarget location(std::string id) { return {Kind::location, std::move(id)}; }
  static LeaseTarget gateway(std::string id) { return {Kind::gateway, std::move(id)}; }
  friend bool operator==(const LeaseTarget&, const LeaseTarget&) = default;
};

struct Location {
  std::string id;
  std::string name;
  std::string country;
  std::string city;
  std::vector<std::string> protocols;
  bool available = false;
  std::optional<LatencyProbe> probe;
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<int64_t> load;
  // Takes part in equality, so a location built from a gateway differs from a decoded one with
  // otherwise equal fields.
  bool fromGateway = false;  // never read from or written to JSON

  bool isSupported() const;
  const std::string& displayName() const;
  LeaseTarget leaseTarget() const;
  // Gives no point when either coordinate is missing or out of range, for example a latitude of
  // 95.
  std::optional<MapPoint> spot() const { return MapPoint::make(lat, lon); }

  static Location decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const Location&, const Location&) = default;
};

struct Account {
  User user;
  Subscription subscription;
  Usage usage;
  // Includes revoked devices; activeDevices() leaves them out.
  std::vector<Device> devices;
  std::vector<Gateway> gateways;
  // Absent and empty differ: absent makes supportedLocations() fall back to the gateways, empty
  // does not.
  std::optional<std::vector<Location>> locations;
  std::optional<bool> demoMode;

  std::vector<Gateway> supportedGateways() const;
  std::vector<Location> supportedLocations() const;
  std::vector<Device> activeDevices() const;
  bool hasOnlyUnsupportedLocations() const;
  // Never below 0; saturates at the 64-bit range.
  int64_t remainingBytes() const;
  // Capped at 1 when usage exceeds the quota, and 0 for a quota below 1.
  double usedFraction() const;

  static Account decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const Account&, const Account&) = default;
};

}  // namespace tivane::kit
