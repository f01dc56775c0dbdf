#pragma once

// The server side of the transport: a QUIC listener whose connections
// speak HTTP/3 until one POST https://hysteria/auth carries a good
// credential. Until then, and for every other request, the masquerade
// answers. On an authenticated connection, streams that begin with the frame
// type 0x401 and datagram sessions are handed to the inbound's handler.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/sync/sync.h"
#include "transport/internet/config.pb.h"
#include "transport/internet/final_mask_hook.h"
#include "transport/internet/hysteria/auth.h"
#include "transport/internet/hysteria/config.pb.h"
#include "transport/internet/hysteria/congestion_choice.h"
#include "transport/internet/hysteria/conn.h"
#include "transport/internet/hysteria/masquerade.h"

namespace korrin::transport::internet::hysteria {

// The inbound's accounts.
class AccountValidator {
 public:
  virtual ~AccountValidator() = default;
  virtual size_t Count() const = 0;
  // The account that this credential names, or null.
  virtual User Lookup(const std::string& auth) const = 0;
};

struct HubOptions {
  quic::Address local;
  Config config;
  QuicParams params = DefaultQuicParams();
  std::shared_ptr<const tivane::platform::tls::ServerConfig> tls;  // ALPN "h3" when it lists none
  std::shared_ptr<const AccountValidator> validator;              // none: the shared secret alone
  std::function<void(std::shared_ptr<net::Conn>)> add_conn;
  std::shared_ptr<AuthLimiter> limiter = std::make_shared<AuthLimiter>();
  // With masks, the socket is the chain's packet listen on local.
  std::shared_ptr<const internet::FinalMask> final_mask;
};

class Hub {
 public:
  static Result<std::unique_ptr<Hub>> Listen(HubOptions options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  quic::Address local() const;
  void Close();

 private:
  struct PerConn {
    tivane::platform::sync::Mutex mu;
    bool auth GUARDED_BY(mu) = false;
    User user GUARDED_BY(mu);
    std::shared_ptr<SessionManager> udp GUARDED_BY(mu);
  };
  Hub() = default;
  void Handle(quic::Connection& conn, const quic::HttpRequest& request,
              std::shared_ptr<quic::Http3Responder> responder);
  // The authentication's reply, or none when the masquerade answers.
  std::optional<quic::HttpResponse> Authenticate(quic::Connection& conn,
                                                 const quic::HttpRequest& request);
  std::shared_ptr<PerConn> StateOf(quic::Connection& conn);
  void AcceptLoop();
  void Serve(std::shared_ptr<quic::Connection> conn);

  HubOptions options_;
  std::shared_ptr<const Masquerade> masquerade_;
  std::unique_ptr<quic::Listener> listener_;
  tivane::platform::sync::Mutex mu_;
  std::map<const quic::Connection*, std::shared_ptr<PerConn>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> servers_ GUARDED_BY(mu_);
  std::atomic<bool> closing_{false};
  std::thread acceptor_;
};

// The QUIC settings of a side from its parameters, with the defaults.
quic::Settings QuicSettings(const QuicParams& params, bool server);

}  // namespace korrin::transport::internet::hysteria
