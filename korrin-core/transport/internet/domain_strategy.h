#pragma once

#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/net/address.h"
#include "features/dns/dns.h"
#include "transport/internet/config.pb.h"

namespace korrin::transport::internet {

// The addresses of domain by the strategy's families, through the core's DNS
// client (InitSystemDialer). With a local address only its own family is
// asked. When that answer is empty or failed, the strategy has a fallback
// family and there is no local address, the fallback family is asked once
// and its answer stands. Errors: "DNS client not initialized", the client's
// failure unchanged, "empty response" for an empty answer.
Result<std::vector<common::net::Address>> LookupForIP(const std::string& domain,
                                                      DomainStrategy strategy,
                                                      const common::net::Address& local);
// The same through the given client (none: not initialized).
Result<std::vector<common::net::Address>> LookupForIP(features::dns::Client* client,
                                                      const std::string& domain,
                                                      DomainStrategy strategy,
                                                      const common::net::Address& local);

}  // namespace korrin::transport::internet
