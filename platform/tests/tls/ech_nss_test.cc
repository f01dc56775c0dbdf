// Our ECH server against NSS's client, an implementation nobody here wrote:
// the inner hello is taken with and without a HelloRetryRequest, and a
// refused offer hands NSS our retry configs. (NSS 3.87's server is no peer
// for our client: it takes the decrypted inner hello as it stands, padding
// and empty session id included, so its transcript is not the client's.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nss.h>
#include <prio.h>
#include <private/pprio.h>
#include <ssl.h>
#include <sslerr.h>
#include <sslexp.h>
#include <sslproto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/tls/constants.h"
#include "platform/tls/server.h"
#include "testutil/ech_keys.h"
#include "testutil/loopback.h"

namespace tivane::platform::tls {
namespace {

constexpr const char* kHidden = "hidden.example";
constexpr const char* kPublic = "public.example";

struct NssResult {
  bool handshake = false;
  PRErrorCode error = 0;
  bool ech_accepted = false;
  Bytes retry_configs;
};

// NSS's client for one connection. The certificate is not checked: this is
// about the hellos, and our own verification is tested elsewhere.
NssResult NssConnect(uint16_t port, const Bytes& config_list) {
  NssResult r;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return r;
  }
  PRFileDesc* fd = SSL_ImportFD(nullptr, PR_ImportTCPSocket(s));
  if (fd == nullptr) return r;
  SSLVersionRange tls13{SSL_LIBRARY_VERSION_TLS_1_3, SSL_LIBRARY_VERSION_TLS_1_3};
  const SSLNamedGroup groups[] = {ssl_grp_ec_curve25519,
                                  ssl_grp_ec_secp256r1};  // a share of the first only
  bool set =
      SSL_OptionSet(fd, SSL_HANDSHAKE_AS_CLIENT, PR_TRUE) == SECSuccess &&
      SSL_VersionRangeSet(fd, &tls13) == SECSuccess &&
      SSL_NamedGroupConfig(fd, groups, 2) == SECSuccess && SSL_SetURL(fd, kHidden) == SECSuccess &&
      SSL_SetClientEchConfigs(fd, config_list.data(), static_cast<unsigned>(config_list.size())) ==
          SECSuccess &&
      SSL_AuthCertificateHook(
          fd, [](void*, PRFileDesc*, PRBool, PRBool) { return SECSuccess; }, nullptr) ==
          SECSuccess &&
      SSL_ResetHandshake(fd, PR_FALSE) == SECSuccess;
  EXPECT_TRUE(set) << PR_GetError();
  if (set && SSL_ForceHandshake(fd) == SECSuccess) {
    r.handshake = true;
    SSLChannelInfo info{};
    if (SSL_GetChannelInfo(fd, &info, sizeof info) == SECSuccess) r.ech_accepted = info.echAccepted;
    EXPECT_EQ(PR_Write(fd, "ping", 4), 4);
  } else if (set) {
    r.error = PR_GetError();
    SECItem retry{siBuffer, nullptr, 0};
    if (SSL_GetEchRetryConfigs(fd, &retry) == SECSuccess && retry.data != nullptr) {
      r.retry_configs.assign(retry.data, retry.data + retry.len);
      SECITEM_FreeItem(&retry, PR_FALSE);
    }
  }
  PR_Close(fd);
  return r;
}

TEST(EchAgainstNss, NssClientReachesTheInnerNameThroughOurServer) {
  ASSERT_EQ(NSS_NoDB_Init(nullptr), SECSuccess);
  ASSERT_EQ(NSS_SetDomesticPolicy(), SECSuccess);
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
    NssResult r = NssConnect(l.port(), c.offered->config_list);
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
      EXPECT_EQ(r.error, SSL_ERROR_ECH_RETRY_WITH_ECH);
      EXPECT_EQ(r.retry_configs, served.config_list);
      EXPECT_FALSE(state.ech_accepted);
      EXPECT_EQ(state.server_name, kPublic);
    }
  }
}

}  // namespace
}  // namespace tivane::platform::tls
