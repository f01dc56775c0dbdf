/*
 * Maps a TivaneError to a key, which is also the English text, and then to a translated line for
 * the user. The key functions choose the text from fixed tables or by the kind of error; the
 * message functions pass it to L10n::resolve and fill in the HTTP status where the template has a
 * place for it. An exception_ptr is first turned into a TivaneError by TivaneError::from.
 * serviceMessage consults the same tables to decide whether the service's own words are shown
 * instead.
 */
#include "TivaneKit/error_messages.h"

#include <string_view>
#include <utility>

#include "TivaneKit/l10n.h"

namespace tivane::kit {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Maps an error code from the service to its key. Codes may share a text, as UNAUTHENTICATED and
// SESSION_EXPIRED do. find stops at the first match, so a second row for the same code would not
// be reached by codeKey.
constexpr Row kCodeKeys[] = {
    {"INVALID_CREDENTIALS", "Email or password is incorrect."},
    {"UNAUTHENTICATED", "Your session has expired. Sign in again."},
    {"SESSION_EXPIRED", "Your session has expired. Sign in again."},
    {"ACCOUNT_SUSPENDED", "Your account is suspended. Contact us."},
    {"SUBSCRIPTION_SUSPENDED", "Your account is suspended. Contact us."},
    {"FORBIDDEN", "You do not have permission for this action."},
    {"WEB_ADMIN_ONLY", "You do not have permission for this action."},
    {"DEVICE_REVOKED", "This device was removed from your account. Sign in again to use it."},
    {"SIGN_IN_DENIED", "The sign-in was cancelled in the browser."},
    {"SIGN_IN_EXPIRED", "The browser sign-in has expired. Try again."},
    {"SIGN_IN_NOT_FOUND", "This browser sign-in is no longer valid. Try again."},
    {"DEVICE_LIMIT_REACHED", "All device slots are in use. Remove a device first."},
    {"GATEWAY_UNAVAILABLE", "This location is unavailable right now. Choose another location or try again shortly."},
    {"LOCATION_UNKNOWN", "This location is unavailable right now. Choose another location or try again shortly."},
    {"TUNNEL_UNREACHABLE", "The secure tunnel did not start. Try again."},
    {"SUBSCRIPTION_UNASSIGNED", "Your account has no active plan yet. Contact us to choose a plan."},
    {"SUBSCRIPTION_EXPIRED", "Your subscription or usage cycle has ended. Contact us."},
    {"SUBSCRIPTION_EXHAUSTED", "Your account has used its data allowance."},
    {"INVALID_CHALLENGE", "Device authorization expired or was already used. Try connecting again."},
    {"INVALID_PROOF", "The device identity could not be verified. Contact us."},
    {"KEY_ALREADY_ENROLLED", "This key is already registered. Contact us to reset this device."},
    {"ADDRESS_POOL_EXHAUSTED", "The server has no device addresses available. Contact us."},
    {"NOT_FOUND", "The requested item could not be found."},
    {"RATE_LIMITED", "Too many requests. Please try again shortly."},
    {"INVALID_KEY", "The device public key is invalid. Contact us."},
    {"APP_UPDATE_REQUIRED", "This location needs a newer version of the Tivane VPN app. Update the app to connect."},
    {"PROTOCOL_UNSUPPORTED", "This app cannot connect to this location."},
    {"LINK_DEVICE", "This device connects with its link, not the Tivane VPN app."},
    {"INTERNAL_ERROR", "The service could not complete your request. Try again shortly."},
    {"EMAIL_NOT_ALLOWED", "Use your own email address. Throwaway email services are not accepted."},
    {"TRIAL_USED", "This email has already had a free trial. Contact us to choose a plan."},
    {"EMAIL_UNAVAILABLE", "Sign-in codes are not available right now. Contact us."},
    {"EMAIL_FAILED", "We could not send the code. Check the address and try again."},
    {"CODE_TOO_SOON", "A code was just sent. Wait a minute before asking for a new one."},
    {"TOO_MANY_CODES", "Too many codes were requested for this email. Try again in an hour."},
    {"INVALID_CODE", "That code is not correct. Check the code in the email."},
    {"CODE_EXPIRED", "This code is no longer valid. Ask for a new one."},
    {"USE_PASSWORD", "This account signs in with a password."},
    {"PASSWORD_REQUIRED", "Create a password to finish."},
    {"ACCOUNT_NOT_FOUND", "No account uses this email. Create an account instead."},
    {"CHECK_FAILED", "The security check did not finish. Try again."},
    {"FEEDBACK_LIMIT", "You can send up to 5 messages a day. Try again tomorrow."},
    {"INVALID_PASSWORD", "The current password is incorrect."},
};

// Service messages whose wording differs from the key the app uses. The left side must equal the
// message byte for byte, its en dash included.
constexpr Row kMessageAliases[] = {
    {"Name must be 1\u201380 characters.", "Use 1 to 80 characters for your name."},
};

// Service messages that are keys themselves. key() returns them unchanged, and they take priority
// over the error code.
constexpr std::string_view kMessageKeys[] = {
    "Enter a valid email address.",
    "Enter a valid password.",
    "Password must be 12\u2013128 characters.",
    "Endpoint not found.",
};

// Returns a pointer into a static table, valid for the whole run, or null when no row has the key;
// callers use the null as their test for no match.
const std::string_view* find(const Row* begin, const Row* end, std::string_view key) {
  for (const Row* r = begin; r != end; ++r) {
    if (r->first == key) return &r->second;
  }
  return nullptr;
}

const std::string_view* codeKey(std::string_view code) {
  return find(std::begin(kCodeKeys), std::end(kCodeKeys), code);
}

const std::string_view* alias(std::string_view message) {
  return find(std::begin(kMessageAliases), std::end(kMessageAliases), message);
}

bool isMessageKey(std::string_view message) {
  for (auto k : kMessageKeys) {
    if (k == message) return true;
  }
  return false;
}

}  // namespace

// For an api error the most specific text wins: the message as a key, then its alias, then the
// code, then the general text for invalid input, then the fallback. For example, code
// INVALID_REQUEST with the message "Enter a valid password." gives that sentence, while the same
// code with an unlisted message gives kInvalidRequest. An unlisted code with status 503 gives
// kFallback with 503 as its argument.
ErrorMessages::Key ErrorMessages::key(const TivaneError& e) {
  switch (e.kind()) {
    case TivaneError::Kind::api:
      if (isMessageKey(e.message())) return {e.message(), {}};
      if (auto* a = alias(e.message())) return {std::string(*a), {}};
      if (auto* c = codeKey(e.code())) return {std::string(*c), {}};
      if (e.code() == "VALIDATION_ERROR" || e.code() == "INVALID_REQUEST") return {std::string(kInvalidRequest), {}};
      return {std::string(kFallback), {e.status()}};
    case TivaneError::Kind::http:
      return {std::string(kFallback), {e.status()}};
    case TivaneError::Kind::local:
      return {std::string(rawValue(e.localFailure())), {}};
    case TivaneError::Kind::network:
      return {std::string(kNetwork), {}};
    case TivaneError::Kind::timeout:
      return {std::string(kTimeout), {}};
    case TivaneError::Kind::invalidResponse:
      return {std::string(kInvalidResponse), {}};
  }
  return {std::string(kInvalidResponse), {}};
}

ErrorMessages::Key ErrorMessages::key(std::exception_ptr error) { return key(TivaneError::from(error)); }

std::string ErrorMessages::message(const TivaneError& e) {
  Key k = key(e);
  std::string translated = L10n::resolve(k.key, L10n::chosenLanguage());
  // kFallback is the one key that comes with an argument; the other translations skip
  // formatTemplate.
  if (k.arguments.empty()) return translated;
  return formatTemplate(translated, k.arguments);
}

std::string ErrorMessages::message(std::exception_ptr error) { return message(TivaneError::from(error)); }

std::string ErrorMessages::serviceMessage(const TivaneError& e) {
  // The service's own text is shown, untranslated, when no table knows the message or the code. A
  // VALIDATION_ERROR with an unlisted message therefore shows that message here, where message()
  // would show kInvalidRequest. An empty message falls back to message().
  if (e.kind() == TivaneError::Kind::api && !e.message().empty() && !isMessageKey(e.message()) &&
      !alias(e.message()) && !codeKey(e.code()))
    return e.message();
  return message(e);
}

std::string ErrorMessages::serviceMessage(std::exception_ptr error) {
  return serviceMessage(TivaneError::from(error));
}

// Gathers the texts from the same tables and constants that key() uses, so a new table or constant
// there must be added here too. The set folds a text shared by several codes into one entry.
std::set<std::string> ErrorMessages::allKeys() {
  std::set<std::string> keys;
  for (const auto& r : kCodeKeys) keys.emplace(r.second);
  for (auto k : kMessageKeys) keys.emplace(k);
  for (const auto& r : kMessageAliases) keys.emplace(r.second);
  for (auto f : allLocalFailures()) keys.emplace(rawValue(f));
  for (auto t : {kInvalidRequest, kFallback, kNetwork, kTimeout, kInvalidResponse}) keys.emplace(t);
  return keys;
}

}  // namespace tivane::kit
