#pragma once

#include "common/buf/buffer.h"
#include "common/net/destination.h"

namespace korrin::transport::internet::udp {

// One datagram. Whoever holds the packet owns the payload.
struct Packet {
  common::buf::BufferPtr Payload;
  common::net::Destination Source;
  // Set only by a hub that reads original destinations; else invalid.
  common::net::Destination Target;
};

}  // namespace korrin::transport::internet::udp
