/*
 * Turns the configured sniffing settings into the request a session carries, copying the flags and
 * compiling the exclusion lists into matchers.
 */
#include "app/proxyman/sniffing.h"

#include "common/geodata/domain_registry.h"
#include "common/geodata/ip_registry.h"

namespace korrin::app::proxyman {

Result<common::session::SniffingRequest> BuildSniffingRequest(const SniffingConfig* config) {
  common::session::SniffingRequest r;
  if (!config) return r;
  r.Enabled = config->enabled();
  r.OverrideDestinationForProtocol.assign(config->destination_override().begin(),
                                          config->destination_override().end());
  r.MetadataOnly = config->metadata_only();
  r.RouteOnly = config->route_only();
  // An empty list leaves its matcher unset. The lists are compiled even when sniffing is disabled,
  // so a bad rule is still reported as an error.
  if (!config->domains_excluded().empty()) {
    auto m = common::geodata::GlobalDomainRegistry().BuildDomainMatcher(
        {config->domains_excluded().begin(), config->domains_excluded().end()});
    if (!m.ok()) return m.err();
    r.ExcludeForDomain = *m;
  }
  if (!config->ips_excluded().empty()) {
    auto m = common::geodata::GlobalIPRegistry().BuildIPMatcher(
        {config->ips_excluded().begin(), config->ips_excluded().end()});
    // One failing list discards the whole request, including the domain matcher already built.
    if (!m.ok()) return m.err();
    r.ExcludeForIP = *m;
  }
  return r;
}

}  // namespace korrin::app::proxyman
