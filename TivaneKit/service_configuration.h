#pragma once

// Which API base the app talks to, and the one normalised form of a base
// that the rest of the app compares and stores: HTTPS (plain HTTP only for
// a loopback host) with a path ending in "/v1".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tivane::kit {

struct ServiceConfiguration {
  // The built-in base: the service's default API host, no port, no path.
  static constexpr const char* releaseBase = "https://203.0.113.10";
  // Bases the service has moved away from, to the base that replaced them.
  static const std::map<std::string, std::string>& moved();

  std::string base;  // absolute text of the validated base
  bool isOverride = false;

  // The base cannot be overridden: neither argument is read.
  static ServiceConfiguration current(const std::map<std::string, std::string>& environment,
                                      const std::vector<std::string>& arguments);
  // The normalised base; throws TivaneError local(serviceAddress) or
  // local(httpsRequired).
  static std::string validatedBase(std::string_view text);
  // The new base of a moved base (compared in normalised form); never throws.
  static std::optional<std::string> movedTo(std::string_view base);

  friend bool operator==(const ServiceConfiguration&, const ServiceConfiguration&) = default;
};

}  // namespace tivane::kit
