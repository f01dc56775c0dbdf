#pragma once

#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "features/outbound/outbound.h"

namespace korrin::transport::internet {

namespace net = common::net;

// A connection to dest carried by another outbound handler: the handler's
// Dispatch runs on a task of its own over two pipes, with a new outbound
// entry {Target dest, Tag tag} appended to the session's list. Cancelling
// ctx does not end the flow; closing the connection does (the uplink writer,
// then the downlink writer). Reads are a byte stream for TCP and one
// datagram each otherwise.
std::shared_ptr<net::Conn> DialThroughHandler(const Context& ctx, const net::Destination& dest,
                                              std::shared_ptr<features::outbound::Handler> handler,
                                              const std::string& tag);

}  // namespace korrin::transport::internet
