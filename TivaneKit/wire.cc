/*
 * Converts the service's answer records and error body between JSON and structs, and moves a
 * lease's expiry onto the local clock. Each decode asks its reader for members as required or
 * optional, and nested records such as the lease and its VLESS settings are read through their own
 * decode. Each encode writes the same keys, so a key renamed in one must be renamed in the other.
 */
#include "TivaneKit/wire.h"

#include <cmath>

namespace tivane::kit {

ErrorEnvelope::Body ErrorEnvelope::Body::decode(const ObjectReader& in) {
  return Body{in.optional<std::string>("code"), in.optional<std::string>("message")};
}

void ErrorEnvelope::Body::encode(ObjectWriter& out) const {
  out.put("code", code);
  out.put("message", message);
}

// The "error" member is required, but both texts inside it are optional, so an empty error object
// still decodes.
ErrorEnvelope ErrorEnvelope::decode(const ObjectReader& in) { return ErrorEnvelope{in.required<Body>("error")}; }

void ErrorEnvelope::encode(ObjectWriter& out) const { out.put("error", error); }

DeviceResponse DeviceResponse::decode(const ObjectReader& in) {
  return DeviceResponse{in.required<Device>("device"), in.optional<std::string>("replacedDeviceId")};
}

void DeviceResponse::encode(ObjectWriter& out) const {
  out.put("device", device);
  out.put("replacedDeviceId", replacedDeviceId);
}

Challenge Challenge::decode(const ObjectReader& in) {
  // The expiry is optional for a challenge, while a lease must have one.
  return Challenge{in.required<std::string>("challengeId"), in.required<std::string>("nonce"),
                   in.optional<Date>("expiresAt")};
}

void Challenge::encode(ObjectWriter& out) const {
  out.put("challengeId", challengeId);
  out.put("nonce", nonce);
  out.put("expiresAt", expiresAt);
}

Lease Lease::decode(const ObjectReader& in) {
  Lease l;
  l.expiresAt = in.required<Date>("expiresAt");
  l.renewAfterSeconds = in.optional<int64_t>("renewAfterSeconds");
  l.gatewayId = in.optional<std::string>("gatewayId");
  l.location = in.optional<std::string>("location");
  l.exitIp = in.optional<std::string>("exitIp");
  return l;
}

void Lease::encode(ObjectWriter& out) const {
  out.put("expiresAt", expiresAt);
  out.put("renewAfterSeconds", renewAfterSeconds);
  out.put("gatewayId", gatewayId);
  out.put("location", location);
  out.put("exitIp", exitIp);
}

// Address, port, id, server name, public key and fingerprint are required; the optional members
// stay empty when absent, leaving their meaning to the reader of the settings.
VlessSettings VlessSettings::decode(const ObjectReader& in) {
  VlessSettings v;
  v.address = in.required<std::string>("address");
  v.port = in.required<int64_t>("port");
  v.id = in.required<std::string>("id");
  v.flow = in.optional<std::string>("flow");
  v.security = in.optional<std::string>("security");
  v.serverName = in.required<std::string>("serverName");
  v.publicKey = in.required<std::string>("publicKey");
  v.shortId = in.optional<std::string>("shortId");
  v.fingerprint = in.required<std::string>("fingerprint");
  v.dns = in.optional<std::vector<std::string>>("dns");
  return v;
}

void VlessSettings::encode(ObjectWriter& out) const {
  out.put("address", address);
  out.put("port", port);
  out.put("id", id);
  out.put("flow", flow);
  out.put("security", security);
  out.put("serverName", serverName);
  out.put("publicKey", publicKey);
  out.put("shortId", shortId);
  out.put("fingerprint", fingerprint);
  out.put("dns", dns);
}

LeaseResponse LeaseResponse::onLocalClock(std::optional<Date> serverDate, Date now) const {
  LeaseResponse copy = *this;
  if (!serverDate) return copy;
  // Only the difference between two service times is used, so an offset between the clocks cancels
  // out. The second taken off makes the local expiry err on the early side: an expiry 120 s after
  // serverDate gives r = 119.
  const double r = lease.expiresAt - *serverDate - 1.0;
  // Outside the range the service's expiry stays as it was, with no error. A difference of 131 s
  // gives 130 and is moved; 132 s gives 131 and is not.
  if (std::isfinite(r) && r > 0 && r <= kLongestLeaseSeconds) copy.lease.expiresAt = now + r;
  return copy;
}

LeaseResponse LeaseResponse::decode(const ObjectReader& in) {
  // A lease without VLESS settings is a valid answer, so callers must check vless before using it.
  return LeaseResponse{in.required<Lease>("lease"), in.optional<VlessSettings>("vless")};
}

void LeaseResponse::encode(ObjectWriter& out) const {
  out.put("lease", lease);
  out.put("vless", vless);
}

}  // namespace tivane::kit
