/*
 * Chooses a listen function by transport name and opens the TCP, Unix and UDP sockets that
 * listeners are built on. ListenTCP and ListenUnix fill in default settings, look the settings'
 * ProtocolName up in a mutex-guarded registry and call what they find, so a transport must be
 * registered before the first listen that names it. DefaultListener does the socket work: it
 * creates a descriptor, applies controllers and options to TCP and UDP ones, binds, and wraps the
 * result. UniqueFd owns a descriptor until release() passes it to the wrapper, so earlier error
 * returns close it.
 */
#include "transport/internet/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "common/errors/errors.h"
#include "platform/sync/sync.h"
#include "transport/internet/proxy_protocol.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/sockopt.h"
#include "transport/internet/unique_fd.h"
#include "transport/internet/unix_listener.h"

namespace korrin::transport::internet {

namespace errors = common::errors;

namespace {

struct ListenerRegistry {
  tivane::platform::sync::Mutex mu;
  std::map<std::string, ListenFunc, std::less<>> fns GUARDED_BY(mu);
};

// Built on first use, so a registration made while other files' statics are still being
// initialised finds the registry ready.
ListenerRegistry& Listeners() {
  static ListenerRegistry r;
  return r;
}

// Returns a copy, so the listen function runs after the registry lock is gone. An unknown name
// gives an empty function, which callers must test before calling.
ListenFunc FindListener(const std::string& name) {
  auto& r = Listeners();
  tivane::platform::sync::MutexLock lock(r.mu);
  auto it = r.fns.find(name);
  return it == r.fns.end() ? ListenFunc() : it->second;
}

// Null settings become the defaults; what heads the error if those can't be built, with the cause
// as its base.
Result<std::shared_ptr<const MemoryStreamConfig>> OrDefaults(
    std::shared_ptr<const MemoryStreamConfig> settings, const char* what) {
  if (settings) return settings;
  auto d = ToMemoryStreamConfig(nullptr);
  if (!d.ok()) return error(errors::New(what)->Base(d.err()));
  return d;
}

// MPTCP is only a preference: where the kernel refuses such a socket, a plain one of the same
// family and type is opened instead.
int NewListenSocket(int family, int type, bool mptcp) {
  if (mptcp) {
    int fd = NewSocket(family, type, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
  }
  return NewSocket(family, type, 0);
}

// The descriptor stays the caller's, on failure too. Datagram sockets pass stream as false, since
// listen() applies only to connection-based ones.
error BindAndListen(int fd, const net::SocketAddr& a, bool stream) {
  if (::bind(fd, a.sockaddr_ptr(), a.sockaddr_len()) != 0) {
    return SystemError("bind " + a.String(), errno);
  }
  if (stream && ::listen(fd, SOMAXCONN) != 0) return SystemError("listen", errno);
  return nullptr;
}

// A leftover socket file of a holder that died: ours now that we hold the
// lock, unless something (not playing by the lock) still accepts on it.
void RemoveStaleSocket(const std::string& path) {
  struct stat st{};
  // lstat doesn't follow links, so a symlink or ordinary file at the path is left alone and the
  // later bind fails on it.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  net::SocketAddr a = net::UnixSocketAddr(path);
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe || !a) return;
  // Only a refused connection shows that nobody is listening. A successful connect or any other
  // error leaves the file in place, and bind then reports the address as taken.
  if (::connect(probe.get(), a.sockaddr_ptr(), a.sockaddr_len()) != 0 && errno == ECONNREFUSED) {
    ::unlink(path.c_str());
  }
}

// "path,mode" with exactly one comma carries an octal mode that fits 32 bits.
error SplitUnixName(const std::string& name, std::string* path, std::optional<mode_t>* mode) {
  *path = name;
  std::size_t comma = name.find(',');
  // With no comma or several, the whole name is the path and mode stays unset: "/run/a,b,600" is
  // taken literally, while "/run/a.sock,0660" gives "/run/a.sock" and octal 660, which is 432 in
  // decimal.
  if (comma == std::string::npos || name.find(',', comma + 1) != std::string::npos) {
    return nullptr;
  }
  *path = name.substr(0, comma);
  std::string_view text = std::string_view(name).substr(comma + 1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 8);
  // from_chars stops quietly at the first character that is not an octal digit, so the end pointer
  // is checked too: "069" parses as 6 but leaves the "9" and is refused.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    error why = MakeError(ec == std::errc::result_out_of_range ? "value out of range"
                                                                 : "invalid syntax");
    return errors::New("failed to parse permission: ", std::string(text))->Base(why);
  }
  *mode = static_cast<mode_t>(v);
  return nullptr;
}

std::shared_ptr<StreamListener> MaybeProxyProtocol(std::shared_ptr<StreamListener> l,
                                                   const SocketConfig* s) {
  if (s && s->accept_proxy_protocol()) return std::make_shared<ProxyProtocolListener>(std::move(l));
  return l;
}

}  // namespace

// The first registration of a name stays in force; a second one gets an error and changes nothing.
error RegisterTransportListener(const std::string& name, ListenFunc fn) {
  auto& r = Listeners();
  tivane::platform::sync::MutexLock lock(r.mu);
  if (!r.fns.try_emplace(name, std::move(fn)).second) {
    return errors::New(name, " listener already registered.");
  }
  return nullptr;
}

Result<std::shared_ptr<Listener>> ListenTCP(const Context& ctx, const net::Address& address,
                                            net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> settings,
                                            ConnHandler handler) {
  auto s = OrDefaults(std::move(settings), "failed to create default stream settings");
  if (!s.ok()) return s.err();
  net::Address addr = address;
  if (addr.IsNone()) return error(errors::New("no address to listen on"));
  // The one domain accepted is "localhost", mapped straight to the IPv4 loopback address without a
  // lookup, so it doesn't listen on IPv6.
  if (addr.Family().IsDomain()) {
    if (addr.Domain() != "localhost") {
      return error(errors::New("domain address is not allowed for listening: ", addr.Domain()));
    }
    addr = net::LoopbackIPv4();
  }
  if (port.Value() == 0) return error(errors::New("port 0 is not allowed for listening on TCP"));
  ListenFunc fn = FindListener((*s)->ProtocolName);
  if (!fn) return error(errors::New((*s)->ProtocolName, " listener not registered."));
  auto l = fn(ctx, addr, port, *s, std::move(handler));
  if (!l.ok()) {
    return error(errors::New("failed to listen on address: ", addr.String(), ":", port.String())
                     ->Base(l.err()));
  }
  return l;
}

Result<std::shared_ptr<Listener>> ListenUnix(const Context& ctx, const net::Address& address,
                                             std::shared_ptr<const MemoryStreamConfig> settings,
                                             ConnHandler handler) {
  auto s = OrDefaults(std::move(settings), "failed to create default unix stream settings");
  if (!s.ok()) return s.err();
  ListenFunc fn = FindListener((*s)->ProtocolName);
  if (!fn) return error(errors::New((*s)->ProtocolName, " unix listener not registered."));
  // A Unix address has no port, so the transport gets 0, a value ListenTCP refuses to pass on.
  auto l = fn(ctx, address, net::Port(0), *s, std::move(handler));
  if (!l.ok()) {
    return error(errors::New("failed to listen on unix address: ", address.String())->Base(l.err()));
  }
  return l;
}

// An empty controller is refused here because ListenControl calls each one unchecked. A new
// controller affects only sockets opened after it is added.
error DefaultListener::RegisterListenerController(ListenerController c) {
  if (!c) return errors::New("nil listener controller");
  tivane::platform::sync::MutexLock lock(mu_);
  controllers_.push_back(std::move(c));
  return nullptr;
}

// The copy lets controllers run without mu_ held, so one that registers another controller doesn't
// deadlock.
std::vector<ListenerController> DefaultListener::Controllers() {
  tivane::platform::sync::MutexLock lock(mu_);
  return controllers_;
}

// Called before bind, because options such as port reuse must be set by then to count. Failures of
// controllers or configured options are logged and the listen goes on. Configured options come
// after the controllers, so they win where both set the same one.
void DefaultListener::ListenControl(const Context& ctx, int fd, std::string_view address,
                                    const SocketConfig* socketSettings) {
  std::string network = SocketNetworkName(fd);
  FdRawConn raw(fd);
  for (const auto& c : Controllers()) {
    if (error e = c(network, address, raw)) {
      errors::LogInfoInner(ctx, e, "failed to apply external controller");
    }
  }
  if (socketSettings) {
    if (error e = ApplyInboundSocketOptions(network, fd, *socketSettings)) {
      errors::LogInfoInner(ctx, e, "failed to apply socket options to incoming connection");
    }
  }
  SetReusePort(fd);
}

Result<std::shared_ptr<StreamListener>> DefaultListener::Listen(
    const Context& ctx, const net::SocketAddr& address, const SocketConfig* socketSettings) {
  std::shared_ptr<StreamListener> out;
  if (address.kind() == net::SocketAddr::Kind::Unix) {
    auto u = ListenUnixSocket(address);
    if (!u.ok()) return u.err();
    out = std::move(u).value();
  } else if (address.kind() == net::SocketAddr::Kind::TCP) {
    // Worked out before a socket exists, so a bad keep-alive setting fails without opening
    // anything.
    auto keep = ListenerKeepAlive(socketSettings);
    if (!keep.ok()) return keep.err();
    bool mptcp = socketSettings && socketSettings->tcp_mptcp();
    UniqueFd fd(NewListenSocket(address.sockaddr_ptr()->sa_family, SOCK_STREAM, mptcp));
    if (!fd) return SystemError("socket", errno);
    ListenControl(ctx, fd.get(), address.String(), socketSettings);
    // Lets a restarted process bind the port again while old connections still sit in TIME_WAIT.
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (error e = BindAndListen(fd.get(), address, true)) return e;
    auto l = SocketListener::New(fd.release(), net::SocketAddr::Kind::TCP, *keep);
    if (!l.ok()) return l.err();
    out = std::move(l).value();
  } else {
    return error(errors::New("listen ", address.Network(), " ", address.String(),
                             ": unsupported address"));
  }
  return MaybeProxyProtocol(std::move(out), socketSettings);
}

// The order matters: the lock is taken first, then a stale file is removed, then the path is
// bound. Removing the file without the lock could race with another process starting on the same
// path.
Result<std::shared_ptr<StreamListener>> DefaultListener::ListenUnixSocket(
    const net::SocketAddr& address) {
  std::string path;
  std::optional<mode_t> mode;
  if (error e = SplitUnixName(address.Name(), &path, &mode)) return e;
  net::SocketAddr a = net::UnixSocketAddr(path);
  if (!a) return error(errors::New("listen unix ", path, ": invalid address"));
  std::unique_ptr<FileLocker> locker;
  // Abstract names need no lock: the kernel refuses a second binding.
  if (!path.empty() && path[0] != '@') {
    locker = std::make_unique<FileLocker>(path + ".lock");
    if (error e = locker->Acquire()) return e;
    RemoveStaleSocket(path);
  }
  UniqueFd fd(NewSocket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return SystemError("socket", errno);
  if (error e = BindAndListen(fd.get(), a, true)) return e;  // the locker releases itself
  auto l = SocketListener::New(fd.release(), net::SocketAddr::Kind::Unix);
  if (!l.ok()) return l.err();
  // The wrapper takes over the lock, so it outlives this call along with the listener; for an
  // abstract name the locker is null.
  auto w = std::make_shared<UnixListenerWrapper>(std::move(l).value(), std::move(locker), path);
  // The mode can be set only now, since bind is what creates the socket file.
  if (mode && ::chmod(path.c_str(), *mode) != 0) {
    // The error is captured before Close, which may overwrite errno.
    error sys = SystemError("chmod", errno);
    w->Close();
    return error(errors::New("failed to set permission for ", path)->Base(sys));
  }
  return std::shared_ptr<StreamListener>(std::move(w));
}

// Takes UDP addresses only. Controllers and options are applied as for TCP, but there is no listen
// step and no proxy protocol wrapping.
Result<std::shared_ptr<net::PacketConn>> DefaultListener::ListenPacket(
    const Context& ctx, const net::SocketAddr& address, const SocketConfig* socketSettings) {
  if (address.kind() != net::SocketAddr::Kind::UDP) {
    return error(errors::New("listen packet ", address.Network(), " ", address.String(),
                             ": unsupported address"));
  }
  UniqueFd fd(NewSocket(address.sockaddr_ptr()->sa_family, SOCK_DGRAM, 0));
  if (!fd) return SystemError("socket", errno);
  ListenControl(ctx, fd.get(), address.String(), socketSettings);
  if (error e = BindAndListen(fd.get(), address, false)) return e;
  auto pc = SocketPacketConn::New(fd.release());
  if (!pc.ok()) return pc.err();
  return std::shared_ptr<net::PacketConn>(std::move(pc).value());
}

// One instance for the whole process, so a controller registered through it applies to every later
// TCP or UDP socket opened through it.
DefaultListener& EffectiveListener() {
  static DefaultListener l;
  return l;
}

}  // namespace korrin::transport::internet
