/*
 * Measures how long a TCP connection to a host takes, past a tunnel where possible, and decides
 * when a user may test again. directInterface() picks the physical interface with the best default
 * route, connectTime() times single attempts bound to it, and the median of those that succeed
 * becomes the Latency. measureBlocking() does this on the calling thread, while measure() sends
 * each blocking step to a pool. LatencyTestGate is separate state that its owner drives with the
 * round calls, passing in the time.
 */
#include "TivaneKit/latency.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include "TivaneKit/unique_fd.h"

namespace tivane::kit {

namespace async = tivane::platform::async;

// The lower bound of each band belongs to it: 99 ms is good, 100 and 249 are fair, 250 is slow.
std::optional<LatencyQuality> quality(const Latency& l) {
  if (!l.reachable) return std::nullopt;
  if (l.milliseconds < 100) return LatencyQuality::good;
  if (l.milliseconds < 250) return LatencyQuality::fair;
  return LatencyQuality::slow;
}

namespace {


// A steady clock, so setting the system time during an attempt does not change the measured time.
double monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One connect within `remaining` seconds; true when established.
bool connectOnce(const addrinfo& ai, double remaining, const std::optional<NetInterface>& through) {
  // Non-blocking, so that connect() returns at once and poll() below sets the limit on the wait.
  // UniqueFd closes the socket on each return.
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) return false;
  if (through) {
    // Pinned to the physical interface so that a tunnel's routes do not apply.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, through->name.c_str(),
                     static_cast<socklen_t>(through->name.size())) != 0) {
      // No unpinned attempt follows, as it could go through the tunnel and time the wrong route.
      return false;
    }
  }
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;  // refused or no route: at once
  pollfd p{fd.get(), POLLOUT, 0};
  // Rounded up, because a remainder of 0.2 ms would otherwise become 0 and poll() would not wait
  // at all.
  int ms = static_cast<int>(std::ceil(remaining * 1000));
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // A socket also becomes writable when its connect fails; SO_ERROR tells the two apart.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

// A lower priority value is preferred, as in the kernel. A route reported without one keeps 0 and
// so ranks first.
struct Route {
  int index = 0;
  uint32_t priority = 0;
  int family = AF_INET;
};

// Default routes of the main table from one rtnetlink dump.
void dumpDefaultRoutes(int family, std::vector<Route>& out) {
  static constexpr size_t kMaxRoutes = 256;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return;
  // Bounds each recv() to one second, so a missing answer cannot block the caller. Routes read
  // before a failure stay in out.
  timeval tv{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = static_cast<unsigned char>(family);
  if (::send(fd.get(), &req, req.h.nlmsg_len, 0) < 0) return;
  // Aligned because the bytes are read in place as nlmsghdr.
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    auto len = static_cast<unsigned>(n);
    // One recv() can carry several messages, and the dump can span several reads, so the outer
    // loop goes on until the kernel sends NLMSG_DONE.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return;
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
      // A destination length of 0 marks a default route. The unicast test drops entries such as
      // blackhole and unreachable routes.
      if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) continue;
      uint32_t table = r->rtm_table;
      Route route;
      route.family = family;
      auto alen = static_cast<unsigned>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == RTA_OIF) std::memcpy(&route.index, RTA_DATA(a), sizeof(int));
        if (a->rta_type == RTA_PRIORITY) std::memcpy(&route.priority, RTA_DATA(a), sizeof(uint32_t));
        // The header's table field has only 8 bits; this attribute carries the full number and
        // replaces it.
        if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof(uint32_t));
      }
      // A route without an RTA_OIF attribute, such as one with several next hops, keeps index 0
      // and is left out.
      if (table != RT_TABLE_MAIN || route.index <= 0) continue;
      if (out.size() < kMaxRoutes) out.push_back(route);
    }
  }
}

}  // namespace

InterfaceType LatencyMeter::typeOf(const std::string& name) {
  // Asked of the kernel through a socket, which answers for this thread's
  // network namespace (sysfs answers for the one it was mounted in).
  if (name.empty() || name.size() >= IFNAMSIZ) return InterfaceType::other;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return InterfaceType::other;
  ifreq r{};
  // The length check above leaves room for a final zero, which the zeroed struct supplies.
  std::memcpy(r.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &r) != 0) return InterfaceType::other;
  int type = r.ifr_hwaddr.sa_family;
  if (type == ARPHRD_LOOPBACK) return InterfaceType::loopback;
  if (type != ARPHRD_ETHER) return InterfaceType::other;  // tun (ARPHRD_NONE), tunnels, …
  // Only wireless drivers answer the wireless-extensions name request
  // (SIOCGIWNAME from linux/wireless.h, which clashes with net/if.h).
  constexpr unsigned long kWirelessName = 0x8B01;
  ifreq w{};
  std::memcpy(w.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), kWirelessName, &w) == 0) return InterfaceType::wifi;
  std::string base = "/sys/class/net/" + name;
  if (exists(base + "/tun_flags")) return InterfaceType::other;  // a tap device
  std::ifstream uevent(base + "/uevent");
  std::string line;
  // If uevent cannot be opened, the loop does not run and the device counts as wired.
  while (std::getline(uevent, line)) {
    if (line == "DEVTYPE=wwan") return InterfaceType::cellular;
    if (line == "DEVTYPE=wlan") return InterfaceType::wifi;
  }
  return InterfaceType::wiredEthernet;
}

std::vector<NetInterface> LatencyMeter::defaultRouteInterfaces() {
  std::vector<Route> routes;
  dumpDefaultRoutes(AF_INET, routes);
  dumpDefaultRoutes(AF_INET6, routes);
  // Stable, so at equal priority IPv4 routes stay ahead of IPv6 ones, in the order they were
  // dumped.
  std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.priority < b.priority; });
  std::vector<NetInterface> out;
  for (const auto& r : routes) {
    // An interface with several default routes appears once, at the place of its best one.
    if (std::any_of(out.begin(), out.end(), [&](const NetInterface& i) { return i.index == r.index; })) continue;
    char name[IF_NAMESIZE] = {};
    // The interface may have gone since the dump; it is then skipped.
    if (!::if_indextoname(static_cast<unsigned>(r.index), name)) continue;
    out.push_back({name, r.index, typeOf(name)});
  }
  return out;
}

// Takes the first physical type in route order, so other, wifi, wiredEthernet gives 1: a tunnel
// that holds the best route is passed over.
std::optional<size_t> LatencyMeter::directIndex(const std::vector<InterfaceType>& types) {
  for (size_t i = 0; i < types.size(); ++i) {
    auto t = types[i];
    if (t == InterfaceType::wifi || t == InterfaceType::wiredEthernet || t == InterfaceType::cellular) return i;
  }
  return std::nullopt;
}

// An empty result means that connectTime() does not pin the socket: the host is this machine, or
// no physical interface has a default route.
std::optional<NetInterface> LatencyMeter::directInterface(const std::string& host) {
  if (isLoopback(host)) return std::nullopt;
  auto interfaces = defaultRouteInterfaces();
  std::vector<InterfaceType> types;
  for (const auto& i : interfaces) types.push_back(i.type);
  auto at = directIndex(types);
  if (!at) return std::nullopt;
  return interfaces[*at];
}

bool LatencyMeter::isLoopback(std::string_view host) {
  std::string h;
  for (char c : host) h.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Takes the brackets off an IPv6 literal, so "[::1]" compares as "::1". A host of brackets alone
  // becomes empty and is not loopback.
  size_t b = h.find_first_not_of("[]");
  h = b == std::string::npos ? std::string() : h.substr(b, h.find_last_not_of("[]") - b + 1);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

std::optional<double> LatencyMeter::median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // With an even count this is the upper of the two middle values: 10, 20, 30, 40 gives 30. The
  // vector is a copy, so sorting leaves the caller's order alone.
  return values[values.size() / 2];
}

std::optional<double> LatencyMeter::connectTime(const std::string& host, int64_t port, double timeout,
                                                const std::optional<NetInterface>& through) {
  if (port < 1 || port > 65535 || host.empty()) return std::nullopt;
  // Started before the name lookup, so the result includes the lookup and any addresses that
  // failed before one answered.
  double start = monotonic();
  std::string name = host;
  // getaddrinfo() takes IPv6 literals without their brackets.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0 || !list) return std::nullopt;
  std::optional<double> result;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // All addresses share one budget: with a timeout of 3 seconds and 1 already spent, the next
    // address gets 2.
    double remaining = timeout - (monotonic() - start);
    if (remaining <= 0) break;
    if (connectOnce(*ai, remaining, through)) {
      result = monotonic() - start;
      break;
    }
  }
  ::freeaddrinfo(list);
  return result;
}

namespace {
Latency fromSamples(const std::vector<double>& samples) {
  auto m = LatencyMeter::median(samples);
  if (!m) return Latency::unreachable();
  // At least 1 ms for a host that answered: 0.0003 seconds would round to 0.
  return Latency::ms(std::max<int64_t>(1, static_cast<int64_t>(std::llround(*m * 1000))));
}
}  // namespace

Latency LatencyMeter::measureBlocking(const std::string& host, int64_t port, int count, double t) {
  auto through = directInterface(host);
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    // A failed attempt adds no sample, so the host counts as unreachable only when none succeeds,
    // which includes a count of 0.
    if (auto s = connectTime(host, port, t, through)) samples.push_back(*s);
  }
  return fromSamples(samples);
}

async::Task<Latency> LatencyMeter::measure(async::OffloadPool& pool, std::string host, int64_t port, int count,
                                           double t) {
  std::vector<double> samples;
  try {
    auto lookup = async::offload(pool, [host] { return directInterface(host); });
    auto through = co_await lookup;
    for (int i = 0; i < count; ++i) {
      // Asked between attempts, so a cancelled round starts no further connection.
      bool cancelled = co_await async::isCancelled();
      if (cancelled) break;
      // The lambda captures copies, so the work on the pool does not refer to this coroutine's
      // frame.
      auto attempt = async::offload(pool, [host, port, t, through] { return connectTime(host, port, t, through); });
      auto s = co_await attempt;
      if (s) samples.push_back(*s);
    }
  } catch (const async::TaskCancelled&) {
  }
  // Cancellation is not passed on: the samples gathered so far still give a result, and with none
  // it is unreachable.
  co_return fromSamples(samples);
}

bool LatencyTestGate::isEnabled(ConnectionPhase phase, Date now) const {
  if (phase == ConnectionPhase::connecting || phase == ConnectionPhase::disconnecting || measuring) return false;
  if (!testFinishedAt) return true;
  double e = now - *testFinishedAt;
  // A negative age means that the clock was set back; the gate then opens instead of staying shut
  // until the old time comes round again.
  return e < 0 || e >= cooldown;
}

// Only a round started with test set can begin a cooldown; other rounds just block the gate while
// they run.
void LatencyTestGate::roundStarted(bool test) {
  measuring = true;
  testing = test;
}

// Leaves testFinishedAt alone, so an abandoned round starts no cooldown and an earlier one runs
// on.
void LatencyTestGate::roundStopped() {
  measuring = false;
  testing = false;
}

void LatencyTestGate::roundFinished(Date now) {
  // Requires a running round, so a finish that arrives after roundStopped() does not start a
  // cooldown.
  if (measuring && testing) testFinishedAt = now;
  measuring = false;
  testing = false;
}

bool LatencyTestGate::coolingDown(Date now) const {
  if (!testFinishedAt) return false;
  double e = now - *testFinishedAt;
  // Uses the same limits as isEnabled(): with a cooldown of 10 and a test finished at 100, it
  // holds from 100 until just before 110.
  return e >= 0 && e < cooldown;
}

std::optional<Date> LatencyTestGate::cooldownEnds(Date now) const {
  if (!coolingDown(now)) return std::nullopt;
  return *testFinishedAt + cooldown;
}

}  // namespace tivane::kit
