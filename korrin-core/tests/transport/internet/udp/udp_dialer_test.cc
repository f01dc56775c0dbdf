/*
 * Sends a datagram through the general dial function to a local hub and reads the hub's reply on
 * the same connection, which shows that the UDP transport is registered and works both ways. It
 * then creates the transport's config from the protocol name and checks its type.
 */
#include "transport/internet/udp/udp.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/internet/config.h"
#include "transport/internet/dialer.h"
#include "transport/internet/udp/config.pb.h"
#include "transport/internet/udp/hub.h"

namespace korrin::transport::internet::udp {
namespace {

namespace net = common::net;

// A view into the string, which must outlive it. The temporaries made from literals below last
// until the end of the full expression, and so through the call.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(UDPTransport, RegisteredDialerReachesAHub) {
  auto settings = std::make_shared<MemoryStreamConfig>();
  settings->SocketSettings = std::make_shared<SocketConfig>();
  auto hub = ListenUDP(Context(), net::LoopbackIPv4(), net::Port(0), settings);
  ASSERT_TRUE(hub.ok());
  net::Destination to{net::LoopbackIPv4(), net::Port((*hub)->Addr().Port()), net::UDP};

  // The dial path's UDP branch reaches this transport by its name.
  auto conn = internet::Dial(Context(), to, nullptr);
  ASSERT_TRUE(conn.ok()) << conn.err()->Error();
  ASSERT_EQ((*conn)->Write(Bytes("ping")).err, nullptr);
  std::optional<Packet> p = (*hub)->Receive().Recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Payload->String(), "ping");
  ASSERT_TRUE((*hub)->WriteTo(Bytes("pong"), p->Source).ok());
  // Larger than the reply, so the datagram is not cut and r.n gives its true length.
  std::string got(16, '\0');
  io::IOResult r = (*conn)->Read({reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(got.substr(0, r.n), "pong");
  (void)(*conn)->Close();

  auto made = CreateTransportConfig(kProtocolName);
  ASSERT_TRUE(made.ok());
  // The type is compared by its full name in the message descriptor, with no cast to the concrete
  // class.
  EXPECT_EQ((*made)->GetDescriptor()->full_name(), Config::descriptor()->full_name());
}

}  // namespace
}  // namespace korrin::transport::internet::udp
