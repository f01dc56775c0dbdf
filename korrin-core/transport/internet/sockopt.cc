/*
 * Turns a SocketConfig into setsockopt calls on one descriptor. The two Apply functions run a
 * fixed sequence of small helpers, each returning null when its setting is absent, and stop at the
 * first error; TCP-only options are skipped for other network names. Keep-alive has a second path:
 * DialerKeepAlive and ListenerKeepAlive work out a KeepAlive value without touching a socket, and
 * SetKeepAlive applies it later, once a connection exists. Options set before a failure stay in
 * effect.
 */
#include "transport/internet/sockopt.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "common/errors/errors.h"
#include "common/platform/platform.h"

namespace korrin::transport::internet {

namespace errors = common::errors;

namespace {

// Connections a listener keeps in the fast-open queue.
constexpr int kFastOpenQueueLen = 256;
constexpr std::chrono::seconds kDefaultKeepAlive{45};
// Raw options apply to configurations written for this system.
constexpr std::string_view kSystem = common::platform::kLocalOS;

error SetInt(int fd, int level, int opt, int v, std::string_view op) {
  if (::setsockopt(fd, level, opt, &v, sizeof v) != 0) return SystemError(op, errno);
  return nullptr;
}

// Decimal, as the configuration writes it; text that does not parse is 0.
int Atoi(std::string_view s) {
  int v = 0;
  // from_chars takes no leading space or plus sign, and the end check refuses trailing text: "12"
  // gives 12, while "12x", "+5" and a number too large for int all give 0.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

bool IsTCP(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

error Wrap(std::string msg, const error& sys) {
  return errors::New(std::move(msg))->Base(sys);
}

error SetFastOpen(int fd, const SocketConfig& c, bool server) {
  // The number matters only on neither side of a dial: a setting of 5 becomes a queue of 256 on a
  // listener and a plain 1 on a dialling socket, while -1 from the parser leaves the socket as it
  // is.
  int v = ParseTFOValue(c);
  if (v < 0) return nullptr;
  if (server) {
    return SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, v > 0 ? kFastOpenQueueLen : 0,
                  "setsockopt TCP_FASTOPEN");
  }
  return SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, v > 0 ? 1 : 0,
                "setsockopt TCP_FASTOPEN_CONNECT");
}

error SetKeepAliveOptions(int fd, const SocketConfig& c) {
  int idle = c.tcp_keep_alive_idle(), intvl = c.tcp_keep_alive_interval();
  if (idle > 0) {
    if (error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle, "setsockopt")) {
      return Wrap("failed to set TCP_KEEPIDLE", e);
    }
  }
  if (intvl > 0) {
    if (error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, intvl, "setsockopt")) {
      return Wrap("failed to set TCP_KEEPINTVL", e);
    }
  }
  // A positive value wins over a negative one here, since this function does not check the pair:
  // idle 30 with interval 0 turns keep-alive on, idle -1 with interval 0 turns it off, and two
  // zeros change nothing.
  if (idle > 0 || intvl > 0) {
    if (error e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt")) {
      return Wrap("failed to set SO_KEEPALIVE", e);
    }
  } else if (idle < 0 || intvl < 0) {
    if (error e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0, "setsockopt")) {
      return Wrap("failed to unset SO_KEEPALIVE", e);
    }
  }
  return nullptr;
}

// SO_BINDTOIFINDEX where the kernel has it (5.7+), else SO_BINDTODEVICE.
error BindToInterface(std::string_view network, int fd, const std::string& name) {
  if (network == "unix") return nullptr;  // not routed: nothing to bind
  unsigned idx = ::if_nametoindex(name.c_str());
  // Interface indexes start at 1, so 0 can only mean that the lookup failed. The errno is saved in
  // sys before the message is built, as building it could overwrite errno.
  if (idx == 0) {
    error sys = SystemError("if_nametoindex", errno);
    return errors::New("failed to get interface ", name)->Base(sys);
  }
  int v = static_cast<int>(idx);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &v, sizeof v) == 0) return nullptr;
  // Only ENOPROTOOPT, a kernel that does not know the option, leads on to binding by name. Another
  // error, such as a missing permission, is final.
  if (int e = errno; e != ENOPROTOOPT) {
    return Wrap("failed to set SO_BINDTOIFINDEX", SystemError("setsockopt", e));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
    int e = errno;
    return Wrap("failed to set SO_BINDTODEVICE", SystemError("setsockopt", e));
  }
  return nullptr;
}

error ApplyCustom(std::string_view network, int fd, const CustomSockopt& o) {
  if (!o.system().empty() && o.system() != kSystem) {
    errors::LogDebug(common::context::Background(), "CustomSockopt system not match: ", "want ",
                     o.system(), " got ", kSystem);
    return nullptr;
  }
  // A prefix match: an entry for "tcp" applies to "tcp4" and "tcp6", one for "tcp4" to that alone,
  // and one that names no network to every socket.
  if (!network.starts_with(o.network())) return nullptr;
  // Checked after both filters, so an incomplete entry meant for another system or network is
  // skipped and not reported.
  if (o.opt().empty()) return errors::New("No opt!");
  int opt = Atoi(o.opt());
  int level = o.level().empty() ? IPPROTO_TCP : Atoi(o.level());
  if (o.type() == "int") {
    int v = Atoi(o.value());
    if (::setsockopt(fd, level, opt, &v, sizeof v) != 0) {
      error sys = SystemError("setsockopt", errno);
      return errors::New("failed to set CustomSockoptInt ", opt, " ", v)->Base(sys);
    }
    return nullptr;
  }
  if (o.type() == "str") {
    // The bytes go to the kernel with their exact length and no terminating zero.
    if (::setsockopt(fd, level, opt, o.value().data(),
                     static_cast<socklen_t>(o.value().size())) != 0) {
      error sys = SystemError("setsockopt", errno);
      return errors::New("failed to set CustomSockoptString ", opt, " ", o.value())->Base(sys);
    }
    return nullptr;
  }
  return errors::New("unknown CustomSockopt type:", o.type());
}

error ApplyCustoms(std::string_view network, int fd, const SocketConfig& c) {
  for (const CustomSockopt& o : c.customsockopt()) {
    if (error e = ApplyCustom(network, fd, o)) return e;
  }
  return nullptr;
}

// Refuses only opposite signs. The KeepAlive in a good result is a placeholder: callers look at
// ok() and work out the values themselves.
Result<KeepAlive> CheckPair(const SocketConfig& c) {
  int idle = c.tcp_keep_alive_idle(), intvl = c.tcp_keep_alive_interval();
  if ((idle < 0 && intvl > 0) || (idle > 0 && intvl < 0)) {
    return error(errors::New("invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: ", idle, " ",
                             intvl));
  }
  return KeepAlive{};
}

}  // namespace

std::string BindError::Text() const {
  return "failed to bind to interface: " + (inner_ ? inner_->Error() : std::string());
}

bool IsBindError(const error& e) {
  // Follows the whole Unwrap chain, so a BindError is still found after other errors were wrapped
  // around it.
  for (error cur = e; cur; cur = cur->Unwrap()) {
    if (dynamic_cast<const BindError*>(cur.get())) return true;
  }
  return false;
}

int ParseTFOValue(const SocketConfig& c) {
  if (c.tfo() == 0) return -1;
  return c.tfo() < 0 ? 0 : c.tfo();
}

Result<KeepAlive> DialerKeepAlive(const SocketConfig* c) {
  // Each half is replaced separately: idle 30 with interval 0 ends as 30 s and 45 s. A null config
  // keeps both defaults.
  KeepAlive k{true, kDefaultKeepAlive, kDefaultKeepAlive};
  if (!c) return k;
  if (auto r = CheckPair(*c); !r.ok()) return r;
  int idle = c->tcp_keep_alive_idle(), intvl = c->tcp_keep_alive_interval();
  // After CheckPair a negative value cannot sit beside a positive one, so nothing the user asked
  // for is lost by turning keep-alive off.
  if (idle < 0 || intvl < 0) return KeepAlive{};
  if (idle > 0) k.idle = std::chrono::seconds(idle);
  if (intvl > 0) k.interval = std::chrono::seconds(intvl);
  return k;
}

Result<KeepAlive> ListenerKeepAlive(const SocketConfig* c) {
  if (!c) return KeepAlive{};
  if (auto r = CheckPair(*c); !r.ok()) return r;
  KeepAlive k;
  int idle = c->tcp_keep_alive_idle(), intvl = c->tcp_keep_alive_interval();
  if (idle > 0) k.idle = std::chrono::seconds(idle);
  if (intvl > 0) k.interval = std::chrono::seconds(intvl);
  // Idle 60 with interval 0 gives enable true, 60 s idle and an interval of 0, which SetKeepAlive
  // then leaves to the system.
  k.enable = idle > 0 || intvl > 0;
  return k;
}

void SetNoDelay(int fd) { (void)SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt"); }

error SetKeepAlive(int fd, const KeepAlive& k) {
  if (error e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, k.enable ? 1 : 0, "setsockopt SO_KEEPALIVE")) {
    return e;
  }
  if (!k.enable) return nullptr;
  // Zero means the system default and must not reach the kernel, which refuses 0 for this option
  // and for the interval.
  if (k.idle.count() > 0) {
    if (error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(k.idle.count()),
                         "setsockopt TCP_KEEPIDLE")) {
      return e;
    }
  }
  if (k.interval.count() > 0) {
    return SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(k.interval.count()),
                  "setsockopt TCP_KEEPINTVL");
  }
  return nullptr;
}

std::string SocketNetworkName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int type = 0;
  socklen_t tlen = sizeof type;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0) {
    return "unknown";
  }
  // Tested before the type, because a Unix stream socket would otherwise be named as TCP.
  if (ss.ss_family == AF_UNIX) return "unix";
  std::string out = type == SOCK_DGRAM ? "udp" : "tcp";
  return out + (ss.ss_family == AF_INET6 ? "6" : "4");
}

error ApplyOutboundSocketOptions(std::string_view network, std::string_view /*address*/, int fd,
                                 const SocketConfig& c) {
  if (IsTCP(network)) {
    if (error e = SetFastOpen(fd, c, false)) return e;
    if (error e = SetKeepAliveOptions(fd, c)) return e;
  }
  if (!c.interface().empty()) {
    if (error e = BindToInterface(network, fd, c.interface())) {
      // The type matters to the dialer's ControlSocket: it ends the dial on a BindError but only
      // logs other failures from here.
      return std::make_shared<BindError>(std::move(e));
    }
  }
  if (c.mark() != 0) {
    if (error e = SetInt(fd, SOL_SOCKET, SO_MARK, c.mark(), "setsockopt")) {
      return Wrap("failed to set SO_MARK", e);
    }
  }
  return ApplyCustoms(network, fd, c);
}

error ApplyInboundSocketOptions(std::string_view network, int fd, const SocketConfig& c) {
  if (IsTCP(network)) {
    if (error e = SetFastOpen(fd, c, true)) return e;
    if (error e = SetKeepAliveOptions(fd, c)) return e;
  }
  if (!c.interface().empty()) {
    if (error e = BindToInterface(network, fd, c.interface())) return e;
  }
  if (c.v6only()) {
    // Has to come before bind, since Linux refuses to change this option on a bound socket.
    if (error e = SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt")) {
      return Wrap("failed to set IPV6_V6ONLY", e);
    }
  }
  return ApplyCustoms(network, fd, c);
}

void SetReusePort(int fd) { (void)SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1, ""); }

}  // namespace korrin::transport::internet
