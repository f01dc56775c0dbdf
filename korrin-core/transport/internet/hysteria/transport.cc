#include "transport/internet/hysteria/transport.h"

#include <netdb.h>

#include <map>
#include <mutex>

#include "common/errors/errors.h"
#include "common/task/pool.h"
#include "transport/internet/hysteria/client.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/tls_config.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;

namespace {

const Config* HysteriaConfig(const MemoryStreamConfig& s) { return dynamic_cast<const Config*>(s.ProtocolSettings.get()); }

Result<quic::Address> Resolve(const net::Destination& dest) {
  std::string host = dest.Address.Family().IsDomain() ? dest.Address.Domain() : dest.Address.String();
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto numeric = quic::Address::Parse(host, dest.Port.Value());
  if (numeric.ok()) return *numeric;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return errors::New("failed to dial to dest");
  }
  quic::Address a;
  std::memcpy(&a.storage, res->ai_addr, res->ai_addrlen);
  a.length = static_cast<socklen_t>(res->ai_addrlen);
  reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(dest.Port.Value());  // same offset in v6
  freeaddrinfo(res);
  return a;
}

struct ClientKey {
  std::string dest;
  const MemoryStreamConfig* settings;
  bool operator<(const ClientKey& o) const { return std::tie(dest, settings) < std::tie(o.dest, o.settings); }
};

std::mutex clients_mu;
std::map<ClientKey, std::shared_ptr<Client>>& Clients() {
  static auto* m = new std::map<ClientKey, std::shared_ptr<Client>>();  // lives with the process
  return *m;
}

class HubListener final : public Listener {
 public:
  explicit HubListener(std::unique_ptr<Hub> hub) : hub_(std::move(hub)) {}
  net::SocketAddr Addr() const override { return ToSocketAddr(hub_->local()); }
  error Close() override {
    hub_->Close();
    return nullptr;
  }

 private:
  std::unique_ptr<Hub> hub_;
};

}  // namespace

Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, const net::Destination& dest,
                                        std::shared_ptr<const MemoryStreamConfig> settings) {
  const tls::Config* tc = settings ? tls::ConfigFromStreamSettings(settings.get()) : nullptr;
  if (tc == nullptr) return errors::New("tls config is nil");
  const bool* datagram = ctx.Value(datagramKey);
  std::shared_ptr<Client> client;
  {
    std::lock_guard lk(clients_mu);
    auto& slot = Clients()[ClientKey{dest.NetAddr(), settings.get()}];
    if (!slot) {
      net::Destination udp = dest;
      udp.Network = net::UDP;
      auto addr = Resolve(udp);
      if (!addr.ok()) return addr.err();
      auto cfg = tls::GetTLSConfig(*tc, {tls::WithDestination(dest)});
      if (!cfg.ok()) return cfg.err();
      ClientOptions o;
      o.server = *addr;
      o.server_name = (*cfg)->ServerName;
      o.verify.roots = (*cfg)->RootCAs;
      o.verify.skip_chain_check = (*cfg)->InsecureSkipVerify;
      if ((*cfg)->VerifyPeerCertificate) {
        auto check = (*cfg)->VerifyPeerCertificate;
        o.verify.callback = [check](const tivane::platform::tls::PeerCertificates& p) -> tivane::platform::tls::Status {
          if (error e = check(p)) return tivane::platform::tls::Error(tivane::platform::tls::Code::kBadCertificate, e->Error());
          return tivane::platform::tls::Ok();
        };
      }
      if (const Config* hc = HysteriaConfig(*settings)) o.config = *hc;
      if (settings->QuicParams) o.params = *settings->QuicParams;
      o.final_mask = settings->FinalMask;
      o.dest = udp;
      slot = std::make_shared<Client>(std::move(o));
    }
    client = slot;
  }
  if (datagram != nullptr && *datagram) {
    auto s = client->Udp();
    if (!s.ok()) return s.err();
    return std::shared_ptr<net::Conn>(*s);
  }
  auto s = client->Stream();
  if (!s.ok()) return s.err();
  return std::shared_ptr<net::Conn>(*s);
}

Result<std::shared_ptr<Listener>> Listen(const Context& ctx, const net::Address& address, net::Port port,
                                         std::shared_ptr<const MemoryStreamConfig> settings, ConnHandler handler) {
  if (address.Family().IsDomain()) return errors::New("address is domain");
  const tls::Config* tc = settings ? tls::ConfigFromStreamSettings(settings.get()) : nullptr;
  if (tc == nullptr) return errors::New("tls config is nil");
  auto cfg = tls::GetTLSConfig(*tc, {tls::WithNextProto({"h3"})});
  if (!cfg.ok()) return cfg.err();
  // The served certificate for a hello without a name: QUIC's TLS takes one.
  auto served = (*cfg)->GetCertificate ? (*cfg)->GetCertificate(tls::ClientHelloInfo{})
                                       : Result<std::shared_ptr<const tls::TLSCertificate>>(nullptr);
  if (!served.ok()) return served.err();
  if (!*served || (*served)->Certificate.empty()) return errors::New("tls config has no certificate");
  auto server = std::make_shared<tivane::platform::tls::ServerConfig>();
  server->certificate.chain = (*served)->Certificate;
  server->certificate.key = (*served)->PrivateKey;
  server->alpn = (*cfg)->NextProtos.empty() ? std::vector<std::string>{"h3"} : (*cfg)->NextProtos;
  HubOptions o;
  std::string ip = address.String();
  if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  auto local = quic::Address::Parse(ip, port.Value());
  if (!local.ok()) return errors::New(local.error().message());
  o.local = *local;
  o.tls = server;
  if (const auto* v = ctx.Value(validatorKey)) o.validator = *v;
  if (const Config* hc = HysteriaConfig(*settings)) o.config = *hc;
  if (settings->QuicParams) o.params = *settings->QuicParams;
  o.final_mask = settings->FinalMask;
  // The hub hands connections over from its stream loop and, for UDP, under
  // the session table's lock: each is served on a task of its own.
  o.add_conn = [handler](std::shared_ptr<net::Conn> c) {
    common::task::Go([handler, c = std::move(c)]() mutable { handler(std::move(c)); });
  };
  auto hub = Hub::Listen(std::move(o));
  if (!hub.ok()) return hub.err();
  return std::shared_ptr<Listener>(std::make_shared<HubListener>(std::move(*hub)));
}

}  // namespace korrin::transport::internet::hysteria
