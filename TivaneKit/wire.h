#pragma once

// Answer records on the road from an enrolled device to a running tunnel,
// and the service's error body.

#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/account.h"

namespace tivane::kit {

// The longest lease the tunnel control accepts, in seconds.
inline constexpr double kLongestLeaseSeconds = 130;

struct ErrorEnvelope {
  struct Body {
    std::optional<std::string> code;
    std::optional<std::string> message;
    static Body decode(const ObjectReader& in);
    void encode(ObjectWriter& out) const;  // for the test peers only
  };
  Body error;

  static ErrorEnvelope decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
};

struct DeviceResponse {
  Device device;
  std::optional<std::string> replacedDeviceId;

  static DeviceResponse decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
};

struct Challenge {
  std::string challengeId;
  std::string nonce;
  std::optional<Date> expiresAt;

  static Challenge decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

struct Lease {
  Date expiresAt;
  std::optional<int64_t> renewAfterSeconds;
  std::optional<std::string> gatewayId;
  std::optional<std::string> location;
  std::optional<std::string> exitIp;

  static Lease decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const Lease&, const Lease&) = default;
};

struct VlessSettings {
  std::string address;
  int64_t port = 0;
  std::string id;
  std::optional<std::string> flow;
  std::optional<std::string> security;
  std::string serverName;
  std::string publicKey;
  std::optional<std::string> shortId;
  std::string fingerprint;
  std::optional<std::vector<std::string>> dns;

  static VlessSettings decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const VlessSettings&, const VlessSettings&) = default;
};

struct LeaseResponse {
  Lease lease;
  std::optional<VlessSettings> vless;

  // Moves the granted expiry from the service's clock onto ours: with
  // r = expiry - serverDate - 1 s and 0 < r <= 130, the expiry becomes now + r.
  LeaseResponse onLocalClock(std::optional<Date> serverDate, Date now) const;

  static LeaseResponse decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const LeaseResponse&, const LeaseResponse&) = default;
};

}  // namespace tivane::kit
