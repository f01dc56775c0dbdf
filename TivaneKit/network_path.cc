#include "TivaneKit/network_path.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/route/route.h"

namespace tivane::kit {

namespace route = tivane::platform::route;

NetworkPath::Kind NetworkPath::kindOf(const std::string& name, unsigned linkType, const std::string& sysfs) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::path(sysfs) / name;
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) return Kind::wifi;
  if (linkType == ARPHRD_ETHER && fs::exists(dir / "device", ec)) return Kind::wired;
  return Kind::other;
}

NetworkPath NetworkPath::current(const std::optional<std::string>& tunnelInterface, const std::string& sysfs) {
  std::vector<route::Link> links;
  std::vector<route::InterfaceAddress> addresses;
  if (route::ListLinks(&links) != 0 || route::ListAddresses(AF_UNSPEC, &addresses) != 0) return {};
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<route::Route> routes;
    if (route::ListRoutes(family, &routes) != 0) continue;
    // The kernel prefers the lowest metric; keep its order among equals.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const route::Route& a, const route::Route& b) { return a.priority < b.priority; });
    for (const auto& r : routes) {
      if (r.dst.bits != 0 || r.type != 1 /* RTN_UNICAST */ || r.oif == 0) continue;
      auto link = std::find_if(links.begin(), links.end(), [&](const route::Link& l) { return l.index == r.oif; });
      if (link == links.end() || !(link->flags & IFF_UP) || (link->flags & IFF_LOOPBACK)) continue;
      if (tunnelInterface && link->name == *tunnelInterface) continue;
      // An IPv6 link-local address reaches no further than the link.
      bool addressed = std::any_of(addresses.begin(), addresses.end(), [&](const route::InterfaceAddress& a) {
        const auto& b = a.local.addr.bytes;
        const bool linkLocal = family == AF_INET6 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        return a.index == r.oif && a.local.addr.family == family && !linkLocal;
      });
      if (!addressed) continue;
      return NetworkPath{true, link->name, kindOf(link->name, link->type, sysfs)};
    }
  }
  return {};
}

}  // namespace tivane::kit
