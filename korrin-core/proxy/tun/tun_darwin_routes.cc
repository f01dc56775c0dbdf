// The routes an own utun interface installs and the monitor of the routing
// table, over rtnetlink.
#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cstring>

#include "common/errors/errors.h"
#include "proxy/tun/interface_updater.h"
#include "proxy/tun/tun_darwin.h"

namespace korrin::proxy::tun {

namespace errors = common::errors;

namespace {

void maskPrefix(route::Prefix* p) {
  const int total = p->addr.bits();
  for (int i = 0; i < total / 8; ++i) {
    const int keep = std::clamp(p->bits - i * 8, 0, 8);
    p->addr.bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
}

// Dereferences the parse result unchecked, so it is only for literals known to parse, such as the
// tables below.
route::Prefix prefixOf(const char* text) {
  auto p = route::Prefix::Parse(text);
  return *p;
}

}  // namespace

// Each entry starts where the one before it ends: first bytes 1, 2-3, 4-7 and so on up to 128-255.
// Being longer than /0, these prefixes win over an existing default route without replacing it.
std::vector<route::Prefix> darwinProtectedDefaultRoutes(bool ipv4) {
  static const char* const v4[] = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",  "8.0.0.0/5",
                                   "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
  static const char* const v6[] = {"100::/8",  "200::/7",  "400::/6",  "800::/5",
                                   "1000::/4", "2000::/3", "4000::/2", "8000::/1"};
  std::vector<route::Prefix> out;
  for (const char* t : ipv4 ? v4 : v6) out.push_back(prefixOf(t));
  return out;
}

Result<std::vector<route::Prefix>> buildDarwinSystemRoutes(const std::vector<std::string>& texts) {
  std::vector<route::Prefix> out;
  auto add = [&](const route::Prefix& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& text : texts) {
    auto slash = text.find('/');
    auto p = slash == std::string::npos ? std::nullopt : route::Prefix::Parse(text);
    if (!p) {
      return errors::New("invalid system route ", text)
          ->Base(errors::New("not an IP prefix with a length"));
    }
    maskPrefix(&*p);
    if (p->bits == 0) {
      for (const auto& d : darwinProtectedDefaultRoutes(p->addr.family == AF_INET)) add(d);
    } else {
      add(*p);
    }
  }
  return out;
}

int execDarwinRoute(RouteChange type, int index, const route::Prefix& prefix,
                    const route::Address& gateway) {
  route::Route r;
  r.dst = prefix;
  if (prefix.addr.family == AF_INET) {
    r.gateway = gateway;  // the far end of the point-to-point link
  } else {
    r.oif = index;  // no gateway: the interface itself
  }
  return type == RouteChange::kAdd ? route::AddRoute(r) : route::DeleteRoute(r);
}

error DarwinTun::setSystemRoutes() {
  auto routes = buildDarwinSystemRoutes(routeTexts_);
  if (!routes.ok()) return routes.err();
  if (routes->empty()) return nullptr;
  auto index = Index();
  if (!index.ok()) return index.err();
  for (const auto& p : *routes) {
    if (int e = execDarwinRoute(RouteChange::kAdd, *index, p, gateway_)) {
      (void)unsetSystemRoutes();
      return errors::New("failed to add system route ", p.String())->Base(SystemError("route add", e));
    }
    // Recorded only once installed, so the rollback after a later failure deletes just the routes
    // added here.
    systemRoutes_.push_back(p);
  }
  return nullptr;
}

// Deletes in reverse order of installation. A failed delete does not stop the rest, and the list
// is emptied either way, so a second call has nothing to retry.
error DarwinTun::unsetSystemRoutes() {
  std::vector<error> errs;
  int index = 0;
  // Without an index the loop below still runs: IPv4 routes are deleted by gateway and do not use
  // it.
  if (auto i = Index(); i.ok()) {
    index = *i;
  } else if (!systemRoutes_.empty()) {
    errs.push_back(i.err());
  }
  for (auto it = systemRoutes_.rbegin(); it != systemRoutes_.rend(); ++it) {
    int e = execDarwinRoute(RouteChange::kDelete, index, *it, gateway_);
    if (e != 0 && e != ESRCH) {  // ESRCH: someone removed it already
      errs.push_back(errors::New("failed to delete system route ", it->String())
                         ->Base(SystemError("route delete", e)));
    }
  }
  systemRoutes_.clear();
  return errors::Combine(errs);
}

error DarwinTun::Start() {
  if (!owns_fd_) return nullptr;
  if (error e = setSystemRoutes()) return e;
  if (!ProcessInterfaceUpdater()) return nullptr;
  std::unique_ptr<route::Events> ev;
  if (int e = route::Events::Open(&ev)) {
    (void)unsetSystemRoutes();
    return SystemError("socket", e);
  }
  // Set before the thread starts, since the thread reads it without a lock.
  routeMonitor_ = std::move(ev);
  monitor_ = std::jthread([this] { monitorRouteChanges(); });
  return nullptr;
}

// The monitor thread leaves its loop when Read gives ECANCELED. The once flag and the joinable
// check allow repeated calls.
void DarwinTun::closeRouteMonitor() {
  std::call_once(routeMonitorOnce_, [this] {
    if (routeMonitor_) routeMonitor_->Close();
  });
  if (monitor_.joinable()) monitor_.join();  // before the subscription goes
}

void DarwinTun::monitorRouteChanges() {
  std::vector<route::Event> batch;
  for (;;) {
    batch.clear();
    int e = routeMonitor_->Read(&batch);
    if (e == ECANCELED) return;
    // ENOBUFS: the kernel dropped messages, so anything may have changed.
    if (e != 0 && e != ENOBUFS) {
      errors::LogInfoInner(Context(), SystemError("read", e), "[tun] failed to monitor route changes");
      return;
    }
    // The batch's contents are not looked at: one update serves the whole batch.
    if (auto u = ProcessInterfaceUpdater()) u->Update();
  }
}

}  // namespace korrin::proxy::tun
