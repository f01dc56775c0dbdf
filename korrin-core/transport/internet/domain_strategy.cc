/*
 * Resolves a domain by turning the strategy and the local address into the IPv4 and IPv6 switches
 * of a DNS query, with at most one further query for the fallback families.
 */
#include "transport/internet/domain_strategy.h"

#include "common/errors/errors.h"
#include "transport/internet/config.h"
#include "transport/internet/dial_system.h"

namespace korrin::transport::internet {

namespace errors = common::errors;

Result<std::vector<net::Address>> LookupForIP(const std::string& domain, DomainStrategy strategy,
                                              const net::Address& local) {
  // The local shared_ptr keeps the client alive during the lookup, even if its slot is released
  // meanwhile.
  std::shared_ptr<features::dns::Client> client = SystemDNSClient();
  return LookupForIP(client.get(), domain, strategy, local);
}

Result<std::vector<net::Address>> LookupForIP(features::dns::Client* client,
                                              const std::string& domain, DomainStrategy strategy,
                                              const net::Address& local) {
  if (!client) return error(errors::New("DNS client not initialized"));
  features::dns::IPOption opt;
  if (local.IsNone()) {
    opt.IPv4Enable = PreferIP4(strategy);
    opt.IPv6Enable = PreferIP6(strategy);
  } else {
    // Preferred and fallback families are merged here, then limited to the local one. With an IPv4
    // local address, a strategy preferring IPv6 with IPv4 fallback asks for IPv4 at once, so the
    // retry below isn't needed.
    opt.IPv4Enable = local.Family().IsIPv4() && (PreferIP4(strategy) || FallbackIP4(strategy));
    opt.IPv6Enable = local.Family().IsIPv6() && (PreferIP6(strategy) || FallbackIP6(strategy));
  }
  features::dns::LookupResult r = client->LookupIP(domain, opt);
  if ((r.err || r.ips.empty()) && HasFallback(strategy) && local.IsNone()) {
    features::dns::IPOption fallback{FallbackIP4(strategy), FallbackIP6(strategy), false};
    // The second result replaces the first, including its error.
    r = client->LookupIP(domain, fallback);
  }
  if (r.err) return r.err;
  if (r.ips.empty()) return features::dns::ErrEmptyAnswer();
  return std::move(r.ips);
}

}  // namespace korrin::transport::internet
