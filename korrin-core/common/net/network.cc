/*
 * Maps network values to their lower-case names and tests by linear search whether a list holds
 * one; an empty list holds none.
 */
#include "common/net/network.h"

#include <algorithm>

namespace korrin::common::net {

std::string_view SystemString(Network n) {
  switch (n) {
    case TCP:
      return "tcp";
    case UDP:
      return "udp";
    case UNIX:
      return "unix";
    default:
      return "unknown";
  }
}

bool HasNetwork(std::span<const Network> list, Network n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

}  // namespace korrin::common::net
