#pragma once

// Plain DNS over UDP to one server. Queries travel as routed flows through
// the core's UDP dispatcher; replies are matched by id, question and sender.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/dns/cache_controller.h"
#include "app/dns/server.h"
#include "common/clock/periodic.h"
#include "common/net/destination.h"
#include "features/routing/dispatcher.h"
#include "platform/sync/sync.h"
#include "transport/internet/udp/dispatcher.h"

namespace korrin::app::dns {

// A pending query's life; later replies are "cannot find the pending request".
inline constexpr std::chrono::seconds kPendingRequestLife{8};
inline constexpr std::chrono::seconds kRequestsCleanupInterval{60};
// Queries waiting for a reply at most; a full table refuses new ones.
inline constexpr std::size_t kMaxPendingRequests = 4096;

class ClassicNameServer final : public CachedNameserver, public Server {
 public:
  ClassicNameServer(const common::net::Address& address, common::net::Port port,
                    std::shared_ptr<features::routing::Dispatcher> dispatcher, bool disableCache,
                    bool serveStale, std::uint32_t serveExpiredTTL,
                    std::vector<std::uint8_t> clientIP = {},
                    common::clock::Clock& clk = common::clock::System());
  ~ClassicNameServer() override;

  std::string Name() const override { return cacheController_->name(); }
  bool IsDisableCache() const override { return cacheController_->disableCache(); }
  const common::net::Destination& address() const { return address_; }
  features::dns::LookupResult QueryIP(const Context& ctx, const std::string& domain,
                                      const features::dns::IPOption& option) override;
  void Close() override;

  CacheController& getCacheController() override { return *cacheController_; }
  void sendQuery(const Context& ctx, std::shared_ptr<ErrorQueue> errs, const std::string& fqdn,
                 const features::dns::IPOption& option) override;

  void HandleResponse(const Context& ctx, transport::internet::udp::Packet packet);
  error RequestsCleanup();
  std::size_t pending();

 private:
  struct udpDnsRequest {
    dnsRequest req;
    Context ctx;
  };
  bool addPendingRequest(udpDnsRequest r);
  void send(const udpDnsRequest& r, const std::shared_ptr<ErrorQueue>& errs);

  const common::net::Destination address_;
  const std::vector<std::uint8_t> clientIP_;
  common::clock::Clock& clk_;
  std::unique_ptr<CacheController> cacheController_;

  tivane::platform::sync::SharedMutex mu_;
  std::map<std::uint16_t, udpDnsRequest> requests_ GUARDED_BY(mu_);

  std::unique_ptr<transport::internet::udp::Dispatcher> udpServer_;
  std::unique_ptr<common::clock::Periodic> requestsCleanup_;  // last: stopped first
};

}  // namespace korrin::app::dns
