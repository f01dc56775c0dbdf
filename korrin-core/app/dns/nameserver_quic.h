#pragma once

// DNS over QUIC (RFC 9250): one QUIC connection to the server from a system
// UDP socket ("quic+local"), each query message on a stream of its own with
// a two-byte length before it.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/dns/cache_controller.h"
#include "app/dns/nameserver.h"
#include "app/dns/server.h"
#include "common/net/destination.h"
#include "common/task/pool.h"
#include "platform/quic/connection.h"
#include "platform/sync/sync.h"
#include "platform/tls/root_store.h"

namespace korrin::app::dns {

// A lookup without a deadline of its own gets this long.
inline constexpr std::chrono::seconds kQUICDefaultDeadline{5};
inline constexpr std::chrono::seconds kQUICHandshakeTimeout{8};
inline constexpr std::uint16_t kQUICDefaultPort = 853;

struct QUICOptions {
  // Trust anchors for the server's chain; none: the system's store.
  std::shared_ptr<const tivane::platform::tls::RootStore> roots;
  common::clock::Clock* clock = &common::clock::System();
};

class QUICNameServer final : public CachedNameserver, public Server {
 public:
  using Connection = tivane::platform::quic::Connection;
  struct Stream {
    std::shared_ptr<Connection> conn;
    std::int64_t id = -1;
  };

  static Result<std::shared_ptr<QUICNameServer>> NewQUICNameServer(
      const ServerURL& url, bool disableCache, bool serveStale, std::uint32_t serveExpiredTTL,
      std::vector<std::uint8_t> clientIP, QUICOptions options = {});
  ~QUICNameServer() override;

  std::string Name() const override { return cacheController_->name(); }
  bool IsDisableCache() const override { return cacheController_->disableCache(); }
  const common::net::Destination& destination() const { return destination_; }
  features::dns::LookupResult QueryIP(const Context& ctx, const std::string& domain,
                                      const features::dns::IPOption& option) override;

  CacheController& getCacheController() override { return *cacheController_; }
  void sendQuery(const Context& ctx, std::shared_ptr<ErrorQueue> errs, const std::string& fqdn,
                 const features::dns::IPOption& option) override;

  Result<std::shared_ptr<Connection>> getConnection();
  Result<std::shared_ptr<Connection>> openConnection();
  Result<Stream> openStream(const Context& ctx);

 private:
  QUICNameServer(common::net::Destination destination, std::string name, bool disableCache, bool serveStale,
                 std::uint32_t serveExpiredTTL, std::vector<std::uint8_t> clientIP, QUICOptions options);
  void exchange(const Context& ctx, const std::shared_ptr<ErrorQueue>& errs, dnsRequest req,
                common::clock::TimePoint deadline);

  const common::net::Destination destination_;
  const std::vector<std::uint8_t> clientIP_;
  QUICOptions options_;
  common::clock::Clock& clk_;
  std::unique_ptr<CacheController> cacheController_;
  tivane::platform::sync::SharedMutex mu_;
  std::shared_ptr<Connection> connection_ GUARDED_BY(mu_);
  common::task::Pool tasks_;  // last: joined before the rest goes
};

}  // namespace korrin::app::dns
