#pragma once

// The client side of the transport on one server: dials QUIC with a
// Chrome-shaped hello, authenticates with one HTTP/3 request, installs the
// congestion choice, and then opens proxied streams and UDP sessions on the
// same connection. A client redials when its connection has ended.

#include <memory>
#include <mutex>
#include <optional>

#include "common/context/context.h"
#include "common/net/destination.h"
#include "common/signal/semaphore/semaphore.h"
#include "features/instance.h"
#include "platform/sync/sync.h"
#include "transport/internet/config.pb.h"
#include "transport/internet/final_mask_hook.h"
#include "transport/internet/hysteria/config.pb.h"
#include "transport/internet/hysteria/congestion_choice.h"
#include "transport/internet/hysteria/conn.h"

namespace korrin::transport::internet::hysteria {

struct ClientOptions {
  // Set: dialled in place of dest.
  quic::Address server;
  std::string server_name;
  tivane::platform::tls::VerifyOptions verify;
  Config config;
  QuicParams params = DefaultQuicParams();
  // With masks, the socket is the chain's UDP dial to dest.
  std::shared_ptr<const internet::FinalMask> final_mask;
  // Without masks, the socket is the system's, made with these settings
  // (interface, mark, dialer proxy); null for none.
  std::shared_ptr<const SocketConfig> socket;
  net::Destination dest;
  // The core instance whose dial made the client; once it stops, the
  // client is retired. None: never retired.
  std::optional<std::weak_ptr<features::InstanceHandle>> instance;
};

class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ~Client();
  // A proxied stream (its first write carries the frame type). Waiting for
  // another dial's connect, the connect itself and the authentication all
  // end with the context.
  Result<std::shared_ptr<StreamConn>> Stream(const Context& ctx = common::context::Background());
  // A UDP session, likewise.
  Result<std::shared_ptr<UdpSession>> Udp(const Context& ctx = common::context::Background());
  // 0 no connection, 1 alive, 2 ended.
  int status();
  void Close();
  // Closes an ended connection; with force any connection, and every later
  // Stream or Udp fails with "client is closed".
  void Clean(bool force);
  // Whether the instance that made the client has stopped.
  bool Orphaned() const;
  // The live connection (tests and measurements).
  std::shared_ptr<quic::Connection> connection();

 private:
  // Takes lock_ unless the context ends first (then its error).
  error Acquire(const Context& ctx);
  error Connect(const Context& ctx);  // lock_ held
  void CloseLocked() REQUIRES(mu_);   // lock_ held too

  ClientOptions options_;
  // One dial at a time; a waiter gives up when its context ends.
  common::signal::semaphore::Instance lock_{1};
  // The fields below change only with lock_ held too, so that a dial sees
  // them stay while it runs.
  tivane::platform::sync::Mutex mu_;
  bool forced_ GUARDED_BY(mu_) = false;
  std::shared_ptr<quic::Connection> conn_ GUARDED_BY(mu_);
  std::shared_ptr<SessionManager> udp_ GUARDED_BY(mu_);
};

}  // namespace korrin::transport::internet::hysteria
