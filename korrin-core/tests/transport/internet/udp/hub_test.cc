/*
 * Tests the UDP hub over real loopback sockets: where it may listen, traffic in both directions,
 * its bounded queue and the original destination of a datagram. A hub listens on port 0 and the
 * test reads the chosen port from its address; a plain kernel socket sends there, and the packets
 * come out of the hub's queue. The hub fills that queue on its own, so a test that depends on what
 * is in it first waits for the kernel's buffer to empty. Receiving blocks while the queue is open
 * and empty, so the tests do it only when a packet is due or the hub is closed.
 */
#include "transport/internet/udp/hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/net/address.h"
#include "common/net/destination.h"
#include "transport/internet/udp/udp_msg.h"

namespace korrin::transport::internet::udp {
namespace {

using namespace std::chrono_literals;
namespace net = common::net;

// Socket settings are present even with the flag off, so the flag is the only thing that differs
// between callers.
std::shared_ptr<const MemoryStreamConfig> Settings(bool orig_dest = false) {
  auto s = std::make_shared<MemoryStreamConfig>();
  auto sock = std::make_shared<SocketConfig>();
  sock->set_receive_original_dest_address(orig_dest);
  s->SocketSettings = sock;
  return s;
}

// A plain kernel UDP socket on 127.0.0.1, the hub's peer.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero from the initializer, so the kernel picks a free one at bind, and Port()
    // reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Limits Recv to five seconds, so a reply that never comes fails a comparison and does not
    // block the run.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { ::close(fd_); }
  std::uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // A failed assertion leaves only this function, and the calling test goes on. Empty data is
  // still sent, as a datagram of length zero.
  void SendTo(const std::string& ip, std::uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
  }
  std::string Recv() {
    char b[2048];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    return n < 0 ? "<none>" : std::string(b, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

// Bytes the kernel still holds for a local UDP port (IPv4 sockets).
long RxQueue(std::uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // the heading
  while (std::getline(f, line)) {
    unsigned local = 0;
    unsigned long tx = 0, rx = 0;
    // The fields are slot, local address and port, remote address and port, state, then the send
    // and receive queues, in hex except for the slot. A local field ending in :0035 with queues
    // 00000000:00000300 gives port 53 and 768 bytes. Skipped fields are not counted by sscanf, so
    // a full match is 3.
    if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %*x %lx:%lx", &local, &tx, &rx) == 3 &&
        local == port) {
      return static_cast<long>(rx);
    }
  }
  // No socket on that port. Drained waits only while the value is above zero, so it takes this as
  // empty.
  return -1;
}

// Until the kernel has handed every datagram to the hub, and a moment for
// the hub to queue or drop the last one.
void Drained(std::uint16_t port) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (RxQueue(port) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
}

TEST(UDPHub, ListenAddresses) {
  auto hub = ListenUDP(Context(), net::DomainAddress("localhost"), net::Port(0), Settings());
  ASSERT_TRUE(hub.ok()) << hub.err()->Error();
  // rfind from position 0 is a prefix test; the port after the colon is the kernel's choice and
  // cannot be compared.
  EXPECT_EQ((*hub)->Addr().String().rfind("127.0.0.1:", 0), 0u) << (*hub)->Addr().String();

  auto named = ListenUDP(Context(), net::DomainAddress("example.com"), net::Port(0), Settings());
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.err()->Error(),
            "transport/internet/udp: domain address is not allowed for listening: example.com");

  // Null stream settings must give an error, even with a valid address.
  auto bare = ListenUDP(Context(), net::LoopbackIPv4(), net::Port(0), nullptr);
  EXPECT_FALSE(bare.ok());

  // An address this machine does not have: the listener's own error.
  std::uint8_t test_net[] = {192, 0, 2, 1};
  auto absent = ListenUDP(Context(), net::IPAddress(test_net), net::Port(0), Settings());
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.err()->Error().find("bind"), std::string::npos) << absent.err()->Error();
}

TEST(UDPHub, ReceivesFromAndWritesToAKernelSocket) {
  auto hub = ListenUDP(Context(), net::LoopbackIPv4(), net::Port(0), Settings());
  ASSERT_TRUE(hub.ok());
  Peer peer;
  std::uint16_t port = (*hub)->Addr().Port();
  // The hub passes over the empty datagram, so the first packet to come out is "hello", although
  // it was sent second.
  peer.SendTo("127.0.0.1", port, "");  // never queued
  peer.SendTo("127.0.0.1", port, "hello");
  std::optional<Packet> p = (*hub)->Receive().Recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Payload->String(), "hello");
  EXPECT_EQ(p->Source.String(), "udp:127.0.0.1:" + std::to_string(peer.Port()));
  // The settings did not ask for the original destination, so the packet has none.
  EXPECT_FALSE(p->Target.IsValid());

  std::string reply = "world";
  auto n = (*hub)->WriteTo({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()},
                           p->Source);
  ASSERT_TRUE(n.ok()) << n.err()->Error();
  EXPECT_EQ(*n, reply.size());
  EXPECT_EQ(peer.Recv(), "world");

  // A reply needs an IP address: a domain name is refused even when there is no payload to send.
  auto to_name = (*hub)->WriteTo({}, net::Destination{net::DomainAddress("example.com"),
                                                      net::Port(53), net::UDP});
  EXPECT_FALSE(to_name.ok());
}

TEST(UDPHub, FullQueueDropsAndCloseEndsIt) {
  auto hub = ListenUDP(Context(), net::LoopbackIPv4(), net::Port(0), Settings(), {HubCapacity(2)});
  ASSERT_TRUE(hub.ok());
  EXPECT_EQ((*hub)->Receive().Capacity(), 2u);
  Peer peer;
  std::uint16_t port = (*hub)->Addr().Port();
  // Five datagrams for two places: 0 and 1 are kept, while 2, 3 and 4 are dropped. The oldest stay
  // and new arrivals give way.
  for (int i = 0; i < 5; ++i) peer.SendTo("127.0.0.1", port, std::to_string(i));
  // Reading too early would free a place while datagrams are still coming in, and a later one
  // could then be kept.
  Drained(port);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) got.push_back((*hub)->Receive().Recv()->Payload->String());
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1"}));
  // Room again: the next datagram is kept. Sent only now: while the queue was
  // full the hub would have dropped it, and Recv would wait for ever.
  peer.SendTo("127.0.0.1", port, "late");
  std::optional<Packet> late = (*hub)->Receive().Recv();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Payload->String(), "late");

  peer.SendTo("127.0.0.1", port, "queued");
  // The datagram has to be in the hub's own queue before Close, because what is still in the
  // kernel's buffer goes away with the socket.
  Drained(port);
  EXPECT_EQ((*hub)->Close(), nullptr);
  std::optional<Packet> queued = (*hub)->Receive().Recv();
  ASSERT_TRUE(queued) << "what was queued stays for the reader";
  EXPECT_EQ(queued->Payload->String(), "queued");
  EXPECT_FALSE((*hub)->Receive().Recv()) << "the queue ends with the socket";
}

TEST(UDPHub, OriginalDestinationOnlyWhenAsked) {
  for (bool ask : {true, false}) {
    SCOPED_TRACE(ask);
    // The wildcard address hears datagrams sent to any loopback address, and
    // the kernel tells which one each was sent to.
    auto hub = ListenUDP(Context(), net::UnspecifiedIPv4(), net::Port(0), Settings(ask));
    ASSERT_TRUE(hub.ok());
    std::uint16_t port = (*hub)->Addr().Port();
    Peer peer;
    peer.SendTo("127.0.0.3", port, "x");
    std::optional<Packet> p = (*hub)->Receive().Recv();
    ASSERT_TRUE(p);
    if (ask) {
      EXPECT_EQ(p->Target.String(), "udp:127.0.0.3:" + std::to_string(port));
    } else {
      EXPECT_FALSE(p->Target.IsValid());
    }
  }
}

TEST(UDPHub, SideDataWithoutAnOriginalDestination) {
  // Side data that is empty or malformed yields an invalid destination, which callers test with
  // IsValid().
  EXPECT_FALSE(RetrieveOriginalDest({}).IsValid());
  std::uint8_t junk[kSideDataSize] = {};
  junk[0] = 0xff;  // a length no header can have
  EXPECT_FALSE(RetrieveOriginalDest(junk).IsValid());
}

}  // namespace
}  // namespace korrin::transport::internet::udp
