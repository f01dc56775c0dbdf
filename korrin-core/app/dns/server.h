#pragma once

// What every name-server transport offers the DNS client.

#include <string>

#include "common/context/context.h"
#include "features/dns/dns.h"

namespace korrin::app::dns {

class Server {
 public:
  virtual ~Server() = default;
  // True when the transport keeps no answer cache.
  virtual bool IsDisableCache() const = 0;
  // Shown in logs; also the name of the transport's cache.
  virtual std::string Name() const = 0;
  // Ends no later than ctx's deadline; a response code travels as an
  // RCodeError in the error.
  virtual features::dns::LookupResult QueryIP(const Context& ctx, const std::string& domain,
                                              const features::dns::IPOption& option) = 0;
  // Releases what the transport holds open; the DNS client calls it once.
  virtual void Close() {}
};

}  // namespace korrin::app::dns
