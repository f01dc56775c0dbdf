// Our ECH server against NSS's client, an implementation nobody here wrote:
// the inner hello is taken with and without a HelloRetryRequest, and a
// refused offer hands NSS our retry configs. (NSS 3.87's server is no peer
// for our client: it takes the decrypted inner hello as it stands, padding
// and empty session id included, so its transcript is not the client's.)

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/tls/constants.h"
#include "platform/tls/server.h"
#include "testutil/ech_keys.h"
#include "testutil/loopback.h"
#include "testutil/nss_client.h"

namespace tivane::platform::tls {
namespace {

constexpr const char* kHidden = "hidden.example";
constexpr const char* kPublic = "public.example";

TEST(EchAgainstNss, NssClientReachesTheInnerNameThroughOurServer) {
  testing::EchPki pki(kHidden, kPublic);
  auto served = testing::MakeEchKey(7, kPublic, 32);
  auto stale = testing::MakeEchKey(7, kPublic);
  struct Case {
    const char* name;
    std::vector<uint16_t> server_groups;
    const testing::EchTestKey* offered;
    bool taken;
  } cases[] = {
      {"taken", {group::kX25519}, &served, true},
      {"taken after a HelloRetryRequest", {group::kSecp256r1}, &served, true},
      {"refused", {group::kX25519}, &stale, false},
      {"refused after a HelloRetryRequest", {group::kSecp256r1}, &stale, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<ServerConfig>();
    cfg->groups = c.server_groups;
    cfg->ech_keys = {served.key};
    cfg->ech_retry_configs = served.config_list;
    cfg->select_certificate = [&pki](const HelloExchange& h) -> Result<ServerCertificate> {
      return h.client_hello.server_name == kHidden ? pki.hidden : pki.public_leaf;
    };
    testing::LoopbackListener l;
    Status server_status;
    ServerState state;
    std::string got;
    std::jthread server([&] {
      auto t = l.Accept();
      if (!t) return;
      Server s(*t, cfg);
      server_status = s.Handshake();
      state = s.state();
      if (!server_status.ok()) return;
      uint8_t buf[16];
      auto n = s.Read(buf);
      if (n.ok()) got.assign(buf, buf + *n);
    });
    testing::NssResult r = testing::NssConnect(l.port(), kHidden, c.offered->config_list);
    server.join();
    EXPECT_EQ(state.retried, c.server_groups[0] == group::kSecp256r1);
    if (c.taken) {
      EXPECT_TRUE(r.handshake) << "NSS error " << r.error
                               << ", server: " << server_status.ToString();
      EXPECT_TRUE(r.ech_accepted);
      EXPECT_TRUE(state.ech_accepted);
      EXPECT_EQ(state.server_name, kHidden);
      EXPECT_EQ(got, "ping");
    } else {
      EXPECT_FALSE(r.handshake);
      EXPECT_TRUE(r.retry_with_ech) << "NSS error " << r.error;
      EXPECT_EQ(r.retry_configs, served.config_list);
      EXPECT_FALSE(state.ech_accepted);
      EXPECT_EQ(state.server_name, kPublic);
    }
  }
}

}  // namespace
}  // namespace tivane::platform::tls
