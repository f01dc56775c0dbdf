// The TLS detector fed real hellos: ClientHellos of curl and openssl s_client,
// ServerHellos of openssl s_server answering them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki.h"
#include "proxy/vision.h"
#include "s_server.h"
#include "testutil/log_capture.h"
#include "testutil/reality_peers.h"

namespace korrin::proxy {
namespace {

namespace pt = tivane::platform::tls::testing;
namespace buf = common::buf;

const std::array<std::uint8_t, 16> kUser{};

// Reads until the first TLS record is whole (or the peer stops); returns all
// bytes that came, which may run past that record.
std::string ReadFirstRecord(int fd) {
  std::string got;
  while (true) {
    // The record length sits in bytes 3 and 4, high byte first, and does not count the 5-byte
    // header: length bytes 2 and 0 mean 512, so 517 bytes are needed.
    if (got.size() >= 5 && got.size() >= 5u + (static_cast<std::uint8_t>(got[3]) << 8 |
                                                 static_cast<std::uint8_t>(got[4]))) {
      return got;
    }
    pollfd p{fd, POLLIN, 0};
    // Each wait is limited to ten seconds. A timeout, an error or a closed peer returns what has
    // come so far, possibly nothing, so callers must check the size themselves.
    if (poll(&p, 1, 10000) <= 0) return got;
    char b[16384];
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return got;
    got.append(b, static_cast<std::size_t>(n));
  }
}

// The ClientHello a client program sends to a loopback port of ours.
std::string CaptureClientHello(const std::string& command) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(listen(l, 1), 0);
  // The address was bound with port 0, so the kernel chose a free port, and only this call tells
  // which. Listening starts before the client does, so its connection cannot be refused for coming
  // early.
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::string cmd = command;
  // The command must contain PORT: without it find returns npos and replace throws. Only the first
  // occurrence is filled in.
  cmd.replace(cmd.find("PORT"), 4, port);
  std::string hello;
  {
    testutil::Child client(cmd + " </dev/null >/dev/null 2>&1");
    pollfd p{l, POLLIN, 0};
    // If the client does not connect in time the hello stays empty, which the size checks in the
    // tests report. Nothing is sent back to the client; the connection is closed once its first
    // record is in.
    if (poll(&p, 1, 10000) == 1) {
      int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      hello = ReadFirstRecord(c);
      close(c);
    }
  }
  close(l);
  return hello;
}

// s_server's first bytes in answer to hello.
std::string ServerAnswer(const pt::TestPki& pki, std::vector<std::string> args, const std::string& hello) {
  // Starts a server and replays a hello captured earlier. The client that made it is gone, but
  // that does not matter: the server hello depends on nothing the client sends later, and the
  // exchange is dropped after the first record.
  std::vector<std::string> all = {"-cert", pki.cert_path, "-key", pki.key_path};
  all.insert(all.end(), args.begin(), args.end());
  auto server = pt::SServer::Start(all, pki.dir.path());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server->port());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  std::string answer = ReadFirstRecord(fd);
  close(fd);
  return answer;
}

buf::MultiBuffer One(const std::string& s) {
  auto b = buf::New();
  // Cut to 8192 bytes to fit a single buffer. One buffer also counts as one packet for the filter,
  // which the counter checks rely on.
  b->Write({reinterpret_cast<const std::uint8_t*>(s.data()), std::min<std::size_t>(s.size(), 8192)});
  return buf::MultiBuffer(std::move(b));
}

bool Logged(const testutil::LogCapture& log, const std::string& text) {
  for (const auto& l : log.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(VisionFilterTlsPeers, ClientHellosOfRealClients) {
  const char* clients[] = {
      "curl -s -k --tlsv1.3 --max-time 5 https://127.0.0.1:PORT/",
      "openssl s_client -connect 127.0.0.1:PORT",
  };
  for (const char* c : clients) {
    SCOPED_TRACE(c);
    const std::string hello = CaptureClientHello(c);
    // Six bytes are the record header and the handshake type, the least that can show a client
    // hello; an empty capture fails here with a clear message.
    ASSERT_GE(hello.size(), 6u);
    testutil::LogCapture log;
    TrafficState s(kUser);
    VisionFilterTls(One(hello), s, common::context::Background());
    EXPECT_TRUE(s.IsTLS.load());
    // A client hello only offers versions, so it marks the flow as TLS and settles nothing more.
    // Version and direct copy wait for the server's answer, and the filter goes on with one packet
    // used up.
    EXPECT_FALSE(s.IsTLS12orAbove.load());
    EXPECT_FALSE(s.EnableDirectCopy.load());
    EXPECT_EQ(s.NumberOfPacketToFilter.load(), kPacketsToFilter - 1);
    EXPECT_TRUE(Logged(log, "VisionFilterTls found tls client hello! " +
                                std::to_string(std::min<std::size_t>(hello.size(), 8192))));
  }
}

TEST(VisionFilterTlsPeers, ServerHellosOfOpensslServer) {
  pt::TestPki pki;
  struct Case {
    const char* name;
    std::string client;
    std::vector<std::string> server;
    bool direct;
    std::uint16_t cipher;
    const char* line;
  } cases[] = {
      {"tls 1.3 aes-128-gcm", "openssl s_client -connect 127.0.0.1:PORT -tls1_3",
       {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, true, 0x1301,
       "TLS_AES_128_GCM_SHA256"},
      {"tls 1.3 ccm8", "openssl s_client -connect 127.0.0.1:PORT -tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256",
       {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"}, false, 0x1305,
       "TLS_AES_128_CCM_8_SHA256"},
      {"tls 1.2", "openssl s_client -connect 127.0.0.1:PORT", {"-tls1_2"}, false, 0,
       "VisionFilterTls found tls 1.2! "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's offer has to contain the suite the server is limited to. The ccm8 case names it
    // explicitly because OpenSSL leaves that suite out of its default TLS 1.3 list; otherwise the
    // server would answer with an alert.
    const std::string hello = CaptureClientHello(c.client);
    ASSERT_GE(hello.size(), 6u);
    const std::string answer = ServerAnswer(pki, c.server, hello);
    // With a 32-byte session id, 79 bytes reach just past the compression byte: 5 + 4 + 2 + 32 + 1
    // + 32 + 2 + 1.
    ASSERT_GE(answer.size(), 79u);
    testutil::LogCapture log;
    TrafficState s(kUser);
    VisionFilterTls(One(answer), s, common::context::Background());
    EXPECT_TRUE(s.IsTLS12orAbove.load());
    EXPECT_EQ(s.EnableDirectCopy.load(), c.direct);
    // A zero in the table means the suite is not checked: in the TLS 1.2 case neither command
    // fixes it, so it depends on the defaults of the installed OpenSSL.
    if (c.cipher) {
      EXPECT_EQ(s.Cipher.load(), c.cipher);
    }
    // A server hello that was understood ends the filtering at once, whichever way the decision
    // went.
    EXPECT_EQ(s.NumberOfPacketToFilter.load(), 0);
    EXPECT_TRUE(Logged(log, c.line)) << testing::PrintToString(log.Lines());
  }
}

}  // namespace
}  // namespace korrin::proxy
