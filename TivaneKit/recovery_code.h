#pragma once

// Recovery codes: one line of text, signed with the directory's root key,
// that names up to eight API origins for when the known ones cannot be used.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tivane::kit {

struct RecoveryCode {
  static constexpr size_t maxText = 8192;   // UTF-16 code units of input
  static constexpr size_t maxMatch = 4096;  // UTF-16 code units of the code itself
  static constexpr bool shownInApp = false;
  static constexpr int64_t kMaxLifetime = 2678400;  // 31 days
  static constexpr size_t kMaxOrigins = 8;
  static constexpr int64_t kClockSlack = 300;
  static std::span<const uint8_t> signedPrefix();

  class Refusal : public std::exception {
   public:
    enum class Kind { invalid, clock, expired, older };
    explicit Refusal(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // "invalid", "clock", "expired", "older".
    std::string_view rawValue() const;
    // The user text in the chosen language.
    std::string message() const;
    const char* what() const noexcept override;

   private:
    Kind kind_;
  };

  std::string text;
  std::vector<uint8_t> payload;
  int64_t version = 0;
  int64_t issued = 0;
  int64_t expires = 0;
  std::vector<std::string> origins;

  // Finds the code in `input` and checks its signature under `root` (base64
  // DER SubjectPublicKeyInfo of a P-256 key) and its fields. Throws
  // Refusal(invalid); reads no clock.
  static RecoveryCode parse(std::string_view input, std::string_view root);

  friend bool operator==(const RecoveryCode&, const RecoveryCode&) = default;
};

// Base64url without padding (a length leaving 1 after division by 4 is no
// such text); none for anything else.
std::optional<std::vector<uint8_t>> decodeBase64Url(std::string_view text);

}  // namespace tivane::kit
