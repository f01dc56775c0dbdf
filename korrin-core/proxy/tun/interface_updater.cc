#include "proxy/tun/interface_updater.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/raw_conn.h"
#include "transport/internet/system_dialer.h"

namespace korrin::proxy::tun {

namespace errors = common::errors;

namespace {

std::mutex g_updater_mu;
std::shared_ptr<InterfaceUpdater> g_updater;  // guarded by g_updater_mu

std::string readRoutes() {
  std::ifstream f("/proc/net/route");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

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
    if (idx == 0 || static_cast<int>(idx) == excludeIndex) continue;
    long m = std::strtol(metric.c_str(), nullptr, 10);
    if (!best || m < bestMetric) {
      best = OutboundInterface{static_cast<int>(idx), iface};
      bestMetric = m;
    }
  }
  return best;
}

std::optional<OutboundInterface> InterfaceUpdater::Get() {
  std::lock_guard lk(mu_);
  return iface_;
}

void InterfaceUpdater::Update() {
  std::lock_guard lk(mu_);
  std::optional<OutboundInterface> got;
  error err;
  if (!fixedName_.empty()) {
    unsigned idx = if_nametoindex(fixedName_.c_str());
    if (idx == 0) {
      err = errors::New("interface ", fixedName_, " not found");
    } else if (static_cast<int>(idx) == tunIndex_) {
      err = errors::New("interface ", fixedName_, " is the TUN device");
    } else {
      got = OutboundInterface{static_cast<int>(idx), fixedName_};
    }
  } else {
    got = defaultRouteInterface(readRoutes(), tunIndex_);
  }
  if (err) {
    errors::LogInfoInner(Context(), err, "[tun] failed to update interface");
    iface_.reset();
    return;
  }
  if (!got) {
    errors::LogInfo(Context(), "[tun] failed to update interface > got == nil");
    iface_.reset();
    return;
  }
  if (iface_ == got) return;
  iface_ = got;
  errors::LogInfo(Context(), "[tun] update interface ", got->name, " ", got->index);
}

void SetProcessInterfaceUpdater(std::shared_ptr<InterfaceUpdater> u) {
  std::lock_guard lk(g_updater_mu);
  g_updater = std::move(u);
}

std::shared_ptr<InterfaceUpdater> ProcessInterfaceUpdater() {
  std::lock_guard lk(g_updater_mu);
  return g_updater;
}

bool dialsLoopback(std::string_view address) {
  std::string lower(address);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("localhost:", 0) == 0) return true;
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
  static const error registered = transport::internet::RegisterDialerController(
      [](std::string_view, std::string_view address, common::net::RawConn& raw) -> error {
        auto updater = ProcessInterfaceUpdater();
        auto iface = updater ? updater->Get() : std::nullopt;
        if (!iface) {
          errors::LogInfo(Context(), "[tun] falied to set interface > iface == nil");
          return errors::New("iface not found");
        }
        if (dialsLoopback(address)) return nullptr;
        int bindErr = 0;
        error ctl = raw.Control([&](int fd) {
          int v = iface->index;
          if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &v, sizeof v) != 0) bindErr = errno;
        });
        if (ctl) return ctl;
        if (bindErr) return errors::New("[tun] falied to set interface")->Base(SystemError("setsockopt", bindErr));
        return nullptr;
      });
  return registered;
}

}  // namespace korrin::proxy::tun
