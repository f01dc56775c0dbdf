#pragma once

// The network path the system's traffic takes, read from rtnetlink: a
// default route of the main table through an interface that is up, is not
// the tunnel's and has an address of the route's family. Its kind comes
// from sysfs.

#include <optional>
#include <string>

namespace tivane::kit {

struct NetworkPath {
  enum class Kind { none, wifi, wired, other };
  bool satisfied = false;
  std::string interfaceName;  // empty when not satisfied
  Kind kind = Kind::none;
  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;

  // Reads the calling thread's network namespace; `tunnelInterface` is
  // never the path. An unreadable table gives an unsatisfied path.
  static NetworkPath current(const std::optional<std::string>& tunnelInterface,
                             const std::string& sysfs = "/sys/class/net");
  // "wireless" or "phy80211" under the interface: wifi; a "device" link
  // (hardware) of an Ethernet-type link: wired; anything else: other.
  static Kind kindOf(const std::string& interfaceName, unsigned linkType, const std::string& sysfs);
};

}  // namespace tivane::kit
