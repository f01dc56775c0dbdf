#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/fiber/runtime.h"
#include "common/serial/typed_message.h"
#include "common/task/pool.h"
#include "platform/sync/sync.h"
#include "transport/internet/final_mask_hook.h"
#include "transport/internet/original_dst.h"
#include "transport/internet/socket_conn.h"
#include "transport/internet/socket_listener.h"
#include "transport/internet/tcp/security.h"
#include "transport/internet/tcp/tcp.h"

namespace korrin::transport::internet::tcp {

namespace errors = common::errors;

namespace {

// Pause after an accept failed for want of descriptors.
constexpr auto kOutOfFilesPause = std::chrono::milliseconds(500);

bool Contains(const error& e, const char* what) {
  return e->Error().find(what) != std::string::npos;
}

// One listening socket and its accept loop. The loop's thread is joined by
// Close (or the destructor); accepted connections are served on tasks of
// their own, so a slow handshake never holds the loop.
//
// On a fiber runtime a plain socket is accepted by a fiber on each worker
// instead: the worker that takes a connection starts its task at home, with
// no thread of the loop's to wake and no hand-off to another worker, and a
// connection wakes one sleeping worker of them.
class TCPListener final : public Listener {
 public:
  TCPListener(std::shared_ptr<StreamListener> l, ConnWrapper security,
              std::shared_ptr<ConnectionAuthenticator> auth, ConnHandler handler)
      : l_(std::move(l)),
        security_(std::move(security)),
        auth_(std::move(auth)),
        handler_(std::move(handler)) {}
  ~TCPListener() override { (void)Close(); }

  void Start() {
    auto* socket = dynamic_cast<SocketListener*>(l_.get());
    if (common::fiber::Runtime* rt = common::task::RuntimeForCaller(); rt && socket) {
      socket->AcceptOnWorkers(rt->Workers());
      for (std::size_t i = 0; i < rt->Workers(); ++i) {
        auto f = rt->SpawnOn(i, [this] { Loop({}); });
        // A worker whose fiber cannot start takes no connections; the rest take them all.
        if (f.ok()) accepters_.push_back(std::move(f).value());
      }
      if (!accepters_.empty()) return;
    }
    loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  net::SocketAddr Addr() const override { return l_->Addr(); }
  error Close() override {
    error e = l_->Close();
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) {
      loop_.request_stop();
      loop_.join();
    }
    const common::fiber::FiberHandle self = common::fiber::Current();
    for (const auto& f : std::exchange(accepters_, {})) {
      if (!self || f != self) f.Join();
    }
    return e;
  }

 private:
  void Loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto c = l_->Accept();
      if (!c.ok()) {
        if (Contains(c.err(), "closed")) return;
        errors::LogWarningInner(Context(), c.err(), "failed to accepted raw connections");
        if (Contains(c.err(), "too many")) tivane::platform::sync::SleepFor(kOutOfFilesPause);
        continue;
      }
      try {
        common::task::Go([security = security_, auth = auth_, handler = handler_,
                          conn = std::move(c).value()]() mutable {
          if (security) {
            auto secured = security(conn);
            if (!secured.ok()) {
              errors::LogInfo(Context(), secured.err()->Error());
              return;
            }
            conn = std::move(secured).value();
          }
          if (auth) conn = auth->Server(std::move(conn));
          if (handler) handler(std::move(conn));
        });
      } catch (const std::system_error& e) {
        // No task for it (the runtime at its fiber limit, or stopping): the
        // connection closes unserved and the loop goes on. An accepting fiber
        // that ended here would leave its worker's registration of the socket
        // taking the wake-ups of new connections with nobody to accept them.
        errors::LogWarning(Context(),
                           "failed to start the task of an accepted connection: ", e.what());
      }
    }
  }

  std::shared_ptr<StreamListener> l_;
  ConnWrapper security_;
  std::shared_ptr<ConnectionAuthenticator> auth_;
  ConnHandler handler_;
  std::jthread loop_;
  std::vector<common::fiber::FiberHandle> accepters_;  // or loop_
};

// The socket settings to listen with: those of the stream settings, with
// PROXY protocol turned on when the transport asks for it.
SocketConfig ListenSocketSettings(const MemoryStreamConfig& s, const Config* config) {
  SocketConfig out;
  if (s.SocketSettings) out = *s.SocketSettings;
  if (config && config->accept_proxy_protocol()) out.set_accept_proxy_protocol(true);
  return out;
}

Result<ConnWrapper> ServerSecurity(const Context& ctx, const MemoryStreamConfig& s) {
  if (!s.SecuritySettings) {
    if (s.SecurityType.empty()) return ConnWrapper();
    return error(errors::New("security ", s.SecurityType, " has no settings"));
  }
  std::string type = s.SecuritySettings->GetTypeName();
  SecurityServer server = FindSecurityServer(type);
  if (!server) return error(errors::New("unsupported security ", type));
  return server(ctx, *s.SecuritySettings);
}

Result<std::shared_ptr<ConnectionAuthenticator>> ServerAuthenticator(const Config* config) {
  if (!config || !config->has_header_settings()) {
    return std::shared_ptr<ConnectionAuthenticator>();
  }
  auto msg = common::serial::GetInstance(config->header_settings());
  if (!msg.ok()) return error(errors::New("invalid header settings")->Base(msg.err()));
  auto auth = CreateConnectionAuthenticator(**msg);
  if (!auth.ok()) return error(errors::New("invalid header settings.")->Base(auth.err()));
  return auth;
}

}  // namespace

Result<std::shared_ptr<Listener>> ListenTCP(const Context& ctx, const net::Address& address,
                                            net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> settings,
                                            ConnHandler handler) {
  if (!settings) return error(errors::New("no stream settings"));
  const Config* config = dynamic_cast<const Config*>(settings->ProtocolSettings.get());
  SocketConfig sockopt = ListenSocketSettings(*settings, config);

  bool unix = port.Value() == 0;
  const char* network = unix ? "unix" : "tcp";
  std::string where = address.String() + ":" + port.String();
  net::SocketAddr addr;
  if (unix && address.Family().IsDomain()) {
    addr = net::UnixSocketAddr(address.Domain());
  } else if (!unix && address.Family().IsIP()) {
    addr = net::IPSocketAddr(net::SocketAddr::Kind::TCP, address.IPView(), port.Value());
  }
  auto fail = [&](error cause) {
    return error(errors::New("failed to listen ", network, " on ", where)->Base(cause));
  };
  if (!addr) return fail(errors::New("not an address to listen on"));
  auto l = settings->FinalMask ? settings->FinalMask->Listen(ctx, addr) : EffectiveListener().Listen(ctx, addr, &sockopt);
  if (!l.ok()) return fail(l.err());

  errors::LogInfo(ctx, "listening ", network, " on ", where);
  if (sockopt.accept_proxy_protocol()) errors::LogWarning(ctx, "accepting PROXY protocol");

  auto security = ServerSecurity(ctx, *settings);
  if (!security.ok()) {
    (void)(*l)->Close();
    return security.err();
  }
  auto auth = ServerAuthenticator(config);
  if (!auth.ok()) {
    (void)(*l)->Close();
    return auth.err();
  }
  auto out = std::make_shared<TCPListener>(std::move(l).value(), std::move(security).value(),
                                           std::move(auth).value(), std::move(handler));
  out->Start();
  return std::shared_ptr<Listener>(std::move(out));
}

Result<net::Destination> GetOriginalDestination(net::Conn& conn) {
  RawConn* raw = SyscallConnOf(conn);
  if (!raw) {
    return error(errors::New("failed to get destination")->Base(errors::New("not a socket")));
  }
  auto d = OriginalDst(*raw);
  if (!d.ok()) return error(errors::New("failed to get destination")->Base(d.err()));
  return net::Destination{net::IPAddress(d->ip), net::Port(d->port), net::TCP};
}

}  // namespace korrin::transport::internet::tcp
