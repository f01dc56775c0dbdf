#include "transport/internet/hysteria/client.h"

#include <cstring>

#include <algorithm>

#include "common/errors/errors.h"
#include "common/signal/done/done.h"
#include "common/task/owned.h"
#include "platform/tls/presets.h"
#include "transport/internet/dial_system.h"
#include "transport/internet/fake_packet_conn.h"
#include "transport/internet/hysteria/auth.h"
#include "transport/internet/hysteria/hub.h"
#include "transport/internet/system_dialer.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;
using namespace std::chrono_literals;

inline constexpr uint64_t kAuthFailedCode = 0x101;
inline constexpr uint64_t kClosedCode = 0x100;

Client::~Client() { Close(); }

error Client::Acquire(const Context& ctx) {
  if (error e = ctx.Err()) return e;
  if (common::signal::Select({&ctx.Done(), &lock_.Wait()}) == 0) return ctx.Err();
  return nullptr;
}

int Client::status() {
  tivane::platform::sync::MutexLock lk(mu_);
  if (!conn_) return 0;
  return conn_->closed() ? 2 : 1;
}

void Client::Close() {
  common::signal::Wait(lock_.Wait());
  {
    tivane::platform::sync::MutexLock lk(mu_);
    CloseLocked();
  }
  lock_.Signal();
}

void Client::CloseLocked() {
  if (udp_) udp_->Stop();
  if (conn_) conn_->Close(kClosedCode, "");
  udp_.reset();
  conn_.reset();
}

void Client::Clean(bool force) {
  common::signal::Wait(lock_.Wait());
  {
    tivane::platform::sync::MutexLock lk(mu_);
    if (force) {
      forced_ = true;
      CloseLocked();
    } else if (conn_ && conn_->closed()) {
      CloseLocked();
    }
  }
  lock_.Signal();
}

bool Client::Orphaned() const {
  if (!options_.instance) return false;
  auto inst = options_.instance->lock();
  return !inst || !inst->IsRunning();
}

namespace {

net::Destination DestinationOf(const quic::Address& a) {
  net::SocketAddr s = ToSocketAddr(a);
  net::Destination d;
  d.Address = net::IPAddress(s.IP());
  d.Port = net::Port(s.Port());
  d.Network = net::UDP;
  return d;
}

// Closes the connection being made when the dial's context ends before
// Disarm. A context that cannot end needs no watcher.
class CancelWatch {
 public:
  explicit CancelWatch(const Context& ctx) {
    common::signal::Waitable& done = ctx.Done();
    if (dynamic_cast<common::signal::Never*>(&done)) return;
    watcher_ = common::task::Owned([this, &done] {
      if (common::signal::Select({&finished_, &done}) == 0) return;
      tivane::platform::sync::MutexLock lk(mu_);
      fired_ = true;
      if (target_) target_->Close(kAuthFailedCode, "");
    });
  }
  ~CancelWatch() {
    finished_.Close();
    watcher_ = {};
  }
  // From now on the context's end closes c.
  void Arm(const std::shared_ptr<quic::Connection>& c) {
    tivane::platform::sync::MutexLock lk(mu_);
    target_ = c;
    if (fired_) c->Close(kAuthFailedCode, "");
  }
  // The connection is the client's from now on: a later end of this one
  // flow's context leaves it open. False when the context ended first.
  bool Disarm() {
    tivane::platform::sync::MutexLock lk(mu_);
    target_.reset();
    return !fired_;
  }

 private:
  common::signal::done::Instance finished_;
  tivane::platform::sync::Mutex mu_;
  bool fired_ GUARDED_BY(mu_) = false;
  std::shared_ptr<quic::Connection> target_ GUARDED_BY(mu_);
  common::task::Owned watcher_;  // last: started once the rest exists
};

// What is left of the context's time, capped; the cap when it has no deadline.
std::chrono::milliseconds Remaining(const Context& ctx, std::chrono::milliseconds cap) {
  auto deadline = ctx.Deadline();
  if (!deadline) return cap;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - common::clock::System().Now());
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}

// The context's error, also when its deadline has passed but its timer has
// not yet fired: a handshake cut to that deadline may end first.
error Ended(const Context& ctx) {
  if (error e = ctx.Err()) return e;
  auto deadline = ctx.Deadline();
  if (deadline && common::clock::System().Now() >= *deadline)
    return common::context::DeadlineExceeded();
  return nullptr;
}

}  // namespace

std::shared_ptr<quic::Connection> Client::connection() {
  tivane::platform::sync::MutexLock lk(mu_);
  return conn_;
}

error Client::Connect(const Context& ctx) {
  {
    tivane::platform::sync::MutexLock lk(mu_);
    if (forced_) return errors::New("client is closed");
    if (conn_ && !conn_->closed()) return nullptr;
    if (conn_) CloseLocked();
  }
  if (error e = CheckCongestion(options_.params)) return e;
  quic::ClientOptions o;
  o.server_name = options_.server_name;
  o.alpn = {"h3"};
  o.verify = options_.verify;
  o.settings = QuicSettings(options_.params, false);
  // Chrome's QUIC: its hello and empty connection IDs of our own; without
  // the imitation, this library's plain hello.
  static const tivane::platform::tls::HelloSpec plain = tivane::platform::tls::PlainSpec();
  o.zero_length_source_cid = !options_.params.disable_chrome_parrot();
  if (options_.params.disable_chrome_parrot()) o.hello = &plain;
  const net::Destination dest =
      options_.server.length != 0 ? DestinationOf(options_.server) : options_.dest;
  // The socket: the masks' datagrams, else the system's socket with the
  // socket settings, which may also send it through another outbound as a
  // stream of datagrams whose peer is no address.
  auto dialed = options_.final_mask ? options_.final_mask->DialUDP(ctx, dest)
                                    : DialSystem(ctx, dest, options_.socket.get());
  if (!dialed.ok()) return errors::New("failed to dial to dest")->Base(dialed.err());
  if (auto* packets = dynamic_cast<DialedPacketConn*>(dialed->get())) {
    o.conduit = std::make_shared<PacketConnConduit>(packets->Wrapper()->PacketConn);
    o.remote = FromSocketAddr(packets->Wrapper()->Dest);
  } else if (options_.final_mask) {
    (void)(*dialed)->Close();
    return errors::New("failed to dial to dest")
        ->Base(errors::New("the masks gave no datagram socket"));
  } else {
    o.remote = *quic::Address::Parse("0.0.0.0", 0);
    o.conduit =
        std::make_shared<PacketConnConduit>(std::make_shared<FakePacketConn>(*dialed), o.remote);
  }
  CancelWatch watch(ctx);
  o.dialing = [&watch](const std::shared_ptr<quic::Connection>& c) { watch.Arm(c); };
  const auto cap = o.handshake_timeout;
  o.handshake_timeout = Remaining(ctx, cap);
  auto conn = quic::Dial(o);
  if (!conn.ok()) {
    if (error e = Ended(ctx)) return e;
    // A handshake cut to the context's deadline timed out at that deadline,
    // though its timer may have fired a moment before the context's did.
    if (o.handshake_timeout < cap && conn.err().code() == tivane::platform::tls::Code::kTimeout)
      return common::context::DeadlineExceeded();
    return errors::New(conn.err().message());
  }
  quic::Deadline until;
  if (auto d = ctx.Deadline()) until = *d;
  auto reply = (*conn)->Http3Request(
      MakeAuthRequest(options_.config.auth(), options_.params.brutal_down()), until);
  if (!reply.ok()) {
    (*conn)->Close(kAuthFailedCode, "");
    if (error e = Ended(ctx)) return e;
    return errors::New(reply.err().message());
  }
  auto rx = ReadAuthReply(*reply);
  if (!rx.ok()) {
    (*conn)->Close(kAuthFailedCode, "");
    return rx.err();
  }
  if (!watch.Disarm()) {
    (*conn)->Close(kAuthFailedCode, "");
    return ctx.Err();
  }
  // QUIC's TLS here offers no encrypted hello.
  errors::LogDebug(ctx, "ECHAccepted ", "false");
  InstallCongestion(**conn, ChooseCongestion(options_.params, *rx));
  tivane::platform::sync::MutexLock lk(mu_);
  conn_ = *conn;
  udp_ = SessionManager::Start(conn_, {}, 60s, User{});
  return nullptr;
}

Result<std::shared_ptr<StreamConn>> Client::Stream(const Context& ctx) {
  if (error e = Acquire(ctx)) return e;
  Result<std::shared_ptr<StreamConn>> out = [&]() -> Result<std::shared_ptr<StreamConn>> {
    if (error e = Connect(ctx)) return e;
    std::shared_ptr<quic::Connection> conn = connection();
    auto id = conn->OpenStream();
    if (!id.ok()) return errors::New(id.err().message());
    return std::make_shared<StreamConn>(conn, *id, true, User{});
  }();
  lock_.Signal();
  return out;
}

Result<std::shared_ptr<UdpSession>> Client::Udp(const Context& ctx) {
  if (error e = Acquire(ctx)) return e;
  Result<std::shared_ptr<UdpSession>> out = [&]() -> Result<std::shared_ptr<UdpSession>> {
    if (error e = Connect(ctx)) return e;
    std::shared_ptr<SessionManager> udp;
    {
      tivane::platform::sync::MutexLock lk(mu_);
      udp = udp_;
    }
    return udp->NewSession();
  }();
  lock_.Signal();
  return out;
}

}  // namespace korrin::transport::internet::hysteria
