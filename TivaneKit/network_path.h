#pragma once

// The network path the system's traffic takes, read from rtnetlink: a
// default route of the main table through an interface that is up, is not
// the tunnel's and has an address of the route's family. Interface types
// come from sysfs.

#include <optional>
#include <string>
#include <vector>

namespace tivane::kit {

struct NetworkPath {
  enum class InterfaceType { wifi, cellular, wiredEthernet, loopback, other };
  bool satisfied = false;
  std::string interfaceName;  // the preferred interface; empty when not satisfied
  // The types of the interfaces the path can use, the preferred first: each
  // link once that carries a usable default route.
  std::vector<InterfaceType> interfaces;
  // A usable IPv6 default route (a global address on its link).
  bool supportsIPv6 = false;
  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;

  // Reads the calling thread's network namespace; `tunnelInterface` is
  // never the path. An unreadable table gives an unsatisfied path.
  static NetworkPath current(const std::optional<std::string>& tunnelInterface,
                             const std::string& sysfs = "/sys/class/net");
  // "wireless" or "phy80211" under the interface: wifi; DEVTYPE=wwan in its
  // uevent: cellular; a loopback link: loopback; a "device" link (hardware)
  // of an Ethernet-type link: wiredEthernet; anything else: other.
  static InterfaceType typeOf(const std::string& interfaceName, unsigned linkType,
                              const std::string& sysfs);
};

}  // namespace tivane::kit
