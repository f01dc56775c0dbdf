#pragma once

// DNS over HTTPS (POST, application/dns-message) over HTTP/2: through the
// core's routing ("https", "h2c") or from a system socket ("https+local",
// "h2c+local"); TLS from the core's browser-like client.

#include <memory>
#include <string>
#include <vector>

#include "app/dns/cache_controller.h"
#include "app/dns/h2_client.h"
#include "app/dns/nameserver.h"
#include "app/dns/server.h"
#include "common/task/pool.h"
#include "platform/tls/root_store.h"

namespace korrin::app::dns {

// A lookup without a deadline of its own gets this long.
inline constexpr std::chrono::seconds kDoHDefaultDeadline{5};

struct DoHOptions {
  // Trust anchors for the server's chain; none: the system's store.
  std::shared_ptr<const tivane::platform::tls::RootStore> roots;
  common::clock::Clock* clock = &common::clock::System();
};

// A POST of msg to the server's path, with the browser-like headers of a
// fetch and random padding.
h2::Request DoHRequest(const ServerURL& url, std::vector<std::uint8_t> msg);

class DoHNameServer final : public CachedNameserver, public Server {
 public:
  // dispatcher: the routed forms' ("https", "h2c"); the "+local" forms dial
  // system sockets.
  DoHNameServer(const ServerURL& url, std::shared_ptr<features::routing::Dispatcher> dispatcher, bool h2c,
                bool disableCache, bool serveStale, std::uint32_t serveExpiredTTL,
                std::vector<std::uint8_t> clientIP, DoHOptions options = {});
  ~DoHNameServer() override;

  std::string Name() const override { return cacheController_->name(); }
  bool IsDisableCache() const override { return cacheController_->disableCache(); }
  features::dns::LookupResult QueryIP(const Context& ctx, const std::string& domain,
                                      const features::dns::IPOption& option) override;
  void Close() override;

  CacheController& getCacheController() override { return *cacheController_; }
  void sendQuery(const Context& ctx, std::shared_ptr<ErrorQueue> errs, const std::string& fqdn,
                 const features::dns::IPOption& option) override;

  // One exchange: the reply's bytes, or why there is none.
  Result<std::vector<std::uint8_t>> dohHTTPSContext(const Context& ctx, std::vector<std::uint8_t> msg);
  const std::string& url() const { return dohURL_; }
  bool HasConnection() { return pool_->HasConn(); }

 private:
  Result<std::shared_ptr<common::net::Conn>> dial(const Context& ctx);

  const ServerURL url_;
  const std::string dohURL_;
  const std::shared_ptr<features::routing::Dispatcher> dispatcher_;
  const bool local_;  // a system socket instead of a routed flow
  const bool h2c_;
  const std::vector<std::uint8_t> clientIP_;
  const DoHOptions options_;
  std::unique_ptr<CacheController> cacheController_;
  std::unique_ptr<h2::Pool> pool_;
  common::task::Pool tasks_;  // last: joined before the rest goes
};

}  // namespace korrin::app::dns
