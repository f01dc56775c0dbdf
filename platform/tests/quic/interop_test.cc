// Our QUIC client and server against Debian's ngtcp2 example peers
// (gtlsserver, gtlsclient: ngtcp2 with GnuTLS), with HTTP/3 both ways.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/quic/connection.h"
#include "platform/tls/constants.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/presets.h"
#include "platform/tls/root_store.h"
#include "tls/testutil/pki.h"
#include "tls/testutil/s_server.h"

// The tests run ngtcp2's example programs as child processes and compare what crosses the
// connection with what was put in. When our client dials, the port is picked first and dialing is
// retried until the freshly started server answers. When our server listens, it is bound first, so
// the peer can be given the real port on its command line. A peer's output goes to a log in the
// TestPki's directory, which some failure messages quote. Each test declares its TestPki before
// the Child, so the process is killed and reaped before the TestPki is destroyed.
extern char** environ;

namespace tivane::platform::quic {
namespace {

using namespace std::chrono_literals;
namespace tt = tls::testing;

// A peer process, killed and reaped when the test is done with it.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    // posix_spawnp wants non-const pointers. They point into args, which only has to last until
    // the call returns.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so stdout is already the log when stderr is
    // duplicated from it. Sharing one open file keeps the two streams from overwriting each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // A failed spawn and a finished Wait both leave -1 here. Without the guard, kill(-1) would
    // signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the exit status, or -1 after the timeout.
  int Wait(std::chrono::milliseconds timeout) {
    for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      int st = 0;
      // WNOHANG gives 0 while the child still runs, so the loop polls about every 20 ms.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // Once reaped, the pid may be given to another process, so the destructor must not signal
        // it.
        pid_ = -1;
        // Death by a signal is reported as 128, which differs from both success and the timeout's
        // -1.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
    }
    return -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string RandomText(size_t n) {
  // The fixed seed makes every run use the same bytes, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

ClientOptions ClientFor(const tt::TestPki& pki, uint16_t port) {
  ClientOptions o;
  o.remote = *Address::Parse("127.0.0.1", port);
  o.server_name = "localhost";
  o.verify.roots = *tls::RootStore::FromPem(pki.ca_pem);
  return o;
}

// gtlsserver binds a moment after it starts; dial until it answers.
Result<std::shared_ptr<Connection>> DialWhenUp(ClientOptions o) {
  // Bounds each attempt, so ten timeouts take about 10 s in all.
  o.handshake_timeout = 1000ms;
  Result<std::shared_ptr<Connection>> c = Error(tls::Code::kTimeout, "not tried");
  for (int i = 0; i < 10; ++i) {
    c = Dial(o);
    // Only a timeout is worth another try; success or a different error, such as a rejected
    // certificate, goes straight to the caller.
    if (c.ok() || c.err().code() != tls::Code::kTimeout) return c;
  }
  return c;
}

TEST(QuicInterop, OurClientFetchesOverHttp3FromNgtcp2Server) {
  tt::TestPki pki;
  std::string body = RandomText(700 * 1024);  // many packets, more than one flow-control round
  std::filesystem::create_directory(pki.dir.path() + "/htdocs");
  pki.dir.Write("htdocs/blob", body);
  uint16_t port = tt::FreePort();
  Child server({"gtlsserver", "-q", "-d", pki.dir.path() + "/htdocs", "127.0.0.1", std::to_string(port),
                pki.key_path, pki.cert_path},
               pki.dir.path() + "/server.log");
  ASSERT_TRUE(server.started());

  auto conn = DialWhenUp(ClientFor(pki, port));
  ASSERT_TRUE(conn.ok()) << conn.err().message() << "\n" << Slurp(pki.dir.path() + "/server.log");
  EXPECT_EQ((*conn)->alpn(), "h3");

  HttpRequest req;
  req.authority = "localhost:" + std::to_string(port);
  req.path = "/blob";
  auto resp = (*conn)->Http3Request(req, Clock::now() + 20s);
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(resp->body.size(), body.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 700 KiB of binary data.
  EXPECT_TRUE(std::string(resp->body.begin(), resp->body.end()) == body);

  // The second request reuses the connection, and a missing file must arrive as a status, not as a
  // failed Result.
  req.path = "/missing";
  resp = (*conn)->Http3Request(req, Clock::now() + 10s);
  ASSERT_TRUE(resp.ok()) << resp.err().message();
  EXPECT_EQ(resp->status, 404);
  (*conn)->Close(0, "");
}

TEST(QuicInterop, OurClientHelloIsChromesInItsQuicForm) {
  tt::TestPki pki;
  uint16_t port = tt::FreePort();
  Child server({"gtlsserver", "-q", "-d", pki.dir.path(), "127.0.0.1", std::to_string(port), pki.key_path,
                pki.cert_path},
               pki.dir.path() + "/server.log");
  auto conn = DialWhenUp(ClientFor(pki, port));
  ASSERT_TRUE(conn.ok()) << conn.err().message();
  Bytes sent = (*conn)->sent_client_hello();
  auto quic = tls::ParseClientHello(sent);
  ASSERT_TRUE(quic.ok()) << quic.err().message();

  const tls::HelloSpec& chrome = tls::DefaultPreset();
  // QUIC does not use TLS 1.3's middlebox compatibility mode, so the legacy session id stays
  // empty.
  EXPECT_TRUE(quic->session_id.empty());
  EXPECT_TRUE(quic->Has(tls::ext::kQuicTransportParameters));
  EXPECT_FALSE(quic->Has(tls::ext::kPadding));
  EXPECT_EQ(quic->alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(quic->server_name, "localhost");
  // Chrome's offer otherwise: its suites and groups in its order, GREASE first.
  ASSERT_EQ(quic->cipher_suites.size(), chrome.cipher_suites.size());
  // Starts at 1 because slot 0 holds a GREASE value, which need not equal the preset's; it is
  // checked by kind below.
  for (size_t i = 1; i < chrome.cipher_suites.size(); ++i) EXPECT_EQ(quic->cipher_suites[i], chrome.cipher_suites[i]);
  EXPECT_TRUE(tls::IsGrease(quic->cipher_suites[0]));
  ASSERT_EQ(quic->supported_groups.size(), chrome.supported_groups.size());
  EXPECT_EQ(quic->signature_algorithms, chrome.signature_algorithms);
  (*conn)->Close(0, "");
}

TEST(QuicInterop, Ngtcp2ClientFetchesOverHttp3FromOurServer) {
  tt::TestPki pki;
  auto cert = tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
  ASSERT_TRUE(cert.ok()) << cert.err().message();
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->alpn = {"h3"};
  cfg->certificate = *cert;
  std::string body = RandomText(300 * 1024);
  ServerOptions so;
  so.local = *Address::Parse("127.0.0.1", 0);
  so.tls = cfg;
  std::vector<std::string> paths;
  // The handler holds body and paths by reference; both are declared before the listener and so
  // outlive it.
  so.http3 = [&](Connection&, const HttpRequest& r) {
    paths.push_back(r.method + " " + r.path);
    if (r.path != "/blob") return HttpResponse{404, {}, {}};
    return HttpResponse{200, {{"content-type", "application/octet-stream"}}, Bytes(body.begin(), body.end())};
  };
  auto listener = Listener::Listen(so);
  ASSERT_TRUE(listener.ok()) << listener.err().message();
  // Port 0 let the kernel choose, so the actual port is read back, in network byte order, from the
  // bound address.
  std::string port = std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>((*listener)->local().get())->sin_port));

  std::filesystem::create_directory(pki.dir.path() + "/dl");
  // The exit option ends the client once its download is over; Wait below depends on that.
  Child client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + pki.dir.path() + "/dl", "127.0.0.1",
                port, "https://localhost:" + port + "/blob"},
               pki.dir.path() + "/client.log");
  auto accepted = (*listener)->Accept(Clock::now() + 10s);
  ASSERT_TRUE(accepted.ok()) << accepted.err().message() << "\n"
                             << Slurp(pki.dir.path() + "/client.log");
  EXPECT_EQ((*accepted)->alpn(), "h3");
  // The downloaded file is read only after this wait, when a client that exited has finished
  // writing it.
  EXPECT_EQ(client.Wait(20s), 0) << (*accepted)->error().message();
  std::string got = Slurp(pki.dir.path() + "/dl/blob");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  EXPECT_EQ(paths, std::vector<std::string>{"GET /blob"});
}

}  // namespace
}  // namespace tivane::platform::quic
