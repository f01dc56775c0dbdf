// The "hysteria" transport through the core's registry: stream settings
// with TLS and Hysteria settings, the dial context's datagram flag, the
// listen context's accounts, and the settings that are refused.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "files.h"
#include "pki.h"
#include "s_server.h"
#include "transport/internet/dialer.h"
#include "transport/internet/hysteria/transport.h"
#include "transport/internet/listener.h"
#include "transport/internet/tls/config.pb.h"

namespace korrin::transport::internet::hysteria {
namespace {

using namespace std::chrono_literals;
namespace tt = tivane::platform::tls::testing;

using testing::Slurp;

std::shared_ptr<MemoryStreamConfig> Settings(const tt::TestPki& pki, bool server, const std::string& auth) {
  auto s = std::make_shared<MemoryStreamConfig>();
  s->ProtocolName = "hysteria";
  auto hc = std::make_shared<Config>();
  hc->set_auth(auth);
  s->ProtocolSettings = hc;
  auto tc = std::make_shared<tls::Config>();
  auto* cert = tc->add_certificate();
  if (server) {
    cert->set_certificate(Slurp(pki.cert_path));
    cert->set_key(Slurp(pki.key_path));
  } else {
    cert->set_certificate(pki.ca_pem);
    cert->set_usage(tls::Certificate::AUTHORITY_VERIFY);
    tc->set_server_name("localhost");
  }
  s->SecurityType = tc->GetTypeName();
  s->SecuritySettings = tc;
  return s;
}

net::Destination UdpDest(const net::SocketAddr& a) {
  net::Destination d;
  d.Address = net::IPAddress(a.IP());
  d.Port = net::Port(a.Port());
  d.Network = net::UDP;
  return d;
}

TEST(HysteriaRegistry, DialAndListenThroughTheCoreRegistry) {
  tt::TestPki pki;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<net::Conn>> got;
  auto ctx = common::context::Background();
  auto listener = ListenTCP(ctx, net::IPAddress(std::vector<uint8_t>{127, 0, 0, 1}), net::Port(tt::FreePort()),
                            Settings(pki, true, "pass"), [&](std::shared_ptr<net::Conn> c) {
                              std::lock_guard lk(mu);
                              got.push_back(std::move(c));
                              cv.notify_all();
                            });
  ASSERT_TRUE(listener.ok()) << listener.err()->Error();
  auto settings = Settings(pki, false, "pass");
  net::Destination dest = UdpDest((*listener)->Addr());
  dest.Network = net::TCP;
  auto conn = internet::Dial(ctx, dest, settings);
  ASSERT_TRUE(conn.ok()) << conn.err()->Error();
  uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ((*conn)->Write(hello).err, nullptr);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !got.empty(); }));
  }
  uint8_t buf[8];
  auto r = got[0]->Read(buf);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hi");
  // Without accounts the server makes no UDP sessions; the flag still gives one here.
  auto udp = internet::Dial(ctx.WithValue(datagramKey, true), dest, settings);
  ASSERT_TRUE(udp.ok()) << udp.err()->Error();
  EXPECT_NE(dynamic_cast<UdpSession*>(udp->get()), nullptr);
  EXPECT_EQ((*listener)->Close(), nullptr);
}

TEST(HysteriaRegistry, SettingsThatCannotWorkAreRefused) {
  tt::TestPki pki;
  auto ctx = common::context::Background();
  auto bare = std::make_shared<MemoryStreamConfig>();
  bare->ProtocolName = "hysteria";
  bare->ProtocolSettings = std::make_shared<Config>();
  net::Destination dest;
  dest.Address = net::IPAddress(std::vector<uint8_t>{127, 0, 0, 1});
  dest.Port = net::Port(1);
  dest.Network = net::TCP;
  auto d = internet::Dial(ctx, dest, bare);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.err()->Error(), "transport/internet/hysteria: tls config is nil");

  auto handler = [](std::shared_ptr<net::Conn>) {};
  auto no_tls = hysteria::Listen(ctx, dest.Address, net::Port(0), bare, handler);
  ASSERT_FALSE(no_tls.ok());
  EXPECT_EQ(no_tls.err()->Error(), "transport/internet/hysteria: tls config is nil");
  auto domain = hysteria::Listen(ctx, net::DomainAddress("example.com"), net::Port(0), Settings(pki, true, "x"), handler);
  ASSERT_FALSE(domain.ok());
  EXPECT_EQ(domain.err()->Error(), "transport/internet/hysteria: address is domain");
  auto nobody = hysteria::Listen(ctx, dest.Address, net::Port(0), Settings(pki, true, ""), handler);
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.err()->Error(), "transport/internet/hysteria: validator is nil");
}

}  // namespace
}  // namespace korrin::transport::internet::hysteria
