/*
 * Lets a datagram socket serve as a byte reader and writer by forwarding each call as one
 * datagram.
 */
#include "common/net/packet_conn.h"

namespace korrin::common::net {

io::IOResult PacketConnWrapper::Read(std::span<std::uint8_t> p) {
  ReadFromResult r = PacketConn->ReadFrom(p);
  return {r.n, std::move(r.err)};
}

io::IOResult PacketConnWrapper::Write(std::span<const std::uint8_t> p) {
  return PacketConn->WriteTo(p, Dest);
}

}  // namespace korrin::common::net
