#include "transport/internet/hysteria/transport.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "common/clock/periodic.h"
#include "common/errors/errors.h"
#include "common/task/pool.h"
#include "features/instance.h"
#include "platform/sync/sync.h"
#include "transport/internet/hysteria/client.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/tls_config.h"

namespace korrin::transport::internet::hysteria {

namespace errors = common::errors;
using namespace std::chrono_literals;

namespace {

const Config* HysteriaConfig(const MemoryStreamConfig& s) { return dynamic_cast<const Config*>(s.ProtocolSettings.get()); }

// One client per server and stream settings object. The key holds the
// settings object itself: compared by identity, it must stay alive while
// its entry does, or a new object at the same address would find the old
// client.
struct ClientKey {
  std::string dest;
  std::shared_ptr<const MemoryStreamConfig> settings;
  bool operator<(const ClientKey& o) const {
    return std::tie(dest, settings) < std::tie(o.dest, o.settings);
  }
};

class ClientManager {
 public:
  ClientManager() : cleaner_(1s, [this] { return Tick(); }) {}

  // The client for the key, made with the given builder when absent. The
  // builder may read files or look names up, so it runs outside the lock;
  // when two dials race, the first one stored wins.
  template <class Make>
  Result<std::shared_ptr<Client>> Get(const ClientKey& key, Make&& make) {
    {
      tivane::platform::sync::ReaderLock lk(mu_);
      if (auto it = clients_.find(key); it != clients_.end()) return it->second;
    }
    auto made = make();
    if (!made.ok()) return made.err();
    tivane::platform::sync::WriterLock lk(mu_);
    if (retired_) return errors::New("client is closed");
    return clients_.emplace(key, *made).first->second;
  }

  // At exit: no pass runs any more and every client is closed, its QUIC
  // threads joined, whether or not an instance ever retires it; later dials
  // are refused.
  void RetireAll() {
    (void)cleaner_.Close();
    {
      tivane::platform::sync::MutexLock lk(pass_mu_);
      pass_done_.wait(lk, [this] { return !cleaning_; });
    }
    std::map<ClientKey, std::shared_ptr<Client>> all;
    {
      tivane::platform::sync::WriterLock lk(mu_);
      retired_ = true;
      all.swap(clients_);
    }
    for (auto& [key, client] : all) client->Clean(true);
  }

  void StartCleaner() {
    std::call_once(started_, [this] { (void)cleaner_.Start(); });
  }

 private:
  // Timer callbacks must be short: the pass, which may wait for a client's
  // dial, runs on a task of its own, one at a time.
  error Tick() {
    if (!cleaning_.exchange(true)) {
      try {
        common::task::Go([this] {
          Clean();
          PassEnded();
        });
      } catch (const std::system_error&) {
        PassEnded();  // no task to be had now: the next tick tries again
      }
    }
    return nullptr;
  }

  void PassEnded() {
    {
      tivane::platform::sync::MutexLock lk(pass_mu_);
      cleaning_ = false;
    }
    pass_done_.notify_all();
  }

  void Clean() {
    std::vector<std::pair<ClientKey, std::shared_ptr<Client>>> copy;
    {
      tivane::platform::sync::ReaderLock lk(mu_);
      copy.assign(clients_.begin(), clients_.end());
    }
    for (auto& [key, client] : copy) {
      const bool force = client->Orphaned();
      client->Clean(force);
      if (!force) continue;
      tivane::platform::sync::WriterLock lk(mu_);
      if (auto it = clients_.find(key); it != clients_.end() && it->second == client)
        clients_.erase(it);
    }
  }

  tivane::platform::sync::SharedMutex mu_;
  std::map<ClientKey, std::shared_ptr<Client>> clients_ GUARDED_BY(mu_);
  bool retired_ GUARDED_BY(mu_) = false;
  std::atomic<bool> cleaning_{false};  // a pass is under way; set false under pass_mu_
  tivane::platform::sync::Mutex pass_mu_;
  tivane::platform::sync::CondVar pass_done_;
  std::once_flag started_;
  common::clock::Periodic cleaner_;
};

ClientManager& Clients() {
  // The pool is made first so that it is destroyed after the retirement
  // below: a pass it runs at exit is waited for.
  common::task::DefaultPool();
  static auto* m = new ClientManager();  // lives with the process: a dial at exit still finds it
  // Its clients do not: no QUIC thread of theirs runs on into the exit.
  static const struct Retire {
    ~Retire() { m->RetireAll(); }
  } retire;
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
  ClientManager& manager = Clients();
  manager.StartCleaner();
  net::Destination udp = dest;
  udp.Network = net::UDP;
  auto client =
      manager.Get(ClientKey{udp.NetAddr(), settings}, [&]() -> Result<std::shared_ptr<Client>> {
        auto cfg = tls::GetTLSConfig(*tc, {tls::WithDestination(dest)});
        if (!cfg.ok()) return cfg.err();
        ClientOptions o;
        o.server_name = (*cfg)->ServerName;
        o.verify.roots = (*cfg)->RootCAs;
        o.verify.skip_chain_check = (*cfg)->InsecureSkipVerify;
        if ((*cfg)->VerifyPeerCertificate) {
          auto check = (*cfg)->VerifyPeerCertificate;
          o.verify.callback = [check](const tivane::platform::tls::PeerCertificates& p)
              -> tivane::platform::tls::Status {
            if (error e = check(p))
              return tivane::platform::tls::Error(tivane::platform::tls::Code::kBadCertificate,
                                                  e->Error());
            return tivane::platform::tls::Ok();
          };
        }
        if (const Config* hc = HysteriaConfig(*settings)) o.config = *hc;
        if (settings->QuicParams) o.params = *settings->QuicParams;
        o.final_mask = settings->FinalMask;
        o.socket = settings->SocketSettings;
        o.dest = udp;
        if (ctx.Value(features::kInstanceKey)) o.instance = features::InstanceFromContext(ctx);
        return std::make_shared<Client>(std::move(o));
      });
  if (!client.ok()) return client.err();
  if (datagram != nullptr && *datagram) {
    auto s = (*client)->Udp(ctx);
    if (!s.ok()) return s.err();
    return std::shared_ptr<net::Conn>(*s);
  }
  auto s = (*client)->Stream(ctx);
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
  if (!local.ok()) return errors::New(local.err().message());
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
