// The "tcp" transport with REALITY on both ends: the core's dial path to a
// REALITY listener on loopback, and what the listener learns of its target.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "platform/crypto/mldsa65.h"
#include "platform/tls/reality_detect.h"
#include "platform/tls/reality_server.h"
#include "testutil/log_capture.h"
#include "testutil/reality_peers.h"
#include "testutil/record_relay.h"
#include "testutil/tls_sites.h"
#include "transport/internet/dialer.h"
#include "transport/internet/reality/config.pb.h"
#include "transport/internet/tcp/tcp.h"

namespace korrin::transport::internet::tcp {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kShortId[8] = {0x5e, 0x11, 0, 0, 0, 0, 0, 3};
constexpr const char* kSite = "www.example.com";

// Connections the listener handed on.
class Served {
 public:
  ConnHandler Handler() {
    return [this](std::shared_ptr<net::Conn> c) {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
      cv_.notify_all();
    };
  }
  std::shared_ptr<net::Conn> Wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !conns_.empty(); })) return nullptr;
    return conns_.front();
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
};

std::shared_ptr<MemoryStreamConfig> WithSecurity(std::shared_ptr<reality::Config> c) {
  auto s = ToMemoryStreamConfig(nullptr);
  EXPECT_TRUE(s.ok());
  auto out = std::make_shared<MemoryStreamConfig>(**s);
  out->SecurityType = reality::Config::descriptor()->full_name();
  out->SecuritySettings = std::move(c);
  return out;
}

std::string ClosedTarget() { return "127.0.0.1:" + std::to_string(testutil::UnusedPort()); }

// A REALITY listener whose target is `dest`, by default a closed loopback
// port; with a seed, it signs its leaves with that ML-DSA-65 key.
struct Gateway {
  explicit Gateway(std::string target = ClosedTarget(), const std::string& mldsa65_seed = "")
      : dest(std::move(target)) {
    std::tie(priv, pub) = testutil::KeyPair();
    auto c = std::make_shared<reality::Config>();
    c->set_dest(dest);
    c->set_type("tcp");
    c->add_server_names(kSite);
    c->set_private_key(priv.data(), priv.size());
    c->set_max_time_diff(90000);
    c->add_short_ids(kShortId, sizeof kShortId);
    c->set_mldsa65_seed(mldsa65_seed);
    port = testutil::UnusedPort();
    auto l = tcp::ListenTCP(Context(), net::LoopbackIPv4(), net::Port(port), WithSecurity(c),
                       served.Handler());
    if (!l.ok()) throw std::runtime_error(l.err()->Error());
    listener = *l;
  }
  ~Gateway() { (void)listener->Close(); }

  std::shared_ptr<MemoryStreamConfig> Client(const std::array<std::uint8_t, 32>& key,
                                              const std::string& mldsa65_verify = "") const {
    auto c = std::make_shared<reality::Config>(testutil::RealityClientConfig(key, kShortId, kSite));
    c->set_mldsa65_verify(mldsa65_verify);
    return WithSecurity(std::move(c));
  }
  net::Destination Dest() const { return testutil::LoopbackDest(port); }

  std::string dest;
  std::array<std::uint8_t, 32> priv, pub;
  std::uint16_t port = 0;
  Served served;
  std::shared_ptr<Listener> listener;
};

std::vector<std::uint8_t> Sha256(std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> d(32);
  SHA256(b.data(), b.size(), d.data());
  return d;
}

std::vector<std::uint8_t> Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Both directions at once, so that neither side's buffers hide a stall.
void ExchangeBulk(net::Conn& client, net::Conn& server, std::size_t size = 3 << 20) {
  const auto up = Random(size, 1), down = Random(size, 2);
  std::vector<std::uint8_t> got_up(up.size()), got_down(down.size());
  std::jthread server_write([&] { EXPECT_EQ(server.Write(down).err, nullptr); });
  std::jthread server_read([&] { EXPECT_EQ(io::ReadFull(server, got_up).err, nullptr); });
  std::jthread client_write([&] { EXPECT_EQ(client.Write(up).err, nullptr); });
  EXPECT_EQ(io::ReadFull(client, got_down).err, nullptr);
  client_write.join();
  server_read.join();
  server_write.join();
  EXPECT_EQ(Sha256(got_up), Sha256(up));
  EXPECT_EQ(Sha256(got_down), Sha256(down));
}

// Dials the gateway at `to` (itself or a relay in front of it) and carries bulk.
void DialAndExchange(Gateway& g, const net::Destination& to) {
  auto c = internet::Dial(Context(), to, g.Client(g.pub));
  ASSERT_TRUE(c.ok()) << c.err()->Error();
  auto s = g.served.Wait();
  ASSERT_NE(s, nullptr);
  ExchangeBulk(**c, *s);
  (void)(*c)->Close();
  (void)s->Close();
}

TEST(TCPReality, DialCarriesBulkBothWays) {
  Gateway g;
  DialAndExchange(g, g.Dest());
}

std::string PublicKeyOf(const std::string& seed) {
  auto key = tivane::platform::crypto::MlDsa65PrivateKey::FromSeed(
      {reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()});
  if (!key) return "";
  return {reinterpret_cast<const char*>(key->public_key().data()), key->public_key().size()};
}

// The client that names an ML-DSA-65 key accepts only a leaf signed over this
// handshake's hellos with that key. Any other leaf goes to ordinary
// verification, which refuses it as self-signed, and the handshake fails.
TEST(TCPReality, MlDsa65SignedLeaf) {
  const std::string seed(32, '\x11'), other_seed(32, '\x22');
  const struct {
    const char* name;
    std::string server_seed, client_key;
    bool verified;
  } cases[] = {
      {"key of the server's seed", seed, PublicKeyOf(seed), true},
      {"client does not check the signature", seed, "", true},
      {"key of another seed", seed, PublicKeyOf(other_seed), false},
      {"server without a seed", "", PublicKeyOf(seed), false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Gateway g(ClosedTarget(), t.server_seed);
    auto c = internet::Dial(Context(), g.Dest(), g.Client(g.pub, t.client_key));
    if (!t.verified) {
      ASSERT_FALSE(c.ok());
      EXPECT_NE(c.err()->Error().find("self-signed certificate"), std::string::npos) << c.err()->Error();
      EXPECT_EQ(c.err()->Error().find("REALITY: processed"), std::string::npos) << c.err()->Error();
      continue;
    }
    ASSERT_TRUE(c.ok()) << c.err()->Error();
    auto s = g.served.Wait();
    ASSERT_NE(s, nullptr);
    ExchangeBulk(**c, *s, 1 << 20);
    (void)(*c)->Close();
    (void)s->Close();
  }
}

// The gateway cannot open the session id of a client holding another key:
// it relays the connection to its target, which is not there, so the dial
// fails inside REALITY and the listener hands nothing on.
TEST(TCPReality, WrongPublicKeyFailsTheDial) {
  Gateway g;
  testutil::LogCapture logs(common::log::Info);
  auto [other_priv, other_pub] = testutil::KeyPair();
  auto c = internet::Dial(Context(), g.Dest(), g.Client(other_pub));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err()->Error().rfind("transport/internet/reality: ", 0), 0u) << c.err()->Error();

  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    for (const std::string& l : logs.Lines()) {
      logged |= l.find(tivane::platform::tls::kFallbackPrefix) != std::string::npos;
    }
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(g.served.Count(), 0u);
}

std::optional<std::vector<std::uint16_t>> WaitDetected(const std::string& dest) {
  for (int i = 0; i < 750; ++i) {
    if (auto lens = tivane::platform::tls::DetectedRecordLens(dest, kSite)) return lens;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The listener learns what its target (s_server, seen through a relay)
// sends after the handshake; a REALITY client then gets records of exactly
// those lengths on the wire, before the bulk that follows.
TEST(TCPReality, ClientsGetTheRecordsTheTargetSends) {
  auto site = testutil::TlsSite::SServer({"-num_tickets", "3"});
  testutil::RecordRelay to_site(site->port());
  Gateway g("127.0.0.1:" + std::to_string(to_site.port()));
  auto lens = WaitDetected(g.dest);
  ASSERT_TRUE(lens);
  auto probed = to_site.Finished(1);
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].size(), 3u);
  EXPECT_EQ(*lens, probed[0]);

  testutil::RecordRelay to_gateway(g.port);
  DialAndExchange(g, testutil::LoopbackDest(to_gateway.port()));
  auto wire = to_gateway.Finished(1);
  ASSERT_EQ(wire.size(), 1u);
  ASSERT_GT(wire[0].size(), lens->size());
  EXPECT_EQ(std::vector<std::uint16_t>(wire[0].begin(), wire[0].begin() + 3), *lens);
}

// A target that is not there: one Warning with the cause, no lengths, and
// the listener serves as before.
TEST(TCPReality, UnreachableTargetWarnsAndTheListenerServes) {
  testutil::LogCapture logs(common::log::Warning);
  Gateway g;
  std::string line;
  for (int i = 0; i < 500 && line.empty(); ++i) {
    for (const std::string& l : logs.Lines()) {
      if (l.find("no post-handshake record lengths of " + g.dest + " for " + kSite) != std::string::npos) line = l;
    }
    if (line.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("connecting to " + g.dest), std::string::npos) << line;
  EXPECT_FALSE(tivane::platform::tls::DetectedRecordLens(g.dest, kSite));

  auto c = internet::Dial(Context(), g.Dest(), g.Client(g.pub));
  ASSERT_TRUE(c.ok()) << c.err()->Error();
  auto s = g.served.Wait();
  ASSERT_NE(s, nullptr);
  const std::vector<std::uint8_t> hello = {'h', 'i'};
  ASSERT_EQ((*c)->Write(hello).err, nullptr);
  std::vector<std::uint8_t> got(2);
  EXPECT_EQ(io::ReadFull(*s, got).err, nullptr);
  EXPECT_EQ(got, hello);
  (void)(*c)->Close();
  (void)s->Close();
}

}  // namespace
}  // namespace korrin::transport::internet::tcp
