/*
 * Chooses the interface for outbound sockets and binds them to it as they are dialled.
 * InterfaceUpdater::Update runs findOutboundInterface and keeps the result under its mutex; the
 * dial hook fetches the process's current updater on each dial, reads that result and applies it
 * through setinterface. An updater therefore has to be set and updated before dials can succeed,
 * because the hook refuses them while no interface is known. Nothing here watches the routes: the
 * choice changes only when Update is called.
 */
#include "proxy/tun/interface_updater.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/raw_conn.h"
#include "platform/route/route.h"
#include "platform/sync/sync.h"
#include "transport/internet/system_dialer.h"

namespace korrin::proxy::tun {

namespace errors = common::errors;
namespace route = tivane::platform::route;

namespace {

// Guards only the pointer; the updater's own state has a mutex of its own.
tivane::platform::sync::Mutex g_updater_mu;
std::shared_ptr<InterfaceUpdater> g_updater GUARDED_BY(g_updater_mu);

}  // namespace

std::optional<OutboundInterface> defaultRouteInterface(const std::string& routes, int excludeIndex) {
  std::istringstream in(routes);
  std::string line;
  std::getline(in, line);  // header
  std::optional<OutboundInterface> best;
  long bestMetric = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dst, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dst >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dst != "00000000" || mask != "00000000") continue;
    unsigned idx = if_nametoindex(iface.c_str());
    // Index 0 means that the name no longer exists, as when the interface went away after the text
    // was read.
    if (idx == 0 || static_cast<int>(idx) == excludeIndex) continue;
    long m = std::strtol(metric.c_str(), nullptr, 10);
    // Strictly less, so the first of equal metrics stays. With metrics 600, 100 and 100 the second
    // route wins.
    if (!best || m < bestMetric) {
      best = OutboundInterface{static_cast<int>(idx), iface};
      bestMetric = m;
    }
  }
  return best;
}

Result<OutboundInterface> usableDarwinInterface(int index) {
  std::vector<route::Link> links;
  if (int e = route::ListLinks(&links)) return SystemError("route ip+net", e);
  for (const auto& l : links) {
    if (l.index != index) continue;
    if (!(l.flags & IFF_UP) || (l.flags & IFF_LOOPBACK))
      return errors::New("default route interface is not usable");
    return OutboundInterface{l.index, l.name};
  }
  return errors::New("no such network interface");
}

std::pair<int, bool> defaultRouteFamily(const route::Route& r) {
  const int f = r.family();
  if ((f == AF_INET || f == AF_INET6) && r.dst.bits == 0 &&
      std::all_of(r.dst.addr.bytes.begin(), r.dst.addr.bytes.end(), [](std::uint8_t b) { return b == 0; }))
    return {f, true};
  return {0, false};
}

Result<OutboundInterface> findOutboundInterface(int tunIndex, const std::string& fixedName) {
  // A fixed name is checked only for existing and for not being the TUN; whether it is up is not
  // looked at.
  if (!fixedName.empty()) {
    int idx = route::LinkIndex(fixedName);
    if (idx == 0) return errors::New("no such network interface");
    if (idx == tunIndex) return errors::New("outbound interface cannot be the TUN interface");
    return OutboundInterface{idx, fixedName};
  }
  std::vector<route::Route> routes;
  for (int family : {AF_INET, AF_INET6}) {
    if (int e = route::ListRoutes(family, &routes)) return SystemError("route dump", e);
  }
  int v6 = 0;
  for (const auto& r : routes) {
    // Up and through a gateway; a dead or link-down next hop is not up.
    const bool up = !(r.flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN));
    if (r.oif == tunIndex || !up || r.gateway.family == 0 || r.type != RTN_UNICAST) continue;
    auto [family, isDefault] = defaultRouteFamily(r);
    if (!isDefault) continue;
    // The first IPv4 default that passes decides at once, even if its interface then proves
    // unusable. An IPv6 one is only remembered: with IPv6 through index 3 listed before IPv4
    // through index 2 the answer is 2, and without the IPv4 route it is 3.
    if (family == AF_INET) return usableDarwinInterface(r.oif);
    if (v6 == 0) v6 = r.oif;
  }
  if (v6 != 0) return usableDarwinInterface(v6);
  return errors::New("default route not found");
}

// The network must name its family: "tcp4" passes, plain "tcp" is refused before the socket is
// touched.
error setinterface(std::string_view network, std::string_view, int fd, const OutboundInterface& iface) {
  static constexpr std::string_view kKnown[] = {"ip4", "tcp4", "udp4", "ip6", "tcp6", "udp6"};
  if (std::find(std::begin(kKnown), std::end(kKnown), network) == std::end(kKnown))
    return errors::New("unsupported network ", std::string(network));
  // Linux binds either family with one option.
  int v = iface.index;
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &v, sizeof v) != 0) return SystemError("setsockopt", errno);
  return nullptr;
}

std::optional<OutboundInterface> InterfaceUpdater::Get() {
  tivane::platform::sync::MutexLock lk(mu_);
  return iface_;
}

void InterfaceUpdater::Update() {
  // Held during the lookup too, so a concurrent Get waits for the new result instead of reading
  // the old one.
  tivane::platform::sync::MutexLock lk(mu_);
  auto got = findOutboundInterface(tunIndex_, fixedName_);
  if (!got.ok()) {
    errors::LogInfoInner(Context(), got.err(), "[tun] failed to update interface");
    // The old choice is dropped on failure, so the hook refuses dials rather than binding to an
    // interface that may no longer lead out.
    iface_.reset();
    return;
  }
  // Index and name are both compared, so an interface recreated under the same name with a new
  // index counts as a change.
  if (iface_ == *got) return;
  iface_ = *got;
  errors::LogInfo(Context(), "[tun] update interface ", got->name, " ", got->index);
}

void SetProcessInterfaceUpdater(std::shared_ptr<InterfaceUpdater> u) {
  tivane::platform::sync::MutexLock lk(g_updater_mu);
  g_updater = std::move(u);
}

// Returns a shared owner, so the caller's updater stays alive even if another one is set
// meanwhile.
std::shared_ptr<InterfaceUpdater> ProcessInterfaceUpdater() {
  tivane::platform::sync::MutexLock lk(g_updater_mu);
  return g_updater;
}

bool dialsLoopback(std::string_view address) {
  std::string lower(address);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("localhost:", 0) == 0) return true;
  // The last colon separates the port, since an IPv6 host has colons of its own. The brackets then
  // have to go because inet_pton does not accept them.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

error RegisterInterfaceDialHook() {
  // The static runs the registration once, even with concurrent callers; later calls get the first
  // result back, an error included.
  static const error registered = transport::internet::RegisterDialerController(
      [](std::string_view network, std::string_view address, common::net::RawConn& raw) -> error {
        // Fetched on each dial, so a later Start can replace the updater without registering the
        // hook again.
        auto updater = ProcessInterfaceUpdater();
        auto iface = updater ? updater->Get() : std::nullopt;
        // The dial fails here instead of going out unbound, as an unbound socket could be routed
        // into the tunnel.
        if (!iface) {
          errors::LogInfo(Context(), "[tun] falied to set interface > iface == nil");
          return errors::New("iface not found");
        }
        if (dialsLoopback(address)) return nullptr;
        // Two results are kept apart: ctl tells whether the socket could be reached at all,
        // bindErr whether the binding itself worked.
        error bindErr;
        error ctl = raw.Control([&](int fd) { bindErr = setinterface(network, address, fd, *iface); });
        if (ctl) return ctl;
        if (bindErr) return errors::New("[tun] falied to set interface")->Base(bindErr);
        return nullptr;
      });
  return registered;
}

}  // namespace korrin::proxy::tun
