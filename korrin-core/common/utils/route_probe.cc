/*
 * Learns which address families have a route by connecting a short-lived datagram socket for each,
 * and keeps both answers for 100 ms behind a reader/writer lock. CheckRoutes shares one probe on
 * the steady clock, so wall-clock changes do not affect expiry.
 */
#include "common/utils/route_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace korrin::common::utils {
namespace route_internal {

// a.root-servers.net.
constexpr const char* kRootV4 = "198.41.0.4";
constexpr const char* kRootV6 = "2001:503:ba3e::2:30";

bool ProbeRoute(bool ipv6) {
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(53);
    inet_pton(AF_INET6, kRootV6, &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, kRootV4, &a.sin_addr);
    len = sizeof a;
  }
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting a datagram socket sends nothing; it only needs a route.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

std::pair<bool, bool> RouteProbe::Check() {
  {
    tivane::platform::sync::ReaderLock lock(mu_);
    if (expiry_ > now_()) return {v4_, v6_};
  }
  tivane::platform::sync::WriterLock lock(mu_);
  // Another thread may have refreshed the answers between the two locks; without this second look
  // each waiting thread would probe again.
  if (expiry_ > now_()) return {v4_, v6_};
  v4_ = prober_(false);
  v6_ = prober_(true);
  // The clock is read again so that the validity counts from the end of the probes.
  expiry_ = now_() + kValidity;
  return {v4_, v6_};
}

}  // namespace route_internal

std::pair<bool, bool> CheckRoutes() {
  static route_internal::RouteProbe probe(route_internal::ProbeRoute, [] { return std::chrono::steady_clock::now(); });
  return probe.Check();
}

}  // namespace korrin::common::utils
