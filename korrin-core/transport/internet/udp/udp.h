#pragma once

#include <memory>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "transport/internet/config.h"

// The "udp" transport: its settings creator and dialer are registered under
// kProtocolName at process start.
namespace korrin::transport::internet::udp {

extern const char* const kProtocolName;

// A datagram socket towards dest from the outbound dial path (domain
// strategy, dialer proxy, socket options of settings, which may be null).
Result<std::shared_ptr<common::net::Conn>> Dial(const Context& ctx,
                                                const common::net::Destination& dest,
                                                std::shared_ptr<const MemoryStreamConfig> settings);

}  // namespace korrin::transport::internet::udp
