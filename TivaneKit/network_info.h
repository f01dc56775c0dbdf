/*
 * Plain value types and the static functions that work on them. An answer about the network
 * becomes a NetworkInfo, NetworkFetchPolicy rules on when to ask and whether an answer still
 * counts, and ConnectHeader turns phase, network and location into text. Time, phase and epochs
 * are passed in as arguments, so no type here keeps hidden state between calls.
 */
#pragma once

// The network the Mac is on as the service sees it, when to ask again, and
// the connect page's header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TivaneKit/account.h"

namespace tivane::kit {

enum class ConnectionPhase { disconnected, connecting, connected, disconnecting };

struct NetworkInfo {
  std::string ip;
  std::optional<std::string> country;
  // Latitude and longitude are optional separately, so one can be present without the other;
  // spot() hands both on as they are.
  std::optional<double> lat;
  std::optional<double> lon;

  // The plausible parts of an answer, or none when the address is not one.
  std::optional<NetworkInfo> cleaned() const;
  std::optional<MapPoint> spot() const { return MapPoint::make(lat, lon); }
  static bool isAddress(std::string_view text);
  static bool isIPv4(std::string_view text);

  static NetworkInfo decode(const ObjectReader& in);
  void encode(ObjectWriter& out) const;
  // Coordinates are compared exactly, and a NaN in either makes a value unequal even to itself.
  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;
};

struct NetworkFetchPolicy {
  static constexpr double freshness = 60;
  static constexpr double afterDisconnect = 3;
  static constexpr double afterNetworkChange = 2;

  static bool askOnShow(ConnectionPhase phase, std::optional<Date> lastAnswer, bool stale, Date now);
  // The caller has to save the epoch when it sends the request, since nothing here remembers it.
  static bool keep(int64_t epochAtRequest, int64_t epochNow, ConnectionPhase phase);
};

struct ConnectHeader {
  // The trailing underscore is needed because protected is a C++ keyword.
  enum class Eyebrow { notProtected, busy, protected_ };

  Eyebrow eyebrow = Eyebrow::notProtected;
  std::string eyebrowText;
  std::string title;
  std::string detail;

  static ConnectHeader make(ConnectionPhase phase, const std::optional<std::string>& message,
                            const std::optional<NetworkInfo>& network, const std::optional<Location>& location,
                            const std::optional<std::string>& locationName, const std::optional<std::string>& exitIp,
                            bool smartRoute, const std::optional<std::string>& language = std::nullopt);
  static std::string place(const Location& location, const std::optional<std::string>& language = std::nullopt);

  friend bool operator==(const ConnectHeader&, const ConnectHeader&) = default;
};

}  // namespace tivane::kit
