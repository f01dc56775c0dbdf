#include "transport/internet/fake_packet_conn.h"

#include "common/net/address.h"

namespace korrin::transport::internet {

net::ReadFromResult FakePacketConn::ReadFrom(std::span<std::uint8_t> p) {
  io::IOResult r = conn_->Read(p);
  net::SocketAddr remote = conn_->RemoteAddr();
  // The same IP and port as a UDP address; a non-IP peer gives none.
  net::SocketAddr from = net::IPSocketAddr(net::SocketAddr::Kind::UDP, remote.IP(), remote.Port());
  return {r.n, from, std::move(r.err)};
}

net::SocketAddr FakePacketConn::LocalAddr() const {
  return net::IPSocketAddr(net::SocketAddr::Kind::UDP, net::UnspecifiedIPv4().IPView(), 0);
}

}  // namespace korrin::transport::internet
