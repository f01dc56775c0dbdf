/*
 * Finds the usable default routes by joining three listings on the interface index. Links and
 * addresses are read once, then the routes of each family in turn. The first route to pass all
 * checks names the preferred interface; later ones can add link types and the IPv6 flag. typeOf
 * sorts a link into a type from its sysfs directory and its link type number.
 */
#include "TivaneKit/network_path.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/route/route.h"

namespace tivane::kit {

namespace route = tivane::platform::route;

// The order of the tests matters: a Wi-Fi link usually also has the Ethernet link type and a
// device entry, so it must be recognised before the wired test.
NetworkPath::InterfaceType NetworkPath::typeOf(const std::string& name, unsigned linkType,
                                               const std::string& sysfs) {
  namespace fs = std::filesystem;
  // With an error code, exists() answers false on a failed lookup instead of throwing.
  std::error_code ec;
  const fs::path dir = fs::path(sysfs) / name;
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec))
    return InterfaceType::wifi;
  // If the file cannot be opened, the loop reads no line and the next tests decide.
  std::ifstream uevent(dir / "uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wwan") return InterfaceType::cellular;
  }
  if (linkType == ARPHRD_LOOPBACK) return InterfaceType::loopback;
  if (linkType == ARPHRD_ETHER && fs::exists(dir / "device", ec))
    return InterfaceType::wiredEthernet;
  return InterfaceType::other;
}

NetworkPath NetworkPath::current(const std::optional<std::string>& tunnelInterface,
                                 const std::string& sysfs) {
  std::vector<route::Link> links;
  std::vector<route::InterfaceAddress> addresses;
  if (route::ListLinks(&links) != 0 || route::ListAddresses(AF_UNSPEC, &addresses) != 0) return {};
  NetworkPath path;
  std::vector<int> seen;
  // IPv4's preferred route decides the path when there is one.
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<route::Route> routes;
    // One family's failure leaves the other's result standing.
    if (route::ListRoutes(family, &routes) != 0) continue;
    // The kernel prefers the lowest metric; keep its order among equals.
    std::stable_sort(
        routes.begin(), routes.end(),
        [](const route::Route& a, const route::Route& b) { return a.priority < b.priority; });
    for (const auto& r : routes) {
      // Zero prefix bits mean a default route; an oif of 0 names no interface to look up.
      if (r.dst.bits != 0 || r.type != 1 /* RTN_UNICAST */ || r.oif == 0) continue;
      auto link = std::find_if(links.begin(), links.end(),
                               [&](const route::Link& l) { return l.index == r.oif; });
      if (link == links.end() || !(link->flags & IFF_UP) || (link->flags & IFF_LOOPBACK)) continue;
      if (tunnelInterface && link->name == *tunnelInterface) continue;
      // An IPv6 link-local address reaches no further than the link.
      bool addressed = std::any_of(addresses.begin(), addresses.end(), [&](const route::InterfaceAddress& a) {
        const auto& b = a.local.addr.bytes;
        const bool linkLocal = family == AF_INET6 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        // The mask tests fe80::/10: a second byte of 0xbf gives 0x80 and is link-local, while 0xc0
        // gives 0xc0 and is not.
        return a.index == r.oif && a.local.addr.family == family && !linkLocal;
      });
      if (!addressed) continue;
      // Set before the duplicate check below, so a link already listed for IPv4 still turns the
      // flag on.
      if (family == AF_INET6) path.supportsIPv6 = true;
      if (!path.satisfied) {
        path.satisfied = true;
        path.interfaceName = link->name;
      }
      if (std::find(seen.begin(), seen.end(), link->index) != seen.end()) continue;
      seen.push_back(link->index);
      path.interfaces.push_back(typeOf(link->name, link->type, sysfs));
    }
  }
  return path;
}

}  // namespace tivane::kit
