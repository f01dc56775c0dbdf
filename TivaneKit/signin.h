/*
 * Plain value types that the API routes decode from answers, and the proof that goes the other
 * way, into a password change. The answer structs hold no checks of their own: decode fills them
 * and encode writes them back. BrowserSignIn is needed beyond its own call, as its requestId and
 * pollToken are sent back with each poll.
 */
#pragma once

// The service's answers to the sign-in and profile calls.

#include <optional>
#include <string>

#include "TivaneKit/account.h"

namespace tivane::kit {

struct SignInStartResponse {
  std::string next;
  // Three states: true, false, or unset when the answer doesn't say.
  std::optional<bool> newAccount;
  std::optional<bool> reset;
  std::optional<int64_t> expiresInSeconds;

  static SignInStartResponse decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
};

struct CodeSignInResponse {
  User user;
  std::string token;
  std::optional<bool> newAccount;

  static CodeSignInResponse decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
};

struct LoginResponse {
  User user;
  std::string token;

  static LoginResponse decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
};

struct BrowserSignIn {
  std::string requestId;
  std::string pollToken;
  std::string code;
  Url url;
  Date expiresAt;
  int64_t intervalSeconds = 0;

  static BrowserSignIn decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const BrowserSignIn&, const BrowserSignIn&) = default;
};

struct BrowserPollResponse {
  std::optional<std::string> status;
  std::optional<User> user;
  std::optional<std::string> token;

  static BrowserPollResponse decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
};

struct UserResponse {
  User user;

  static UserResponse decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
};

// How a password change is proven; turned into body keys by the route.
struct PasswordProof {
  enum class Kind { currentPassword, emailCode, none };
  Kind kind = Kind::none;
  // A password or a code depending on `kind`; none() leaves it empty.
  std::string text;

  static PasswordProof currentPassword(std::string t) { return {Kind::currentPassword, std::move(t)}; }
  static PasswordProof emailCode(std::string t) { return {Kind::emailCode, std::move(t)}; }
  static PasswordProof none() { return {}; }
  friend bool operator==(const PasswordProof& a, const PasswordProof& b) {
    // Text counts only when there is a proof: two values of kind none are equal whatever their
    // text, while the same text as a password and as a code differs.
    return a.kind == b.kind && (a.kind == Kind::none || a.text == b.text);
  }
};

}  // namespace tivane::kit
