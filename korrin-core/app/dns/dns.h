#pragma once

// The core's DNS client feature: static hosts first, then the configured
// name servers, chosen per name by their domain rules and asked one after
// another or in parallel groups.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/dns/cache_controller.h"
#include "app/dns/config.pb.h"
#include "app/dns/hosts.h"
#include "app/dns/nameserver.h"
#include "app/dns/script.h"
#include "common/geodata/domain_matcher.h"
#include "features/dns/dns.h"
#include "features/dns/own_link.h"
#include "features/routing/dispatcher.h"

namespace korrin::app::dns {

class DNS final : public features::dns::Client,
                  public features::dns::OwnLinkVerifier,
                  public std::enable_shared_from_this<DNS> {
 public:
  struct DomainMatcherInfo {
    std::uint16_t clientIdx = 0;
    std::string domainRule;
  };

  // dispatcher carries the routed servers' own queries; factory makes each
  // server's transport.
  static Result<std::shared_ptr<DNS>> New(const Context& ctx, const Config& config,
                                          std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                          const ServerFactory& factory = NewServer);
  ~DNS() override;

  error Start() override;
  // Closes every server's transport; lookups afterwards fail at the transports.
  error Close() override;

  features::dns::LookupResult LookupIP(const std::string& domain,
                                       const features::dns::IPOption& option) override;
  // True for a flow that one of the servers opened for its own query.
  bool IsOwnLink(const Context& ctx) const override;
  bool MayUseSystemResolver() const;
  // Preloads korrin.dns for this feature's own script: the servers, no Query
  // (a DNS script cannot enter the DNS client again).
  void registerLua(lua_State* L) const;
  LuaDNSModule luaModule() const;

  // The servers for one name, in the order they are asked.
  std::vector<std::shared_ptr<app::dns::Client>> sortClients(const std::string& domain) const;
  const std::vector<std::shared_ptr<app::dns::Client>>& clients() const { return clients_; }

 private:
  features::dns::LookupResult serialQuery(const std::string& domain,
                                          const features::dns::IPOption& option) const;
  features::dns::LookupResult parallelQuery(const std::string& domain,
                                            const features::dns::IPOption& option) const;

  Context ctx_;
  features::dns::IPOption ipOption_;
  bool checkSystem_ = false;
  std::shared_ptr<StaticHosts> hosts_;
  std::vector<std::shared_ptr<app::dns::Client>> clients_;
  std::shared_ptr<common::geodata::DomainMatcher> domainMatcher_;
  std::vector<DomainMatcherInfo> matcherInfos_;
  bool disableFallback_ = false;
  bool disableFallbackIfMatch_ = false;
  bool enableParallelQuery_ = false;
  std::unique_ptr<ScriptEngine> script_;
};

// Merges the failures of every server asked for one name into the lookup's error.
error mergeQueryErrors(const std::string& domain, const std::vector<error>& errs);

// Keeps the package's configuration creators in a static link.
void LinkConfig();

}  // namespace korrin::app::dns
