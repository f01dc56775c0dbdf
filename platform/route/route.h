#pragma once
// The kernel's routing tables, interface addresses, links and neighbours
// through rtnetlink, in the calling thread's network namespace, and a
// subscription to their changes. Calls that change or read the tables are
// independent and may run from any thread; each returns 0 or an errno value.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tivane::platform::route {

struct Address {
  int family = 0;  // AF_INET, AF_INET6, or 0 for none
  std::array<std::uint8_t, 16> bytes{};

  // Dotted IPv4 or textual IPv6; nullopt for anything else.
  static std::optional<Address> Parse(std::string_view text);
  static Address V4(std::uint32_t hostOrder);
  std::string String() const;  // empty for none
  std::size_t size() const { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }
  int bits() const { return static_cast<int>(size() * 8); }
  bool operator==(const Address&) const = default;
};

struct Prefix {
  Address addr;
  int bits = 0;
  // "addr/bits", or a plain address as a host prefix.
  static std::optional<Prefix> Parse(std::string_view text);
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

struct Route {
  Prefix dst;        // bits 0: the default route of dst.addr.family
  Address gateway;   // family 0: on the link
  int oif = 0;       // 0: any
  std::uint32_t table = 254;  // RT_TABLE_MAIN
  std::uint32_t priority = 0;
  std::uint8_t scope = 0;     // RT_SCOPE_UNIVERSE
  std::uint8_t type = 1;      // RTN_UNICAST
  std::uint8_t protocol = 4;  // RTPROT_STATIC
  std::uint32_t flags = 0;    // rtm_flags as the kernel reports them
  int family() const { return dst.addr.family; }
};

struct Link {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_*
  unsigned type = 0;   // ARPHRD_*
  int mtu = 0;
  std::vector<std::uint8_t> hwaddr;
  std::string kind;  // the driver of a virtual link ("veth", "bridge", ...); empty for hardware
};

struct InterfaceAddress {
  int index = 0;
  Prefix local;
  Address peer;  // point-to-point only
};

struct Neighbour {
  int index = 0;
  Address dst;
  std::vector<std::uint8_t> lladdr;  // empty while incomplete
  std::uint16_t state = 0;           // NUD_*
};

int AddRoute(const Route& r);
int DeleteRoute(const Route& r);  // matched on dst, gateway, oif, table
int ListRoutes(int family, std::vector<Route>* out);  // main table
// The route the kernel picks for dst (leaving through oif when not 0).
int GetRoute(const Address& dst, int oif, Route* out);

// local/bits on the link; with a peer, a point-to-point address.
int AddAddress(int index, const Prefix& local, const Address& peer = {});
int ListAddresses(int family, std::vector<InterfaceAddress>* out);

int ListLinks(std::vector<Link>* out);
int SetLinkUp(int index, bool up);
int SetLinkMTU(int index, int mtu);
int LinkIndex(const std::string& name);  // 0 when there is none
std::string LinkName(int index);         // empty when there is none

int ListNeighbours(int family, std::vector<Neighbour>* out);

struct Event {
  enum Kind { kRoute, kAddress, kLink } kind = kRoute;
  bool removed = false;
  Route route;    // kRoute
  int index = 0;  // kAddress, kLink
};

// A subscription to route (IPv4 and IPv6), address and link changes. One
// reader at a time may block in Read; Close wakes it. The descriptor is
// closed by the destructor, which must not run while Read does.
class Events {
 public:
  static int Open(std::unique_ptr<Events>* out);
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Waits for the next batch of messages and appends their events: 0,
  // ECANCELED after Close, ENOBUFS when the kernel dropped some (the caller
  // must assume anything changed), or another errno value.
  int Read(std::vector<Event>* out);
  void Close();

 private:
  Events(int fd, int wake) : fd_(fd), wake_(wake) {}
  int fd_;
  int wake_;
};

}  // namespace tivane::platform::route
