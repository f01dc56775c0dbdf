// The plain Server against `openssl s_client` on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tls_test_util.h"
#include "transport/internet/tls/conn.h"

extern char** environ;

namespace korrin::transport::internet::tls {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// s_client with a console on a pipe and its output in a file; killed and
// reaped when the object goes away.
class SClient {
 public:
  SClient(std::vector<std::string> args, const std::string& out_path) : out_path_(out_path) {
    std::vector<std::string> argv = {"openssl", "s_client"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out);
    stdin_ = in[1];
  }
  ~SClient() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Send(const std::string& s) { (void)!write(stdin_, s.data(), s.size()); }
  std::string Output() const {
    std::ifstream f(out_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool WaitFor(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string out_path_;
};

std::shared_ptr<TLSConfig> ServedConfig(const pt::TestPki& pki, const pt::TestPki& second, bool reject_unknown) {
  Config c;
  for (const pt::TestPki* p : {&pki, &second}) {
    Certificate* cert = c.add_certificate();
    cert->set_certificate(pt::CertPem(p->leaf.get()));
    cert->set_key(pt::KeyPem(p->leaf_key.get()));
  }
  c.set_reject_unknown_sni(reject_unknown);
  auto cfg = GetTLSConfig(c);
  EXPECT_TRUE(cfg.ok()) << cfg.err()->Error();
  return *cfg;
}

TEST(ServerSClientTest, ServesAndEchoesWithTheNegotiatedProtocol) {
  pt::TestPki pki;
  pt::TestPki unused(pt::KeyKind::kEcdsaP256, 86400, "Unused CA");
  testutil::TcpListener listener;
  std::string ca = pki.dir.Write("ca.pem", pki.ca_pem);
  SClient client({"-connect", "127.0.0.1:" + std::to_string(listener.port()), "-CAfile", ca, "-servername",
                  "localhost", "-verify_return_error", "-tls1_3", "-alpn", "http/1.1", "-brief"},
                 pki.dir.path() + "/s_client.out");
  int fd = listener.AcceptFd();
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto raw = SocketConn::New(fd, common::net::SocketAddr::Kind::TCP);
  ASSERT_TRUE(raw.ok());
  auto server = Server(*raw, ServedConfig(pki, unused, false));
  ASSERT_TRUE(server.ok()) << server.err()->Error();
  auto [ctx, cancel] = common::context::WithTimeout(Context(), 10s);
  EXPECT_EQ((*server)->HandshakeContextServerName(ctx), "localhost");
  cancel();
  EXPECT_EQ((*server)->NegotiatedProtocol(), "http/1.1");
  EXPECT_EQ((*server)->ConnectionState().Version, 0x0304);

  client.Send("hello from s_client\n");
  EXPECT_EQ(ReadUpTo(**server, 20), "hello from s_client\n");
  ASSERT_EQ((*server)->Write(Bytes("hello from the server\n")).err, nullptr);
  EXPECT_TRUE(client.WaitFor("hello from the server"));
  EXPECT_NE(client.Output().find("Verification: OK"), std::string::npos) << client.Output();
  EXPECT_EQ((*server)->Close(), nullptr);
}

TEST(ServerSClientTest, CertificateChosenBySniAndUnknownNamesRefused) {
  pt::TestPki first;
  pt::TestPki second(pt::KeyKind::kEcdsaP256, 86400, "Second CA");
  struct Case {
    const char* sni;
    bool reject;
    const char* trusted;  // which CA s_client trusts
    bool ok;
  } cases[] = {
      {"localhost", true, "first", true},  // the first one names localhost
      {"unknown.example", true, "first", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni);
    testutil::TcpListener listener;
    std::string ca = first.dir.Write("trusted.pem", std::string(c.trusted) == "first" ? first.ca_pem : second.ca_pem);
    SClient client({"-connect", "127.0.0.1:" + std::to_string(listener.port()), "-CAfile", ca, "-servername", c.sni,
                    "-tls1_3", "-brief"},
                   first.dir.path() + "/s_client_sni.out");
    int fd = listener.AcceptFd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto raw = SocketConn::New(fd, common::net::SocketAddr::Kind::TCP);
    ASSERT_TRUE(raw.ok());
    auto server = Server(*raw, ServedConfig(first, second, c.reject));
    ASSERT_TRUE(server.ok());
    auto [ctx, cancel] = common::context::WithTimeout(Context(), 10s);
    error e = (*server)->HandshakeContext(ctx);
    cancel();
    EXPECT_EQ(e == nullptr, c.ok) << (e ? e->Error() : "accepted");
    (void)(*server)->Close();
  }
}

}  // namespace
}  // namespace korrin::transport::internet::tls
