#include "proxy/freedom/system_resolver.h"

#include "features/dns/localdns/client.h"
#include "transport/internet/dns_skip_list.h"
#include "transport/internet/system_dialer.h"

namespace korrin::proxy::freedom {

features::dns::Client& SystemResolver() {
  static features::dns::Client* c = [] {
    features::dns::localdns::Options o;
    o.controllers = transport::internet::DialerControllersSnapshot;
    o.is_skipped = transport::internet::IsSkippedDNSServer;
    // Never destroyed: flows may still resolve while the process exits.
    return new features::dns::localdns::Client(std::move(o));
  }();
  return *c;
}

}  // namespace korrin::proxy::freedom
