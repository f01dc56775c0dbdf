#include "transport/internet/system_dialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "common/errors/errors.h"
#include "common/fiber/runtime.h"
#include "common/fiber/wait.h"
#include "common/net/lookup.h"
#include "platform/sync/sync.h"
#include "transport/internet/context_wake.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/sockopt.h"
#include "transport/internet/unique_fd.h"

namespace korrin::transport::internet {

namespace errors = common::errors;

namespace {

// Addresses of one name tried in turn by a TCP dial.
constexpr std::size_t kMaxResolvedAddrs = 16;

using Controllers = std::vector<DialerController>;

// The system resolver for a domain; an IP destination is used as it is.
Result<std::vector<net::SocketAddr>> Resolve(const net::Destination& d, net::SocketAddr::Kind kind) {
  if (d.Address.IsNone()) return error(errors::New("no address to dial"));
  if (d.Address.Family().IsIP()) return std::vector<net::SocketAddr>{d.RawNetAddr()};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind == net::SocketAddr::Kind::UDP ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = d.Port.String();
  int rc = net::GetAddrInfo(d.Address.Domain().c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    error why = rc == EAI_SYSTEM ? SystemError("getaddrinfo", errno) : MakeError(gai_strerror(rc));
    return error(errors::New("lookup ", d.Address.Domain())->Base(why));
  }
  std::vector<net::SocketAddr> out;
  for (addrinfo* ai = res; ai && out.size() < kMaxResolvedAddrs; ai = ai->ai_next) {
    net::SocketAddr a = net::SocketAddrFromSys(kind, ai->ai_addr, ai->ai_addrlen);
    if (a) out.push_back(a);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return error(errors::New("lookup ", d.Address.Domain(), ": no address"));
  return out;
}

// The controllers, then the socket options; only a controller failure or a
// BindError stops the dial.
error ControlSocket(const Context& ctx, int fd, std::string_view address,
                    const SocketConfig* settings, const Controllers& controllers) {
  std::string network = SocketNetworkName(fd);
  FdRawConn raw(fd);
  for (const auto& c : controllers) {
    if (error e = c(network, address, raw)) {
      return errors::New("failed to apply external controller")->Base(e);
    }
  }
  if (settings) {
    if (error e = ApplyOutboundSocketOptions(network, address, fd, *settings)) {
      if (IsBindError(e)) return e;
      errors::LogInfoInner(ctx, e, "failed to apply socket options");
    }
  }
  return nullptr;
}

error BindSource(int fd, const net::SocketAddr& local) {
  if (::bind(fd, local.sockaddr_ptr(), local.sockaddr_len()) != 0) {
    return SystemError("bind", errno);
  }
  return nullptr;
}

int Family(const net::SocketAddr& a) { return a.sockaddr_ptr()->sa_family; }

// The source address for TCP, none when absent or 0.0.0.0.
bool UsableSource(const net::Address& source) {
  return !source.IsNone() && !(source == net::UnspecifiedIPv4()) && source.Family().IsIP();
}

// Milliseconds left until the deadline on clk, rounded up; 0 once passed.
int MillisLeft(clock::TimePoint deadline, clock::Clock& clk) {
  auto left = deadline - clk.Now();
  if (left <= clock::Duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Most connects finish within this on a near network; only a slower one
// pays for the thread that turns a cancellation into a wake-up.
constexpr std::chrono::milliseconds kQuickConnect{10};

// Waits for a non-blocking connect: nullptr on success. The deadline is
// measured on clk: past the quick first wait, a child context that ends at
// the deadline wakes the poll, so a test clock's advance ends it too.
error AwaitConnect(const Context& ctx, int fd, clock::TimePoint deadline, clock::Clock& clk) {
  std::optional<ContextWake> wake;
  std::function<void()> cancel_slow;
  struct Release {
    std::function<void()>& f;
    ~Release() {
      if (f) f();
    }
  } release{cancel_slow};
  for (;;) {
    int wake_fd = wake ? wake->fd() : -1;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int timeout = MillisLeft(deadline, clk);
    if (!wake) {
      timeout = std::min<int>(timeout, kQuickConnect.count());
    } else if (wake_fd >= 0) {
      timeout = -1;  // the wake-up comes at the deadline or on cancellation
    }
    int n = tivane::platform::sync::Poll(p, wake_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    if (error e = ctx.Err()) return e;
    if (n > 0 && p[0].revents) break;
    if (clk.Now() >= deadline) return net::ErrDeadline();
    if (!wake) {
      auto [slow, cancel] = WithDeadline(ctx, deadline, clk);
      cancel_slow = std::move(cancel);
      wake.emplace(slow);
    }
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  return soerr ? SystemError("connect", soerr) : nullptr;
}

// The same on a fiber, with no descriptor or task of its own: the connect's
// wait ends by the socket (through its lasting registration), by the
// context's done signal or at the deadline. On the system clock a fiber of a
// steady runtime keeps the deadline itself, with no timer on the clock's
// thread; on another clock (a test's) a child context that ends at the
// deadline wakes it, so that the clock's advance ends the wait too.
error AwaitConnectOnFiber(const Context& ctx, SocketFD& s, clock::TimePoint deadline,
                          clock::Clock& clk) {
  const bool own_deadline = &clk == &clock::System() && common::fiber::OnSteadyFiber();
  Context bounded = ctx;
  common::context::CancelFunc cancel;
  if (!own_deadline) std::tie(bounded, cancel) = WithDeadline(ctx, deadline, clk);
  struct Release {
    common::context::CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } release{cancel};
  SocketFD::Use use(&s);
  for (;;) {
    Result<std::uint32_t> r =
        s.WaitConnect(bounded.Done(), own_deadline ? deadline : clock::TimePoint::max());
    if (!r.ok()) {
      if (Is(r.err(), common::fiber::ErrTimedOut())) return net::ErrDeadline();
      return r.err();
    }
    if (error e = ctx.Err()) return e;
    if (*r != 0) break;
    if (bounded.Err()) return net::ErrDeadline();
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  return soerr ? SystemError("connect", soerr) : nullptr;
}

struct StreamDial {
  const Context& ctx;
  const net::Address& source;
  const SocketConfig* settings;
  const Controllers* controllers;  // null: no socket control at all
  std::string address;             // the destination's text, for controllers
  clock::TimePoint deadline;       // on clk
  clock::Clock& clk;
};

int NewStreamSocket(int family, bool mptcp) {
  if (mptcp) {
    int fd = NewSocket(family, SOCK_STREAM, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
    // Kernels without multipath TCP refuse the protocol: use plain TCP.
  }
  return NewSocket(family, SOCK_STREAM, 0);
}

// *next tells whether another address of the same name is worth a try: only
// after the connect itself failed.
Result<std::unique_ptr<SocketFD>> ConnectOne(const StreamDial& d, const net::SocketAddr& to,
                                             bool* next) {
  *next = false;
  bool unix = to.kind() == net::SocketAddr::Kind::Unix;
  bool mptcp = !unix && d.settings && d.settings->tcp_mptcp();
  UniqueFd fd(NewStreamSocket(Family(to), mptcp));
  if (!fd) return SystemError("socket", errno);
  if (!unix) SetNoDelay(fd.get());
  if (d.controllers) {
    if (error e = ControlSocket(d.ctx, fd.get(), d.address, d.settings, *d.controllers)) return e;
  }
  if (!unix && UsableSource(d.source)) {
    net::SocketAddr local = net::IPSocketAddr(net::SocketAddr::Kind::TCP, d.source.IPView(), 0);
    if (error e = BindSource(fd.get(), local)) return e;
  }
  if (::connect(fd.get(), to.sockaddr_ptr(), to.sockaddr_len()) != 0) {
    if (errno != EINPROGRESS) {
      *next = true;
      return SystemError("connect", errno);
    }
    std::unique_ptr<SocketFD> s;
    error e;
    if (common::fiber::OnFiber()) {
      s = SocketFD::New(fd.release(), d.clk);
      e = AwaitConnectOnFiber(d.ctx, *s, d.deadline, d.clk);
    } else {
      e = AwaitConnect(d.ctx, fd.get(), d.deadline, d.clk);
    }
    if (e) {
      *next = ErrnoOf(e) != 0 && !d.ctx.Err();
      return e;
    }
    if (s) return s;
  }
  return SocketFD::New(fd.release(), d.clk);
}

Result<std::shared_ptr<net::Conn>> DialStream(const StreamDial& d, const net::Destination& dest) {
  bool unix = dest.Network == net::UNIX;
  auto kind = unix ? net::SocketAddr::Kind::Unix : net::SocketAddr::Kind::TCP;
  Result<KeepAlive> keep = DialerKeepAlive(d.settings);
  if (!keep.ok()) return keep.err();
  std::vector<net::SocketAddr> targets;
  if (unix) {
    net::SocketAddr a = dest.RawNetAddr();
    if (!a) return error(errors::New("dial unix ", dest.NetAddr(), ": invalid address"));
    targets.push_back(a);
  } else {
    auto r = Resolve(dest, kind);
    if (!r.ok()) return error(errors::New("dial tcp ", dest.NetAddr())->Base(r.err()));
    targets = std::move(r).value();
  }
  error last;
  for (const net::SocketAddr& to : targets) {
    bool next = false;
    Result<std::unique_ptr<SocketFD>> s = ConnectOne(d, to, &next);
    if (s.ok()) {
      if (!unix) (void)SetKeepAlive((*s)->fd(), *keep);
      // Nothing was read yet, and the caller mostly writes first: its first
      // read waits before it tries, and saves the call that finds nothing.
      (*s)->SetDrained();
      auto conn = SocketConn::New(std::move(s).value(), kind, to);
      if (!conn.ok()) return conn.err();
      return std::shared_ptr<net::Conn>(std::move(conn).value());
    }
    last = errors::New("dial ", unix ? "unix " : "tcp ", to.String())->Base(s.err());
    if (!next) break;
  }
  return last;
}

Result<std::shared_ptr<net::Conn>> DialUDP(const Context& ctx, const net::Address& source,
                                           const net::Destination& dest,
                                           const SocketConfig* settings,
                                           const Controllers* controllers, clock::Clock& clk) {
  auto resolved = Resolve(dest, net::SocketAddr::Kind::UDP);
  if (!resolved.ok()) return resolved.err();
  net::SocketAddr to = resolved->front();
  net::SocketAddr local;
  if (!source.IsNone() && source.Family().IsIP() && !(source == net::UnspecifiedIPv4())) {
    local = net::IPSocketAddr(net::SocketAddr::Kind::UDP, source.IPView(), 0);
  } else if (Family(to) == AF_INET) {
    local = net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::UnspecifiedIPv4().IPView(), 0);
  } else {
    local = net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::UnspecifiedIPv6().IPView(), 0);
  }
  UniqueFd fd(NewSocket(Family(local), SOCK_DGRAM, 0));
  if (!fd) return SystemError("socket", errno);
  if (controllers) {
    if (error e = ControlSocket(ctx, fd.get(), to.String(), settings, *controllers)) return e;
  }
  if (error e = BindSource(fd.get(), local)) return e;
  auto pc = SocketPacketConn::New(fd.release(), clk);
  if (!pc.ok()) return pc.err();
  auto w = std::make_shared<net::PacketConnWrapper>(std::move(pc).value(), to);
  return std::shared_ptr<net::Conn>(std::make_shared<DialedPacketConn>(std::move(w)));
}

}  // namespace

Result<std::shared_ptr<net::Conn>> DefaultSystemDialer::Dial(const Context& ctx,
                                                             const net::Address& source,
                                                             const net::Destination& dest,
                                                             const SocketConfig* settings) {
  errors::LogDebug(ctx, "dialing to ", dest);
  if (error e = ctx.Err()) return e;
  auto controllers = controllers_.Snapshot();
  const Controllers* control = settings || !controllers->empty() ? controllers.get() : nullptr;
  if (dest.Network == net::UDP) return DialUDP(ctx, source, dest, settings, control, clock_);
  if (dest.Network != net::TCP && dest.Network != net::UNIX) {
    return error(errors::New("dial unknown ", dest.NetAddr(), ": unknown network"));
  }
  StreamDial d{ctx,   source, settings, control, dest.NetAddr(), clock_.Now() + kConnectTimeout,
               clock_};
  return DialStream(d, dest);
}

SystemDialer& EffectiveSystemDialer() {
  static DefaultSystemDialer d;
  return d;
}

error DialerControllerList::Register(DialerController controller) {
  if (!controller) return errors::New("nil listener controller");
  tivane::platform::sync::MutexLock lock(mu_);
  auto next = std::make_shared<std::vector<DialerController>>(*list_);
  next->push_back(std::move(controller));
  list_ = std::move(next);
  return nullptr;
}

std::shared_ptr<const std::vector<DialerController>> DialerControllerList::Snapshot() const {
  tivane::platform::sync::MutexLock lock(mu_);
  return list_;
}

DialerControllerList& ProcessDialerControllers() {
  static DialerControllerList list;
  return list;
}

error RegisterDialerController(DialerController controller) {
  return ProcessDialerControllers().Register(std::move(controller));
}

std::shared_ptr<const std::vector<DialerController>> DialerControllersSnapshot() {
  return ProcessDialerControllers().Snapshot();
}

}  // namespace korrin::transport::internet
