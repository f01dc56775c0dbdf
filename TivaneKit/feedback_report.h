#pragma once

// What the signed-in user sends to support: the message, a few short facts
// about the app, system and connection, and always a support report. The
// static helpers clean and bound the texts; the feedback sheet uses them
// while the user types.

#include <optional>
#include <string>
#include <string_view>

#include "TivaneKit/support_report.h"

namespace tivane::kit {

struct FeedbackReport {
  static constexpr size_t kMaximumLength = 2000;  // UTF-16 units of a message
  static constexpr const char* kArchitecture = "arm64";

  // The connection phase as the feedback record names it.
  enum class Phase { disconnected, connecting, connected, disconnecting };

  std::string message;
  std::string platform;
  std::optional<std::string> appVersion;
  std::optional<std::string> system;
  std::optional<std::string> language;
  std::optional<std::string> connection;
  std::optional<std::string> location;
  std::optional<bool> smartRoute;
  std::optional<bool> blockAds;
  std::optional<SupportReport> report;

  FeedbackReport() = default;
  FeedbackReport(std::string message, std::string platform,
                 const std::optional<std::string>& appVersion,
                 const std::optional<std::string>& system,
                 const std::optional<std::string>& language, std::optional<std::string> connection,
                 const std::optional<std::string>& location, std::optional<bool> smartRoute,
                 std::optional<bool> blockAds, std::optional<SupportReport> report);

  static std::string normalisedMessage(std::string_view text);
  static bool canSend(std::string_view text, bool withReport);
  // Cut to at most `limit` UTF-16 units, never inside a character.
  static std::string limited(std::string_view text, size_t limit = kMaximumLength);
  static std::string systemText(const OSVersion& version, std::string_view architecture);
  static std::string connectionState(Phase phase, bool isError);
  static size_t utf16Length(std::string_view text);

  void encode(ObjectWriter& out) const;
  static FeedbackReport decode(const ObjectReader& in);
  friend bool operator==(const FeedbackReport&, const FeedbackReport&) = default;

 private:
  static std::optional<std::string> detail(const std::optional<std::string>& text, size_t length);
};

// The fixed support contacts of the Account page.
struct Contact {
  static constexpr const char* kWechatId = "tivanevpn";
  static constexpr const char* kWhatsappDisplay = "+62 811-1000-2026";
  static constexpr const char* kWhatsappBase = "https://wa.me/628111002026";
  static std::string whatsappURL(std::string_view email, bool trial);
};

}  // namespace tivane::kit
