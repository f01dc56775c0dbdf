/*
 * Runs one TLS 1.3 handshake with NSS as the client, offering the given ECH configs, and reports
 * whether it completed, whether ECH was accepted, and otherwise the error and any retry configs. A
 * result left at its defaults means the connection was not set up.
 */
#include "nss_client.h"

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

#include <mutex>

namespace tivane::platform::tls::testing {

NssResult NssConnect(uint16_t port, const std::string& server_name, const Bytes& config_list) {
  // NSS state is process-wide, so it is initialised once however many connections the tests make.
  static std::once_flag init;
  std::call_once(init, [] {
    EXPECT_EQ(NSS_NoDB_Init(nullptr), SECSuccess);
    EXPECT_EQ(NSS_SetDomesticPolicy(), SECSuccess);
  });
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
  // From here NSPR owns the descriptor, and PR_Close closes it.
  PRFileDesc* fd = SSL_ImportFD(nullptr, PR_ImportTCPSocket(s));
  if (fd == nullptr) return r;
  SSLVersionRange tls13{SSL_LIBRARY_VERSION_TLS_1_3, SSL_LIBRARY_VERSION_TLS_1_3};
  const SSLNamedGroup groups[] = {ssl_grp_ec_curve25519, ssl_grp_ec_secp256r1};
  // The chain stops at the first call that fails. The certificate hook accepts whatever the server
  // presents, so a completed handshake says nothing about its chain. The reset comes last,
  // preparing a client handshake with these settings.
  bool set = SSL_OptionSet(fd, SSL_HANDSHAKE_AS_CLIENT, PR_TRUE) == SECSuccess &&
             SSL_VersionRangeSet(fd, &tls13) == SECSuccess &&
             SSL_NamedGroupConfig(fd, groups, 2) == SECSuccess &&
             SSL_SetURL(fd, server_name.c_str()) == SECSuccess &&
             SSL_SetClientEchConfigs(fd, config_list.data(),
                                     static_cast<unsigned>(config_list.size())) == SECSuccess &&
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
    // Read at once, since later NSPR calls may overwrite the thread's error.
    r.error = PR_GetError();
    r.retry_with_ech = r.error == SSL_ERROR_ECH_RETRY_WITH_ECH;
    SECItem retry{siBuffer, nullptr, 0};
    if (SSL_GetEchRetryConfigs(fd, &retry) == SECSuccess && retry.data != nullptr) {
      r.retry_configs.assign(retry.data, retry.data + retry.len);
      // PR_FALSE frees only the data; the item itself is on the stack.
      SECITEM_FreeItem(&retry, PR_FALSE);
    }
  }
  PR_Close(fd);
  return r;
}

}  // namespace tivane::platform::tls::testing
