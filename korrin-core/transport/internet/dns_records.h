#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/destination.h"
#include "transport/internet/config.pb.h"

// Rewriting a domain destination from its SRV or TXT records
// (address_port_strategy). These records come from the operating system's
// resolver, never from the core's DNS client.
namespace korrin::transport::internet {

namespace net = common::net;

struct SRVRecord {
  std::string target;  // as the server wrote it, with its trailing dot
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
};

// Looks up SRV and TXT records. Safe to call from several threads at once.
class RecordResolver {
 public:
  virtual ~RecordResolver() = default;
  // _service._proto.name, in the order the records are to be tried.
  virtual Result<std::vector<SRVRecord>> LookupSRV(const Context& ctx, std::string_view service,
                                                   std::string_view proto,
                                                   std::string_view name) = 0;
  // Each record's strings joined into one text.
  virtual Result<std::vector<std::string>> LookupTXT(const Context& ctx,
                                                     std::string_view name) = 0;
};

// The system's resolver: the name servers of /etc/resolv.conf, read at each
// lookup so that a changed network is followed.
RecordResolver& SystemRecordResolver();

// The destination the records give, or none when nothing is rewritten (an
// IP destination, strategy None, no TXT record with a usable port). Errors:
// "unknown AddressPortStrategy", "invalid address format<domain>", "failed to
// lookup SRV record" and the TXT lookup's failure, each wrapping its cause.
Result<std::optional<net::Destination>> RewriteFromRecords(const Context& ctx,
                                                           const net::Destination& dest,
                                                           AddressPortStrategy strategy,
                                                           RecordResolver& resolver);

}  // namespace korrin::transport::internet
