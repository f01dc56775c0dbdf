#pragma once

// The uplink that every socket the core dials is bound to while the TUN
// inbound runs with autoOutboundsInterface: a fixed interface by name, or the
// interface of the default route other than the TUN device itself.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/base/error_value.h"
#include "common/base/result.h"
#include "platform/route/route.h"
#include "platform/sync/sync.h"

namespace korrin::proxy::tun {

struct OutboundInterface {
  int index = 0;
  std::string name;
  bool operator==(const OutboundInterface&) const = default;
};

// The IPv4 default route with the lowest metric whose interface is not
// excluded; routes is the text of /proc/net/route.
std::optional<OutboundInterface> defaultRouteInterface(const std::string& routes, int excludeIndex);

// The interface outbound sockets use: the one named fixedName, or the one of
// the system's IPv4 default route (else its first IPv6 default route) that
// does not leave through the TUN device.
Result<OutboundInterface> findOutboundInterface(int tunIndex, const std::string& fixedName);
// (family, true) for a default route of either family, else (0, false).
std::pair<int, bool> defaultRouteFamily(const tivane::platform::route::Route& r);
// The interface with that index, when it is up and not a loopback.
Result<OutboundInterface> usableDarwinInterface(int index);
// Binds one socket of network ("tcp4", "udp6", ...) to the interface.
error setinterface(std::string_view network, std::string_view address, int fd,
                   const OutboundInterface& iface);

class InterfaceUpdater {
 public:
  InterfaceUpdater(int tunIndex, std::string fixedName) : tunIndex_(tunIndex), fixedName_(std::move(fixedName)) {}

  std::optional<OutboundInterface> Get();
  // Looks the interface up again (logs what changed).
  void Update();

 private:
  tivane::platform::sync::Mutex mu_;
  const int tunIndex_;
  const std::string fixedName_;
  std::optional<OutboundInterface> iface_ GUARDED_BY(mu_);
};

// The process's most recent updater; the dial hook reads it.
void SetProcessInterfaceUpdater(std::shared_ptr<InterfaceUpdater> u);
std::shared_ptr<InterfaceUpdater> ProcessInterfaceUpdater();

// Registers, once per process, the dial hook that binds every dialled socket
// (loopback and localhost excepted) to the updater's interface.
error RegisterInterfaceDialHook();

// Whether a dial to this "host:port" text stays unbound.
bool dialsLoopback(std::string_view address);

}  // namespace korrin::proxy::tun
