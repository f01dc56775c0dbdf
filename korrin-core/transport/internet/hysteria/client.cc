#include "transport/internet/hysteria/client.h"

#include <netdb.h>

#include <cstring>

#include "common/errors/errors.h"
#include "common/net/lookup.h"
#include "platform/tls/presets.h"
#include "transport/internet/hysteria/auth.h"
#include "transport/internet/hysteria/hub.h"
#include "transport/internet/system_dialer.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;
using namespace std::chrono_literals;

inline constexpr uint64_t kAuthFailedCode = 0x101;
inline constexpr uint64_t kClosedCode = 0x100;

Client::~Client() { Close(); }

int Client::status() {
  std::lock_guard lk(mu_);
  if (!conn_) return 0;
  return conn_->closed() ? 2 : 1;
}

void Client::Close() {
  std::lock_guard lk(mu_);
  CloseLocked();
}

void Client::CloseLocked() {
  if (udp_) udp_->Stop();
  if (conn_) conn_->Close(kClosedCode, "");
  udp_.reset();
  conn_.reset();
}

void Client::Clean(bool force) {
  std::lock_guard lk(mu_);
  if (force) {
    forced_ = true;
    CloseLocked();
  } else if (conn_ && conn_->closed()) {
    CloseLocked();
  }
}

bool Client::Orphaned() const {
  if (!options_.instance) return false;
  auto inst = options_.instance->lock();
  return !inst || !inst->IsRunning();
}

namespace {

// The server's address, looked up afresh for each connection attempt.
Result<quic::Address> Resolve(const net::Destination& dest) {
  std::string host =
      dest.Address.Family().IsDomain() ? dest.Address.Domain() : dest.Address.String();
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto numeric = quic::Address::Parse(host, dest.Port.Value());
  if (numeric.ok()) return *numeric;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = net::GetAddrInfo(host.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr) {
    return errors::New("failed to dial to dest")
        ->Base(errors::New("lookup ", host, ": ", gai_strerror(rc)));
  }
  quic::Address a;
  std::memcpy(&a.storage, res->ai_addr, res->ai_addrlen);
  a.length = static_cast<socklen_t>(res->ai_addrlen);
  reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port =
      htons(dest.Port.Value());  // same offset in v6
  freeaddrinfo(res);
  return a;
}

}  // namespace

std::shared_ptr<quic::Connection> Client::connection() {
  std::lock_guard lk(mu_);
  return conn_;
}

error Client::Connect() {
  if (forced_) return errors::New("client is closed");
  if (conn_ && !conn_->closed()) return nullptr;
  if (conn_) CloseLocked();
  if (error e = CheckCongestion(options_.params)) return e;
  quic::ClientOptions o;
  o.remote = options_.server;
  o.server_name = options_.server_name;
  o.alpn = {"h3"};
  o.verify = options_.verify;
  o.settings = QuicSettings(options_.params, false);
  // Chrome's QUIC: its hello and empty connection IDs of our own; without
  // the imitation, this library's plain hello.
  static const tivane::platform::tls::HelloSpec plain = tivane::platform::tls::PlainSpec();
  o.zero_length_source_cid = !options_.params.disable_chrome_parrot();
  if (options_.params.disable_chrome_parrot()) o.hello = &plain;
  if (!options_.final_mask && o.remote.length == 0) {
    auto addr = Resolve(options_.dest);
    if (!addr.ok()) return addr.err();
    o.remote = *addr;
  }
  if (options_.final_mask) {
    auto dialed = options_.final_mask->DialUDP(common::context::Background(), options_.dest);
    if (!dialed.ok()) return errors::New("failed to dial to dest")->Base(dialed.err());
    auto* packets = dynamic_cast<DialedPacketConn*>(dialed->get());
    if (packets == nullptr) {
      (void)(*dialed)->Close();
      return errors::New("failed to dial to dest")
          ->Base(errors::New("the masks gave no datagram socket"));
    }
    o.conduit = std::make_shared<PacketConnConduit>(packets->Wrapper()->PacketConn);
    o.remote = FromSocketAddr(packets->Wrapper()->Dest);
  }
  auto conn = quic::Dial(o);
  if (!conn.ok()) return errors::New(conn.err().message());
  auto reply = (*conn)->Http3Request(MakeAuthRequest(options_.config.auth(), options_.params.brutal_down()),
                                     quic::Clock::now() + 10s);
  if (!reply.ok()) {
    (*conn)->Close(kAuthFailedCode, "");
    return errors::New(reply.err().message());
  }
  auto rx = ReadAuthReply(*reply);
  if (!rx.ok()) {
    (*conn)->Close(kAuthFailedCode, "");
    return rx.err();
  }
  InstallCongestion(**conn, ChooseCongestion(options_.params, *rx));
  conn_ = *conn;
  udp_ = SessionManager::Start(conn_, {}, 60s, User{});
  return nullptr;
}

Result<std::shared_ptr<StreamConn>> Client::Stream() {
  std::lock_guard lk(mu_);
  if (error e = Connect()) return e;
  auto id = conn_->OpenStream();
  if (!id.ok()) return errors::New(id.err().message());
  return std::make_shared<StreamConn>(conn_, *id, true, User{});
}

Result<std::shared_ptr<UdpSession>> Client::Udp() {
  std::lock_guard lk(mu_);
  if (error e = Connect()) return e;
  return udp_->NewSession();
}

}  // namespace korrin::transport::internet::hysteria
