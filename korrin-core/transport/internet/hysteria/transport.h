#pragma once

// The "hysteria" transport in the core's registry: Dial keeps one Client per
// server and stream settings object and hands out streams, or UDP sessions
// when the dial context says so; Listen runs a Hub with the inbound's
// accounts from the listen context.

#include <memory>

#include "common/context/context.h"
#include "transport/internet/dialer.h"
#include "transport/internet/hysteria/hub.h"
#include "transport/internet/listener.h"

namespace korrin::transport::internet::hysteria {

// Dial context: true asks for a UDP session instead of a stream.
inline constexpr common::context::Key<bool> datagramKey{"hysteria datagram"};
// Listen context: the inbound's accounts.
inline constexpr common::context::Key<std::shared_ptr<const AccountValidator>> validatorKey{"hysteria validator"};

Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, const net::Destination& dest,
                                        std::shared_ptr<const MemoryStreamConfig> settings);
Result<std::shared_ptr<Listener>> Listen(const Context& ctx, const net::Address& address, net::Port port,
                                         std::shared_ptr<const MemoryStreamConfig> settings, ConnHandler handler);

}  // namespace korrin::transport::internet::hysteria
