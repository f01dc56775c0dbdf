#pragma once

#include <memory>

#include "common/base/result.h"
#include "common/context/context.h"
#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/net/port.h"
#include "transport/internet/config.h"
#include "transport/internet/listener.h"
#include "transport/internet/tcp/config.pb.h"

// The "tcp" transport: the default transport of stream settings. It
// registers itself (settings, dialer and listener under "tcp") at process
// start once its dialer is linked in.
namespace korrin::transport::internet::tcp {

namespace net = common::net;

// True once registered. A program that reaches the transport only through
// the registries calls it, so that a static link keeps the transport.
bool Registered();

// The raw connection from DialSystem with the settings' security on it
// (TLS or REALITY, as registered) and the header authenticator, if any.
// Errors: "failed to dial to dest" wrapping the socket's failure; the
// security layer's error unchanged; "failed to get header settings" and
// "failed to create header authenticator". The raw connection is closed on
// every failure after it was made, unless the security layer took it.
Result<std::shared_ptr<net::Conn>> Dial(const Context& ctx, const net::Destination& dest,
                                        std::shared_ptr<const MemoryStreamConfig> settings);

// Listens on address:port (port 0: a Unix socket at the address's domain
// text) and hands each accepted, secured connection to handler on a task of
// its own. Errors: "failed to listen <network> on <address>:<port>",
// "invalid header settings" (decoding) and "invalid header settings."
// (creating), each wrapping the cause.
Result<std::shared_ptr<Listener>> ListenTCP(const Context& ctx, const net::Address& address,
                                            net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> settings,
                                            ConnHandler handler);

// The destination a NAT redirect replaced, for an accepted connection.
// "failed to get destination" wrapping the cause.
Result<net::Destination> GetOriginalDestination(net::Conn& conn);

}  // namespace korrin::transport::internet::tcp
