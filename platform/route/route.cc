/*
 * Reads and changes the kernel's routes, addresses, links and neighbours over rtnetlink, and
 * reports changes to them. A request is built as a Message and sent through a Socket opened for
 * that one call; Socket::Do hands each data message of the reply to a callback, which walks the
 * attributes and fills the caller's structure. These calls share no state and return 0 or a
 * positive errno value. Events instead keeps one socket subscribed to multicast groups, plus an
 * eventfd through which Close wakes a blocked Read.
 */
#include "platform/route/route.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

namespace tivane::platform::route {
namespace {

// recv cuts off whatever part of a datagram does not fit, so this has to exceed one batch of dump
// messages.
constexpr std::size_t kReplyBuffer = 64 * 1024;

// A request being built: the netlink header, the family header, attributes.
class Message {
 public:
  // NLM_F_ACK is set on every request because Socket::Do reads until an answer ends the exchange;
  // without the ACK a successful change would leave it waiting.
  Message(std::uint16_t type, std::uint16_t flags, const void* head, std::size_t headLen) {
    buf_.resize(NLMSG_SPACE(headLen));
    auto* h = hdr();
    h->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(headLen));
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    std::memcpy(NLMSG_DATA(h), head, headLen);
  }
  // Appends one attribute at the next 4-byte boundary. After a 12-byte rtmsg the message is 28
  // bytes long; a 4-byte value adds an rtattr with rta_len 8 and brings nlmsg_len to 36. rta_len
  // leaves out trailing padding, while nlmsg_len counts it. The resize can move the buffer, so a
  // pointer from hdr() must not be kept across this call.
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    std::size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(len));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    hdr()->nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(rta->rta_len));
  }
  void u32(std::uint16_t type, std::uint32_t v) { attr(type, &v, sizeof v); }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }

 private:
  std::vector<std::uint8_t> buf_;
};

class Socket {
 public:
  // With no groups the socket gets only answers to its own requests. On failure fd_ stays or
  // becomes -1 and errno holds the cause.
  explicit Socket(std::uint32_t groups = 0) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // Gives the descriptor away; the -1 left behind keeps the destructor from closing it.
  int release() { return std::exchange(fd_, -1); }
  bool ok() const { return fd_ >= 0; }

  // Sends m and reads replies until the ACK or NLMSG_DONE; each data message
  // goes to each.
  int Do(Message& m, const std::function<void(const nlmsghdr*)>& each = {}) {
    // Callers may skip ok() and come straight here: a failed open is reported now, with EIO
    // standing in for a zero errno so that it cannot look like success.
    if (fd_ < 0) return errno ? errno : EIO;
    m.hdr()->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, m.hdr(), m.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return errno;
    std::vector<std::uint8_t> buf(kReplyBuffer);
    // A dump can span several datagrams, so reading goes on until a message ends the exchange, not
    // until a buffer is used up.
    while (true) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      auto len = static_cast<std::uint32_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
          // An ACK is an NLMSG_ERROR whose error is 0. A refusal carries a negative errno, so
          // -EEXIST (-17) comes back to the caller as 17.
          return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        if (each) each(h);
      }
    }
  }

 private:
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// Attributes after a family header of headLen bytes.
template <typename F>
void forAttrs(const nlmsghdr* h, std::size_t headLen, F f) {
  if (h->nlmsg_len < NLMSG_LENGTH(headLen)) return;
  auto* rta = reinterpret_cast<const rtattr*>(static_cast<const std::uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(headLen));
  // A signed int, because RTA_NEXT subtracts from it and RTA_OK must see a value below zero as the
  // end.
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(headLen)));
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) f(rta);
}

Address addressOf(int family, const rtattr* rta) {
  Address a;
  std::size_t want = family == AF_INET ? 4 : 16;
  // A payload of the wrong size gives a default Address, which callers read as unset.
  if (RTA_PAYLOAD(rta) != want) return a;
  a.family = family;
  std::memcpy(a.bytes.data(), RTA_DATA(rta), want);
  return a;
}

std::uint32_t u32Of(const rtattr* rta) {
  std::uint32_t v = 0;
  if (RTA_PAYLOAD(rta) >= sizeof v) std::memcpy(&v, RTA_DATA(rta), sizeof v);
  return v;
}

bool parseRoute(const nlmsghdr* h, Route* r) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  *r = Route{};
  // A default route comes without RTA_DST, so the family has to be taken from the header for it to
  // have one.
  r->dst.addr.family = rt->rtm_family;
  r->dst.bits = rt->rtm_dst_len;
  r->table = rt->rtm_table;
  r->scope = rt->rtm_scope;
  r->type = rt->rtm_type;
  r->protocol = rt->rtm_protocol;
  r->flags = rt->rtm_flags;
  forAttrs(h, sizeof(rtmsg), [&](const rtattr* a) {
    switch (a->rta_type) {
      case RTA_DST: r->dst.addr = addressOf(rt->rtm_family, a); break;
      case RTA_GATEWAY: r->gateway = addressOf(rt->rtm_family, a); break;
      case RTA_OIF: r->oif = static_cast<int>(u32Of(a)); break;
      case RTA_PRIORITY: r->priority = u32Of(a); break;
      // The header's table field has only 8 bits. This attribute carries the full number, such as
      // 1000, and so overrides the value taken from the header.
      case RTA_TABLE: r->table = u32Of(a); break;
      default: break;
    }
  });
  return true;
}

Message routeMessage(std::uint16_t type, std::uint16_t flags, const Route& r) {
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(r.family());
  rt.rtm_dst_len = static_cast<unsigned char>(r.dst.bits);
  // Table 254 goes into both the header and RTA_TABLE; table 1000 does not fit the header, which
  // then says unspecified and leaves the number to the attribute.
  rt.rtm_table = static_cast<unsigned char>(r.table < 256 ? r.table : std::uint32_t{RT_TABLE_UNSPEC});
  rt.rtm_protocol = r.protocol;
  rt.rtm_scope = r.scope;
  rt.rtm_type = r.type;
  // On deletion these two values act as wildcards, so the route is matched whatever its scope and
  // protocol. The type is still sent as given.
  if (type == RTM_DELROUTE) {
    rt.rtm_scope = RT_SCOPE_NOWHERE;
    rt.rtm_protocol = 0;
  }
  Message m(type, flags, &rt, sizeof rt);
  // A prefix length of 0 already says default route, so no destination is attached. Likewise a
  // zero gateway family, oif or priority means unset and is left out.
  if (r.dst.bits > 0) m.attr(RTA_DST, r.dst.addr.bytes.data(), r.dst.addr.size());
  if (r.gateway.family != 0) m.attr(RTA_GATEWAY, r.gateway.bytes.data(), r.gateway.size());
  if (r.oif > 0) m.u32(RTA_OIF, static_cast<std::uint32_t>(r.oif));
  if (r.priority > 0) m.u32(RTA_PRIORITY, r.priority);
  m.u32(RTA_TABLE, r.table);
  return m;
}

// The header in head carries the family to filter by. Entries reach the callback as they arrive,
// so when an error is returned the caller's vector may already hold some of them.
int dumpInto(std::uint16_t type, const void* head, std::size_t headLen,
             const std::function<void(const nlmsghdr*)>& each) {
  Socket s;
  if (!s.ok()) return errno;
  Message m(type, NLM_F_DUMP, head, headLen);
  return s.Do(m, each);
}

int linkChange(int index, unsigned flags, unsigned change, int mtu) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  // Only flag bits set in change are altered. Taking a link down sends flags 0 with change IFF_UP,
  // which clears that one bit; an MTU change sends 0 for both and leaves the flags alone.
  ifi.ifi_flags = flags;
  ifi.ifi_change = change;
  Message m(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  if (mtu > 0) m.u32(IFLA_MTU, static_cast<std::uint32_t>(mtu));
  Socket s;
  return s.Do(m);
}

}  // namespace

std::optional<Address> Address::Parse(std::string_view text) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  std::string t(text);
  Address a;
  if (inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

Address Address::V4(std::uint32_t hostOrder) {
  Address a;
  a.family = AF_INET;
  // Address bytes are kept in network order: 0x0A000001 becomes 10, 0, 0, 1.
  std::uint32_t be = htonl(hostOrder);
  std::memcpy(a.bytes.data(), &be, 4);
  return a;
}

std::string Address::String() const {
  if (family == 0) return {};
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  auto a = Address::Parse(text.substr(0, slash));
  if (!a) return std::nullopt;
  Prefix p{*a, a->bits()};
  if (slash == std::string_view::npos) return p;
  std::string_view bits = text.substr(slash + 1);
  // Three digits are enough for 128 and keep n at 999 or less, so the sum below cannot overflow.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > a->bits()) return std::nullopt;
  p.bits = n;
  return p;
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

int AddRoute(const Route& r) {
  Socket s;
  // NLM_F_EXCL makes the kernel answer EEXIST for a route that is already there instead of
  // replacing it.
  auto m = routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r);
  return s.Do(m);
}

int DeleteRoute(const Route& r) {
  Socket s;
  auto m = routeMessage(RTM_DELROUTE, 0, r);
  return s.Do(m);
}

int ListRoutes(int family, std::vector<Route>* out) {
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(family);
  return dumpInto(RTM_GETROUTE, &rt, sizeof rt, [&](const nlmsghdr* h) {
    Route r;
    // The dump can include other tables, such as the local one, so the main table is picked out
    // here, after parseRoute has settled the full table number.
    if (h->nlmsg_type == RTM_NEWROUTE && parseRoute(h, &r) && r.table == RT_TABLE_MAIN) {
      if (r.dst.bits == 0) r.dst.addr.family = family;
      out->push_back(r);
    }
  });
}

int GetRoute(const Address& dst, int oif, Route* out) {
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(dst.family);
  rt.rtm_dst_len = static_cast<unsigned char>(dst.bits());
  Message m(RTM_GETROUTE, 0, &rt, sizeof rt);
  m.attr(RTA_DST, dst.bytes.data(), dst.size());
  if (oif > 0) m.u32(RTA_OIF, static_cast<std::uint32_t>(oif));
  Socket s;
  bool got = false;
  // An unreachable destination comes back as the kernel's own error in rc. ENOENT below is for a
  // lookup that was acknowledged without a route that could be parsed.
  int rc = s.Do(m, [&](const nlmsghdr* h) { got = h->nlmsg_type == RTM_NEWROUTE && parseRoute(h, out); });
  // A lookup is answered by the route itself, then the ACK.
  if (rc == 0 && !got) return ENOENT;
  return rc;
}

int AddAddress(int index, const Prefix& local, const Address& peer) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(local.addr.family);
  ifa.ifa_prefixlen = static_cast<unsigned char>(local.bits);
  ifa.ifa_index = static_cast<unsigned>(index);
  Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa);
  m.attr(IFA_LOCAL, local.addr.bytes.data(), local.addr.size());
  // IFA_LOCAL is the interface's own address and IFA_ADDRESS the far end of a point-to-point link.
  // Without a peer both carry the same address, and ListAddresses undoes this by reporting a peer
  // only where they differ.
  const Address& address = peer.family != 0 ? peer : local.addr;
  m.attr(IFA_ADDRESS, address.bytes.data(), address.size());
  Socket s;
  return s.Do(m);
}

int ListAddresses(int family, std::vector<InterfaceAddress>* out) {
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(family);
  return dumpInto(RTM_GETADDR, &ifa, sizeof ifa, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    auto* m = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    InterfaceAddress a;
    a.index = static_cast<int>(m->ifa_index);
    a.local.bits = m->ifa_prefixlen;
    // Held back until all attributes are read, since its meaning depends on whether IFA_LOCAL is
    // present too.
    Address address;
    forAttrs(h, sizeof(ifaddrmsg), [&](const rtattr* r) {
      if (r->rta_type == IFA_LOCAL) a.local.addr = addressOf(m->ifa_family, r);
      if (r->rta_type == IFA_ADDRESS) address = addressOf(m->ifa_family, r);
    });
    if (a.local.addr.family == 0) {
      a.local.addr = address;  // IPv6 has only IFA_ADDRESS
    } else if (address != a.local.addr) {
      a.peer = address;
    }
    out->push_back(a);
  });
}

int ListLinks(std::vector<Link>* out) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  return dumpInto(RTM_GETLINK, &ifi, sizeof ifi, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto* m = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link l;
    l.index = m->ifi_index;
    l.flags = m->ifi_flags;
    l.type = m->ifi_type;
    forAttrs(h, sizeof(ifinfomsg), [&](const rtattr* r) {
      const char* data = static_cast<const char*>(RTA_DATA(r));
      // strnlen drops the terminating null and stays within the payload if there is none.
      if (r->rta_type == IFLA_IFNAME) l.name.assign(data, strnlen(data, RTA_PAYLOAD(r)));
      if (r->rta_type == IFLA_MTU) l.mtu = static_cast<int>(u32Of(r));
      if (r->rta_type == IFLA_ADDRESS) l.hwaddr.assign(data, data + RTA_PAYLOAD(r));
      // The payload is itself a list of attributes, walked here for the kind, such as "bridge" or
      // "wireguard". A link without this attribute, as is usual for hardware, keeps an empty kind.
      if (r->rta_type == IFLA_LINKINFO) {
        auto* info = static_cast<const rtattr*>(RTA_DATA(r));
        int len = static_cast<int>(RTA_PAYLOAD(r));
        for (; RTA_OK(info, len); info = RTA_NEXT(info, len)) {
          if (info->rta_type != IFLA_INFO_KIND) continue;
          const char* k = static_cast<const char*>(RTA_DATA(info));
          l.kind.assign(k, strnlen(k, RTA_PAYLOAD(info)));
        }
      }
    });
    out->push_back(std::move(l));
  });
}

int SetLinkUp(int index, bool up) { return linkChange(index, up ? IFF_UP : 0, IFF_UP, 0); }
int SetLinkMTU(int index, int mtu) { return linkChange(index, 0, 0, mtu); }

// Returns 0 when no interface has this name.
int LinkIndex(const std::string& name) { return static_cast<int>(if_nametoindex(name.c_str())); }

std::string LinkName(int index) {
  char buf[IF_NAMESIZE];
  if (index <= 0 || !if_indextoname(static_cast<unsigned>(index), buf)) return {};
  return buf;
}

int ListNeighbours(int family, std::vector<Neighbour>* out) {
  ndmsg nd{};
  nd.ndm_family = static_cast<unsigned char>(family);
  return dumpInto(RTM_GETNEIGH, &nd, sizeof nd, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
    auto* m = static_cast<const ndmsg*>(NLMSG_DATA(h));
    Neighbour n;
    n.index = m->ndm_ifindex;
    n.state = m->ndm_state;
    forAttrs(h, sizeof(ndmsg), [&](const rtattr* r) {
      if (r->rta_type == NDA_DST) n.dst = addressOf(m->ndm_family, r);
      // An entry that is not resolved yet has no link-layer address, so lladdr then stays empty.
      if (r->rta_type == NDA_LLADDR) {
        auto* d = static_cast<const std::uint8_t*>(RTA_DATA(r));
        n.lladdr.assign(d, d + RTA_PAYLOAD(r));
      }
    });
    out->push_back(std::move(n));
  });
}

int Events::Open(std::unique_ptr<Events>* out) {
  Socket s(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (!s.ok()) return errno;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return errno;
  // The descriptor is released only after eventfd has succeeded; on the earlier return the Socket
  // destructor still closes it.
  out->reset(new Events(s.release(), wake));
  return 0;
}

Events::~Events() {
  ::close(fd_);
  ::close(wake_);
}

// Only wakes Read and closes no descriptor; the destructor does that, so the object must outlive a
// Read in progress. Nothing drains the eventfd, so every later Read returns ECANCELED as well.
void Events::Close() {
  std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

int Events::Read(std::vector<Event>* out) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Checked before the socket, so a Close wins over events that are still queued.
    if (fds[1].revents) return ECANCELED;
    if (fds[0].revents) break;
  }
  std::vector<std::uint8_t> buf(kReplyBuffer);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  // Data can be gone again after poll, so 0 may come with no events added. ENOBUFS is passed on:
  // it means the kernel dropped notifications, and only a fresh listing shows the current state.
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : errno;
  auto len = static_cast<std::uint32_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    Event e;
    switch (h->nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        // continue moves on to the next message and skips the push_back. Unlike ListRoutes, routes
        // of all tables are reported here.
        if (!parseRoute(h, &e.route)) continue;
        e.kind = Event::kRoute;
        e.removed = h->nlmsg_type == RTM_DELROUTE;
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
        e.kind = Event::kAddress;
        e.removed = h->nlmsg_type == RTM_DELADDR;
        // Address and link events name only the interface; the caller has to list again for
        // details.
        e.index = static_cast<int>(static_cast<const ifaddrmsg*>(NLMSG_DATA(h))->ifa_index);
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        e.kind = Event::kLink;
        e.removed = h->nlmsg_type == RTM_DELLINK;
        e.index = static_cast<const ifinfomsg*>(NLMSG_DATA(h))->ifi_index;
        break;
      default:
        continue;
    }
    out->push_back(e);
  }
  return 0;
}

}  // namespace tivane::platform::route
