#pragma once

// The small proof of work that guards the sign-in start.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TivaneKit/json_coding.h"

namespace tivane::kit {

struct AuthChallenge {
  std::string algorithm;
  std::string salt;
  std::string challenge;
  int64_t maxNumber = 0;
  std::string signature;

  static AuthChallenge decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
};

struct AuthProof {
  std::string salt;
  int64_t number = 0;
  std::string signature;

  static AuthProof decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  friend bool operator==(const AuthProof&, const AuthProof&) = default;
};

struct ProofOfWork {
  static constexpr int64_t kMaxNumber = 10'000'000;
  static constexpr int64_t kCancelCheckEvery = 10'000;

  // The smallest n in 0...maxNumber with SHA-256(salt || decimal(n)) equal to
  // the challenge, or none. `cancelled` is asked at every multiple of 10,000.
  static std::optional<AuthProof> solve(const AuthChallenge& c,
                                        const std::function<bool()>& cancelled = nullptr);
};

// Bytes from hexadecimal text (either case); none for odd lengths or other
// characters.
std::optional<std::vector<uint8_t>> decodeHex(std::string_view text);

}  // namespace tivane::kit
