/*
 * Turns the sign-in and profile answers into structs and back, one decode and encode pair per
 * type. A decode pulls its fields by key from the ObjectReader, asking for each as required or
 * optional, and its encode puts them under the same keys. As the key strings are spelled out in
 * both halves, a rename has to reach both, or what encode writes is no longer found by decode.
 */
#include "TivaneKit/signin.h"

namespace tivane::kit {

SignInStartResponse SignInStartResponse::decode(const ObjectReader& in) {
  // The braces fill the struct by position, so these reads must stay in the order of its fields.
  // Swapping newAccount and reset would still compile, as both are optional bools.
  return SignInStartResponse{in.required<std::string>("next"), in.optional<bool>("newAccount"),
                             in.optional<bool>("reset"), in.optional<int64_t>("expiresInSeconds")};
}

void SignInStartResponse::encode(ObjectWriter& out) const {
  out.put("next", next);
  out.put("newAccount", newAccount);
  out.put("reset", reset);
  out.put("expiresInSeconds", expiresInSeconds);
}

CodeSignInResponse CodeSignInResponse::decode(const ObjectReader& in) {
  return CodeSignInResponse{in.required<User>("user"), in.required<std::string>("token"),
                            in.optional<bool>("newAccount")};
}

void CodeSignInResponse::encode(ObjectWriter& out) const {
  out.put("user", user);
  out.put("token", token);
  out.put("newAccount", newAccount);
}

LoginResponse LoginResponse::decode(const ObjectReader& in) {
  return LoginResponse{in.required<User>("user"), in.required<std::string>("token")};
}

void LoginResponse::encode(ObjectWriter& out) const {
  out.put("user", user);
  out.put("token", token);
}

BrowserSignIn BrowserSignIn::decode(const ObjectReader& in) {
  BrowserSignIn b;
  b.requestId = in.required<std::string>("requestId");
  b.pollToken = in.required<std::string>("pollToken");
  b.code = in.required<std::string>("code");
  b.url = in.required<Url>("url");
  b.expiresAt = in.required<Date>("expiresAt");
  b.intervalSeconds = in.required<int64_t>("intervalSeconds");
  return b;
}

void BrowserSignIn::encode(ObjectWriter& out) const {
  out.put("requestId", requestId);
  out.put("pollToken", pollToken);
  out.put("code", code);
  out.put("url", url);
  out.put("expiresAt", expiresAt);
  out.put("intervalSeconds", intervalSeconds);
}

BrowserPollResponse BrowserPollResponse::decode(const ObjectReader& in) {
  // With all three optional, an answer that has no user or token yet can still decode;
  // ApiRoutes::pollBrowserSignIn decides from the HTTP status whether they must be there.
  return BrowserPollResponse{in.optional<std::string>("status"), in.optional<User>("user"),
                             in.optional<std::string>("token")};
}

void BrowserPollResponse::encode(ObjectWriter& out) const {
  out.put("status", status);
  out.put("user", user);
  out.put("token", token);
}

UserResponse UserResponse::decode(const ObjectReader& in) { return UserResponse{in.required<User>("user")}; }

void UserResponse::encode(ObjectWriter& out) const { out.put("user", user); }

}  // namespace tivane::kit
