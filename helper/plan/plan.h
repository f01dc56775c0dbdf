#pragma once
// Readers of the routing tools' output and builders of their argument lists
// and scutil scripts. Pure: nothing here runs a command.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "helper/reply/error.h"

namespace tivane::helper {

using Args = std::vector<std::string>;
using ScutilReading = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kTunnelAddress = "172.19.0.2";
inline constexpr std::string_view kTunnelPeer = "172.19.0.1";
inline constexpr std::string_view kTunnelMask = "255.255.255.252";
inline constexpr std::string_view kTunnelServiceID = "5449564E-5650-4E00-8000-48454C504552";
// A well-known public resolver: the probe for routes to the lower half of IPv4.
inline constexpr const char* kProbeResolver = "9.9.9.9";

struct Uplink {
  std::string gateway;  // may be empty: a route straight to the interface
  std::string interface;
  bool operator==(const Uplink&) const = default;
};

bool interfaceName(std::string_view s);
bool tunnelLike(std::string_view s);
bool utunName(std::string_view s);
bool serviceID(std::string_view s);

Result<Uplink> parseDefaultRoute(std::string_view output);
std::string parseRouteInterface(std::string_view output);
std::vector<Uplink> parseNetstatDefaults(std::string_view output);

struct RoutePair {
  Args add, remove;
};
RoutePair serverRoute(std::string_view address, std::string_view gateway, std::string_view interface);

std::string tunnelServiceKey(std::string_view kind);  // "IPv4" or "DNS"
std::variant<std::string, Error> tunnelServiceScript(std::string_view tun);
std::string tunnelServiceRemoveScript();
std::variant<std::string, Error> dnsSetScript(std::string_view service,
                                              const std::vector<std::string>& servers);
std::variant<std::string, Error> dnsRestoreScript(std::string_view service, bool existed,
                                                  const std::vector<std::string>& servers);

std::optional<ScutilReading> parseScutil(std::string_view output);

// The only argument lists a record read from disk may make the helper run.
bool isServerRouteRemoval(const Args& args);

}  // namespace tivane::helper
