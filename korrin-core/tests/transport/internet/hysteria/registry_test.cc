// The "hysteria" transport through the core's registry: stream settings
// with TLS and Hysteria settings, the dial context's datagram flag, the
// listen context's accounts, and the settings that are refused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "features/instance.h"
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

// What the cache sees of a core instance.
struct FakeInstance final : features::InstanceHandle {
  std::atomic<bool> running{true};
  bool IsRunning() const override { return running; }
};

// The cache holds the settings object its key names, and once the instance
// whose dial made a client stops, the cleaner closes that client's
// connection and drops it with its key.
TEST(HysteriaRegistry, ClientsOfAStoppedInstanceAreRetired) {
  tt::TestPki pki;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<net::Conn>> got;
  auto listener = ListenTCP(
      common::context::Background(), net::IPAddress(std::vector<uint8_t>{127, 0, 0, 1}),
      net::Port(tt::FreePort()), Settings(pki, true, "pass"), [&](std::shared_ptr<net::Conn> c) {
        std::lock_guard lk(mu);
        got.push_back(std::move(c));
        cv.notify_all();
      });
  ASSERT_TRUE(listener.ok()) << listener.err()->Error();
  net::Destination dest = UdpDest((*listener)->Addr());
  dest.Network = net::TCP;
  auto inst = std::make_shared<FakeInstance>();
  auto ctx = common::context::Background().WithValue(features::kInstanceKey,
                                                     std::weak_ptr<features::InstanceHandle>(inst));
  auto settings = Settings(pki, false, "pass");
  std::weak_ptr<MemoryStreamConfig> held = settings;
  auto conn = internet::Dial(ctx, dest, settings);
  ASSERT_TRUE(conn.ok()) << conn.err()->Error();
  settings.reset();
  EXPECT_FALSE(held.expired()) << "the cache's key lost its settings";
  uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ((*conn)->Write(hello).err, nullptr);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !got.empty(); }));
  }
  // A running instance keeps its client through the cleaner's passes.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(held.expired());

  inst->running = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!held.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(held.expired()) << "the retired client is still cached";
  uint8_t buf[8];
  EXPECT_NE((*conn)->Read(buf).err, nullptr) << "the retired client's connection is still open";

  // The next dial makes a client of its own.
  auto again = internet::Dial(common::context::Background(), dest, Settings(pki, false, "pass"));
  ASSERT_TRUE(again.ok()) << again.err()->Error();
  ASSERT_EQ((*again)->Write(hello).err, nullptr);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return got.size() == 2; }));
  }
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
