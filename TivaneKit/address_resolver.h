#pragma once

// The gateway as a literal IPv4 address: the tunnel's parameter text and the
// helper's host route take nothing else, while a lease may name the gateway
// by host name. The lookup blocks, so it runs on a pool thread.

#include <string>

#include "platform/async/offload.h"
#include "platform/async/task.h"

namespace tivane::kit {

struct AddressResolver {
  static constexpr size_t kMaxNameLength = 253;

  // IPv4 text passes unchanged without a lookup. Throws local(ipv4Required)
  // for an empty or over-long name, a name without an IPv4 address or an
  // unusable first answer; network when the resolver fails otherwise.
  static platform::async::Task<std::string> ipv4(std::string address);
  static platform::async::Task<std::string> ipv4(std::string address,
                                                 platform::async::OffloadPool& pool);
  // The lookup itself, blocking.
  static std::string lookup(const std::string& name);
};

}  // namespace tivane::kit
