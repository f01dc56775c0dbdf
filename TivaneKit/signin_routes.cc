// The sign-in, account and profile routes of the API client.

#include "TivaneKit/api_routes.h"

namespace tivane::kit {
namespace {

// Local to this file because callers get just the number, out of requestPasswordCode.
struct PasswordCodeAnswer {
  std::optional<int64_t> expiresInSeconds;
  static PasswordCodeAnswer decode(const ObjectReader& in) {
    return PasswordCodeAnswer{in.optional<int64_t>("expiresInSeconds")};
  }
  void encode(ObjectWriter& out) const { out.put("expiresInSeconds", expiresInSeconds); }
};

// Used when the answer names no lifetime for the code: 600 seconds, ten minutes.
constexpr int64_t kDefaultPasswordCodeSeconds = 600;

}  // namespace

Json ApiRoutes::startSignInBody(const std::string& email, const std::optional<std::string>& purpose,
                                const std::optional<AuthProof>& proof) {
  Json body = {{"email", email}};
  // An unset value leaves its key out of the body instead of sending null.
  if (purpose) body["purpose"] = *purpose;
  if (proof) body["proof"] = encodeValue(*proof, DateForm::iso8601);
  return body;
}

// At most one proof key joins the new password: currentPassword or code, by kind. Kind none sends
// newPassword alone, so the key itself tells the service which proof is offered.
Json ApiRoutes::changePasswordBody(const PasswordProof& proof, const std::string& newPassword) {
  Json body = {{"newPassword", newPassword}};
  if (proof.kind == PasswordProof::Kind::currentPassword) body["currentPassword"] = proof.text;
  if (proof.kind == PasswordProof::Kind::emailCode) body["code"] = proof.text;
  return body;
}

SignInStartResponse ApiRoutes::startSignIn(const std::string& email, const std::optional<std::string>& purpose,
                                           const std::optional<AuthProof>& proof) {
  // exchange returns the decoded answer and the response as a pair; `first` keeps the answer. The
  // last argument is the session token, empty here because the caller has none yet.
  return exchange_.exchange<SignInStartResponse>("POST", "/auth/start", startSignInBody(email, purpose, proof),
                                                 std::nullopt).first;
}

AuthChallenge ApiRoutes::authChallenge() {
  return exchange_.exchange<AuthChallenge>("GET", "/auth/challenge", std::nullopt, std::nullopt).first;
}

CodeSignInResponse ApiRoutes::verifyCode(const std::string& email, const std::string& code,
                                         const std::string& password) {
  Json body = {{"email", email}, {"code", code}, {"password", password}};
  return exchange_.exchange<CodeSignInResponse>("POST", "/auth/verify", body, std::nullopt).first;
}

LoginResponse ApiRoutes::login(const std::string& email, const std::string& password) {
  Json body = {{"email", email}, {"password", password}};
  return exchange_.exchange<LoginResponse>("POST", "/auth/login", body, std::nullopt).first;
}

BrowserSignIn ApiRoutes::startBrowserSignIn(const std::string& platform) {
  Json body = {{"platform", platform}};
  return exchange_.exchange<BrowserSignIn>("POST", "/auth/browser", body, std::nullopt).first;
}

// Asks once and returns nothing while the sign-in is pending. It reads neither intervalSeconds nor
// expiresAt from `start`, so spacing the polls and giving up are left to the caller.
std::optional<LoginResponse> ApiRoutes::pollBrowserSignIn(const BrowserSignIn& start) {
  Json body = {{"requestId", start.requestId}, {"pollToken", start.pollToken}};
  auto [answer, response] = exchange_.exchange<BrowserPollResponse>("POST", "/auth/browser/poll", body, std::nullopt);
  // The status has to be looked at before the fields: a pending answer may lack user and token,
  // and testing those first would turn it into invalidResponse.
  if (response.status == 202) return std::nullopt;  // still pending in the browser
  if (!answer.user || !answer.token) throw TivaneError::invalidResponse();
  return LoginResponse{*answer.user, *answer.token};
}

void ApiRoutes::logout(const std::string& token) {
  exchange_.exchange<Ignored>("POST", "/auth/logout", Json::object(), token);
}

Account ApiRoutes::me(const std::string& token) {
  return exchange_.exchange<Account>("GET", "/me", std::nullopt, token).first;
}

std::optional<NetworkInfo> ApiRoutes::network(const std::string& token) {
  // The caller gets what cleaned() makes of the answer, not the answer as decoded, and must be
  // ready for an empty result.
  return exchange_.exchange<NetworkInfo>("GET", "/network", std::nullopt, token).first.cleaned();
}

User ApiRoutes::updateProfile(const std::string& token, const std::string& name) {
  Json body = {{"name", name}};
  return exchange_.exchange<UserResponse>("PATCH", "/me", body, token).first.user;
}

User ApiRoutes::changePassword(const std::string& token, const PasswordProof& proof, const std::string& newPassword) {
  return exchange_.exchange<UserResponse>("POST", "/me/password", changePasswordBody(proof, newPassword), token)
      .first.user;
}

int64_t ApiRoutes::requestPasswordCode(const std::string& token) {
  auto answer = exchange_.exchange<PasswordCodeAnswer>("POST", "/me/password/code", Json::object(), token).first;
  // Only a missing value falls back to 600; a 0 from the service is returned as 0.
  return answer.expiresInSeconds.value_or(kDefaultPasswordCodeSeconds);
}

}  // namespace tivane::kit
