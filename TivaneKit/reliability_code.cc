/*
 * Classifies errors for the reliability records: a short code for what went wrong, a DropReason
 * for why a connection dropped, and whether that drop is final. Both code functions end in plain
 * text, and the one for TivaneError hands local errors to the one for LocalFailure. The functions
 * keep no state and depend only on their arguments.
 */
#include "TivaneKit/reliability_code.h"

#include <cctype>

namespace tivane::kit {

std::string ReliabilityCode::of(LocalFailure failure) {
  using F = LocalFailure;
  switch (failure) {
    case F::invalidDNS:
      return "invalid_dns";
    case F::chooseGateway:
      return "no_location";
    case F::unsupportedServer:
      return "unsupported_location";
    case F::componentMissing:
      return "not_installed";
    case F::extensionNeedsApproval:
      return "needs_approval";
    case F::vpnPermissionDenied:
      return "permission_denied";
    case F::tunnelFailed:
      return "engine_failed";
    case F::otherVPNActive:
      return "other_vpn";
    case F::helperMissing:
      return "not_answering";
    case F::helperSetupFailed:
      return "setup_failed";
    case F::noNetwork:
      return "no_internet";
    // Failures without a fixed code get one derived from their case name below.
    default:
      break;
  }
  std::string out;
  // Puts an underscore before each capital and lowers it, so leaseExpired gives lease_expired.
  // Runs of capitals split letter by letter: invalidDNS would give invalid_d_n_s, which its own
  // case above avoids.
  for (char c : caseName(failure)) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

std::string ReliabilityCode::of(const TivaneError& e) {
  switch (e.kind()) {
    case TivaneError::Kind::api:
      if (e.code() == "TUNNEL_UNREACHABLE") return "tunnel_unreachable";
      // Without a service code the status stands in, as for a plain HTTP error: 503 gives
      // "http_503".
      if (e.code().empty()) return "http_" + std::to_string(e.status());
      // The service's code keeps its letter case, since clean() changes nothing.
      return ReliabilityToken::clean(e.code()).value_or("other");
    case TivaneError::Kind::http:
      return "http_" + std::to_string(e.status());
    case TivaneError::Kind::local:
      return of(e.localFailure());
    case TivaneError::Kind::network:
      return "network";
    case TivaneError::Kind::timeout:
      return "timeout";
    case TivaneError::Kind::invalidResponse:
      return "invalid_response";
  }
  return "other";
}

// The order of the checks is the priority. Revocation wins even during a move, and a move hides
// every other cause, so tunnelFailed while moving is counted as move.
DropReason ReliabilityCode::reason(const TivaneError& e, bool moving, bool unhealthy) {
  using K = TivaneError::Kind;
  using F = LocalFailure;
  if (e.kind() == K::api && (e.code() == "DEVICE_REVOKED" || e.code() == "NOT_FOUND"))
    return DropReason::revoked;
  if (moving) return DropReason::move;
  // Must precede the status check at the end, which would file these codes under refused or other.
  if (e.kind() == K::api && (e.code() == "GATEWAY_UNAVAILABLE" || e.code() == "LOCATION_UNKNOWN"))
    return DropReason::location_down;
  if (e.kind() == K::api && e.code() == "TUNNEL_UNREACHABLE") return DropReason::health;
  switch (e.kind()) {
    case K::local:
      switch (e.localFailure()) {
        case F::invalidLease:
        case F::leaseExpired:
          return DropReason::lease;
        case F::locationDown:
          return DropReason::location_down;
        case F::tunnelFailed:
        case F::tunnelStopped:
          // The same tunnel failure counts as health when the caller reports an unhealthy
          // connection, else as engine.
          return unhealthy ? DropReason::health : DropReason::engine;
        case F::noNetwork:
          return DropReason::network;
        default:
          return DropReason::other;
      }
    case K::network:
    case K::timeout:
      return DropReason::network;
    case K::invalidResponse:
      return DropReason::other;
    case K::api:
    case K::http:
      // Any other 4xx counts as refused, including 429, which finalDrop() does not treat as final.
      return e.status() >= 400 && e.status() <= 499 ? DropReason::refused : DropReason::other;
  }
  return DropReason::other;
}

bool ReliabilityCode::finalDrop(const TivaneError& e) {
  using F = LocalFailure;
  switch (e.kind()) {
    case TivaneError::Kind::api:
      // Final whatever the status; other service errors are judged by status like plain HTTP ones.
      if (e.code() == "DEVICE_REVOKED") return true;
      [[fallthrough]];
    case TivaneError::Kind::http:
      // 404 is final, while 429 and 503 are not.
      return e.status() < 500 && e.status() != 429;
    case TivaneError::Kind::local:
      switch (e.localFailure()) {
        case F::leaseExpired:
        case F::locationDown:
        case F::tunnelFailed:
        case F::tunnelStopped:
        case F::noNetwork:
        case F::sleep:
          return false;
        // Local failures are final unless listed above, so a newly added one is final by default.
        // invalidLease is final although leaseExpired, which has the same drop reason, is not.
        default:
          return true;
      }
    // Network errors, timeouts and invalid responses are not final.
    default:
      return false;
  }
}

}  // namespace tivane::kit
