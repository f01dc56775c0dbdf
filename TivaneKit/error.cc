/*
 * Turns failures from different sources into one comparable error value, and holds the table that
 * ties each local failure to its name and user text. The factories fill in just the fields their
 * kind uses. The two from() overloads map caught exceptions onto the kinds, the pointer form
 * rethrowing to reach the reference form. The predicates and the comparison look at the kind
 * first, because a status, code or local failure has meaning only for the kinds that set it.
 */
#include "TivaneKit/error.h"

#include <utility>

namespace tivane::kit {
namespace {

// The text serves both as the message and as the raw value that localFailureFromRaw() matches. The
// views point at string literals, so those handed out stay valid for the whole run.
struct FailureRow {
  LocalFailure failure;
  std::string_view name;
  std::string_view text;
};

// Rows must follow the numeric order of the enum, since row() indexes by value and does not
// compare the failure field. Texts must differ from one another, because the lookup by text
// returns the first match. Rewording a text also changes its raw value, so the old wording no
// longer resolves. A row left out would still compile, leaving an empty one at the end.
constexpr FailureRow kFailures[kLocalFailureCount] = {
    {LocalFailure::notSignedIn, "notSignedIn", "Please sign in to your account."},
    {LocalFailure::invalidSignIn, "invalidSignIn", "Enter valid sign-in details."},
    {LocalFailure::invalidEmail, "invalidEmail", "Enter a valid email address."},
    {LocalFailure::newPasswordLength, "newPasswordLength", "Password must be 12\u2013128 characters."},
    {LocalFailure::passwordMismatch, "passwordMismatch", "The new passwords don't match."},
    {LocalFailure::invalidName, "invalidName", "Use 1 to 80 characters for your name."},
    {LocalFailure::serviceAddress, "serviceAddress", "This app's service address is invalid. Contact us."},
    {LocalFailure::httpsRequired, "httpsRequired", "The service must use a secure HTTPS connection. Contact us."},
    {LocalFailure::secureStorage, "secureStorage",
     "Secure system storage is unavailable. Unlock your keychain and try again."},
    {LocalFailure::noSettings, "noSettings", "The server returned no connection settings."},
    {LocalFailure::ipv4Required, "ipv4Required", "The VPN server address must resolve to IPv4."},
    {LocalFailure::invalidPort, "invalidPort", "Invalid VPN server port."},
    {LocalFailure::invalidSettings, "invalidSettings", "Invalid connection settings."},
    {LocalFailure::unsupportedSettings, "unsupportedSettings", "Unsupported connection settings."},
    {LocalFailure::invalidDNS, "invalidDNS", "Invalid DNS server."},
    {LocalFailure::unsafeSettings, "unsafeSettings", "Unsafe connection settings refused."},
    {LocalFailure::invalidLease, "invalidLease", "The server returned an invalid or expired lease."},
    {LocalFailure::leaseExpired, "leaseExpired",
     "Your authorization lease expired. Connect again when the service is reachable."},
    {LocalFailure::locationDown, "locationDown",
     "This location is unavailable right now. Choose another location or try again shortly."},
    {LocalFailure::chooseGateway, "chooseGateway", "Choose a valid location."},
    {LocalFailure::unsupportedServer, "unsupportedServer", "This app cannot connect to this location."},
    {LocalFailure::busy, "busy", "A connection is already active or changing."},
    {LocalFailure::cancelled, "cancelled", "Connection cancelled."},
    {LocalFailure::componentMissing, "componentMissing",
     "This test build has no VPN component. Connecting works in the signed release of Tivane VPN; "
     "everything else works here."},
    {LocalFailure::extensionNeedsApproval, "extensionNeedsApproval",
     "Allow the Tivane VPN component in System Settings, Privacy & Security, then connect again."},
    {LocalFailure::vpnPermissionDenied, "vpnPermissionDenied",
     "Tivane VPN needs permission to add a VPN configuration. Allow it, then connect again."},
    {LocalFailure::tunnelFailed, "tunnelFailed", "The secure tunnel did not start. Try again."},
    {LocalFailure::tunnelStopped, "tunnelStopped", "The VPN tunnel stopped. Connect again to request a new lease."},
    {LocalFailure::otherVPNActive, "otherVPNActive",
     "Another VPN is active on this device. Turn it off, then connect again."},
    {LocalFailure::helperMissing, "helperMissing",
     "Tivane VPN could not reach its connection helper. Click Connect to set it up again."},
    {LocalFailure::helperSetupFailed, "helperSetupFailed", "Tivane VPN could not set up its connection helper. Try again."},
    {LocalFailure::notInApplications, "notInApplications",
     "Move Tivane VPN to the Applications folder, open it from there, then connect."},
    {LocalFailure::noNetwork, "noNetwork",
     "This Mac is not connected to the internet. Connect to Wi-Fi or a network, then try again."},
    {LocalFailure::sleep, "sleep", "Disconnected while your computer sleeps."},
};

// There is no range check: the value must be an enumerator below kLocalFailureCount.
const FailureRow& row(LocalFailure f) { return kFailures[static_cast<size_t>(f)]; }

}  // namespace

const std::array<LocalFailure, kLocalFailureCount>& allLocalFailures() {
  // Filled on the first call; C++ makes this initialisation thread-safe, and the returned
  // reference stays valid afterwards. The order is that of the table.
  static const auto all = [] {
    std::array<LocalFailure, kLocalFailureCount> a{};
    for (size_t i = 0; i < kLocalFailureCount; ++i) a[i] = kFailures[i].failure;
    return a;
  }();
  return all;
}

std::string_view rawValue(LocalFailure f) { return row(f).text; }
std::string_view caseName(LocalFailure f) { return row(f).name; }

// The match is exact, down to the final full stop, and an unknown text gives nullopt rather than a
// default failure.
std::optional<LocalFailure> localFailureFromRaw(std::string_view text) {
  for (const auto& r : kFailures) {
    if (r.text == text) return r.failure;
  }
  return std::nullopt;
}

TivaneError TivaneError::api(int64_t status, std::string code, std::string message) {
  TivaneError e(Kind::api);
  e.status_ = status;
  e.code_ = std::move(code);
  e.message_ = std::move(message);
  return e;
}

// Carries a status alone, so apiCode() gives nullopt for it, and it differs from an api error with
// the same status.
TivaneError TivaneError::http(int64_t status) {
  TivaneError e(Kind::http);
  e.status_ = status;
  return e;
}

TivaneError TivaneError::local(LocalFailure failure) {
  TivaneError e(Kind::local);
  e.local_ = failure;
  return e;
}

TivaneError TivaneError::network() { return TivaneError(Kind::network); }
TivaneError TivaneError::timeout() { return TivaneError(Kind::timeout); }
TivaneError TivaneError::invalidResponse() { return TivaneError(Kind::invalidResponse); }

TivaneError TivaneError::from(const std::exception& error) {
  // Tested first so that an error already converted passes through with its status, code and
  // message intact.
  if (auto* e = dynamic_cast<const TivaneError*>(&error)) return *e;
  if (auto* e = dynamic_cast<const TransportError*>(&error)) {
    // There is no default case: a code not listed here falls out of the switch and goes on to the
    // checks below.
    switch (e->code()) {
      case TransportError::Code::timedOut:
        return timeout();
      case TransportError::Code::cancelled:
        return local(LocalFailure::cancelled);
      case TransportError::Code::other:
        return network();
    }
  }
  // Task cancellation gives the same value as a cancelled transfer, so callers have one failure to
  // test for. Unrecognised types end as invalidResponse, which isTransient() counts as transient.
  if (dynamic_cast<const TaskCancelled*>(&error)) return local(LocalFailure::cancelled);
  return invalidResponse();
}

TivaneError TivaneError::from(std::exception_ptr error) {
  // std::rethrow_exception needs a non-null pointer, so null is answered before it.
  if (!error) return invalidResponse();
  // Rethrowing recovers the exception's type. Something thrown that does not derive from
  // std::exception lands in the second handler.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return from(e);
  } catch (...) {
    return invalidResponse();
  }
}

std::optional<std::string> TivaneError::apiCode() const {
  // An api error with an empty code returns an empty string, which is not the same as nullopt.
  if (kind_ == Kind::api) return code_;
  return std::nullopt;
}

// For the two kinds with a status, 503 is transient while 404 and 429 are not. Local failures are
// never transient.
bool TivaneError::isTransient() const {
  switch (kind_) {
    case Kind::api:
    case Kind::http:
      return status_ >= 500;
    case Kind::local:
      return false;
    // network, timeout and invalidResponse have no status to judge by and count as transient.
    default:
      return true;
  }
}

bool TivaneError::isUnauthenticated() const {
  return (kind_ == Kind::api || kind_ == Kind::http) && status_ == 401;
}

// A 401 satisfies this as well as isUnauthenticated(), so code that treats the two differently has
// to test for 401 first. No status is both a rejection and transient.
bool TivaneError::isRejection() const {
  return (kind_ == Kind::api || kind_ == Kind::http) && status_ >= 400 && status_ <= 499;
}

// Compares just the fields the shared kind uses. Two api errors with the same status and code
// still differ if their messages do.
bool operator==(const TivaneError& a, const TivaneError& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case TivaneError::Kind::api:
      return a.status_ == b.status_ && a.code_ == b.code_ && a.message_ == b.message_;
    case TivaneError::Kind::http:
      return a.status_ == b.status_;
    case TivaneError::Kind::local:
      return a.local_ == b.local_;
    // The remaining kinds carry no data, so an equal kind is enough.
    default:
      return true;
  }
}

}  // namespace tivane::kit
