#pragma once

// The messages between the app and a packet-tunnel provider, the provider's
// replies, and the keys of the start options and provider configuration.
// Short UTF-8 texts without a terminator; times are whole seconds since 1970.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TivaneKit/date.h"

namespace tivane::kit {

struct TunnelOptionKey {
  static constexpr const char* params = "params";
  static constexpr const char* expiry = "expiry";
  static constexpr const char* selfRenew = "selfRenew";
  static constexpr const char* apiBase = "apiBase";
  static constexpr const char* location = "location";
  static constexpr const char* gatewayId = "gatewayId";
  static constexpr const char* server = "server";
  static constexpr const char* keychainGroup = "keychainGroup";
};

struct TunnelMessage {
  enum class Kind { renew, switchServer, status, verify };
  static constexpr size_t kMaxBytes = 4200;
  static constexpr size_t kMaxShortBytes = 64;
  static constexpr size_t kMaxParamsBytes = 4096;

  Kind kind = Kind::status;
  Date expiry;         // renew and switchServer
  std::string params;  // switchServer

  static TunnelMessage renew(Date expiry) { return {Kind::renew, expiry, {}}; }
  static TunnelMessage switchServer(std::string params, Date expiry) {
    return {Kind::switchServer, expiry, std::move(params)};
  }
  static TunnelMessage status() { return {Kind::status, {}, {}}; }
  static TunnelMessage verify() { return {Kind::verify, {}, {}}; }

  // The message text (the app's side).
  std::string data() const;
  // The message a text holds, or none (the provider's side).
  static std::optional<TunnelMessage> parse(std::string_view bytes);
  static std::string statusReply(std::optional<Date> expiry);
  static std::optional<Date> parseStatusReply(const std::optional<std::string>& bytes);
  // Any reply that begins with "ok" is a success.
  static bool isSuccess(const std::optional<std::string>& reply);

  friend bool operator==(const TunnelMessage& a, const TunnelMessage& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::renew:
        return a.expiry == b.expiry;
      case Kind::switchServer:
        return a.expiry == b.expiry && a.params == b.params;
      default:
        return true;
    }
  }

 private:
  static std::optional<Date> epoch(std::string_view text);
};

// Whole seconds of a time, cut toward zero and clamped into 64 bits.
int64_t epochSeconds(Date d);

}  // namespace tivane::kit
