#pragma once

// DNS over TCP (a two-byte length before each message): one connection per
// query message, through the core's routing ("tcp") or from a system socket
// ("tcp+local").

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dns/cache_controller.h"
#include "app/dns/nameserver.h"
#include "app/dns/server.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/task/pool.h"
#include "features/routing/dispatcher.h"

namespace korrin::app::dns {

// A lookup without a deadline of its own gets this long.
inline constexpr std::chrono::seconds kTCPDefaultDeadline{5};
// Query and reply each fit one buffer of this size.
inline constexpr std::size_t kTCPMessageBuffer = 8192;

// One framed reply read from a connection; `failure` names what went wrong.
struct TCPReply {
  std::vector<std::uint8_t> body;
  error cause;
  const char* failure = nullptr;
};
TCPReply ReadTCPReply(io::Reader& r);

// The query packed with its two-byte length before it, or what failed.
struct TCPFrame {
  std::vector<std::uint8_t> bytes;
  error cause;
  const char* failure = nullptr;
};
TCPFrame FrameTCPQuery(const tivane::platform::dns::Message& msg);

// What the stream transports (TCP, QUIC) share around their exchanges.
// Builds the lookup's messages and runs each on a task of its own with the
// lookup's deadline (now + fallback when it has none); a build failure is
// logged and posted once per wanted family.
using ExchangeFn = std::function<void(dnsRequest req, common::clock::TimePoint deadline)>;
void RunExchanges(const Context& ctx, const std::shared_ptr<ErrorQueue>& errs, const std::string& fqdn,
                  const features::dns::IPOption& option, BuildResult built, common::clock::Duration fallback,
                  common::clock::Clock& clk, common::task::Pool& tasks, const ExchangeFn& fn);

// One exchange's request context (the protocol named, the server's name
// never resolved again) and its failure path.
class StreamExchange {
 public:
  StreamExchange(const Context& ctx, std::shared_ptr<ErrorQueue> errs, const char* protocol,
                 common::clock::TimePoint deadline, common::clock::Clock& clk);
  ~StreamExchange() { cancel_(); }
  const Context& request() const { return request_; }
  // Logs the failure under the lookup's context and posts it.
  void fail(const error& cause, const char* what);
  void finish() { cancel_(); }

 private:
  Context ctx_;
  std::shared_ptr<ErrorQueue> errs_;
  Context request_;
  common::context::CancelFunc cancel_;
};

class TCPNameServer final : public CachedNameserver, public Server {
 public:
  using Dial = std::function<Result<std::shared_ptr<common::net::Conn>>(const Context&)>;

  // The routed form ("tcp"): flows through the dispatcher.
  static Result<std::shared_ptr<TCPNameServer>> NewTCPNameServer(
      const ServerURL& url, std::shared_ptr<features::routing::Dispatcher> dispatcher,
      bool disableCache, bool serveStale, std::uint32_t serveExpiredTTL,
      std::vector<std::uint8_t> clientIP, common::clock::Clock& clk = common::clock::System());
  // The local form ("tcp+local"): system sockets outside the routing.
  static Result<std::shared_ptr<TCPNameServer>> NewTCPLocalNameServer(
      const ServerURL& url, bool disableCache, bool serveStale, std::uint32_t serveExpiredTTL,
      std::vector<std::uint8_t> clientIP, common::clock::Clock& clk = common::clock::System());

  ~TCPNameServer() override { cacheController_->closeRefreshes(); }

  std::string Name() const override { return cacheController_->name(); }
  bool IsDisableCache() const override { return cacheController_->disableCache(); }
  const common::net::Destination& destination() const { return destination_; }
  features::dns::LookupResult QueryIP(const Context& ctx, const std::string& domain,
                                      const features::dns::IPOption& option) override;

  CacheController& getCacheController() override { return *cacheController_; }
  void sendQuery(const Context& ctx, std::shared_ptr<ErrorQueue> errs, const std::string& fqdn,
                 const features::dns::IPOption& option) override;

  // Tests replace how connections are opened.
  void setDial(Dial dial) { dial_ = std::move(dial); }

 private:
  TCPNameServer(common::net::Destination destination, const std::string& prefix, bool disableCache,
                bool serveStale, std::uint32_t serveExpiredTTL, std::vector<std::uint8_t> clientIP,
                common::clock::Clock& clk);
  void exchange(const Context& ctx, const std::shared_ptr<ErrorQueue>& errs, dnsRequest req,
                common::clock::TimePoint deadline);

  const common::net::Destination destination_;
  const std::vector<std::uint8_t> clientIP_;
  common::clock::Clock& clk_;
  std::unique_ptr<CacheController> cacheController_;
  std::atomic<std::uint32_t> reqID_{0};
  Dial dial_;
  common::task::Pool tasks_;  // last: joined before the rest goes
};

}  // namespace korrin::app::dns
