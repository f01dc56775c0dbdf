#pragma once

// Gateways that recently failed on the network the Mac is on, so that the
// next lease request asks the service to avoid them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TivaneKit/date.h"

namespace tivane::kit {

struct EndpointFailures {
  static constexpr double exclusion = 300;
  static constexpr size_t maxEntries = 20;

  std::optional<std::string> network;
  std::map<std::string, Date> failed;

  void reject(const std::optional<std::string>& gateway, Date now);
  // Drops what has ended and returns the rest in ascending text order.
  std::vector<std::string> excluded(Date now);
};

}  // namespace tivane::kit
