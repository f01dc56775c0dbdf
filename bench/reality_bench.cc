// REALITY handshakes per second (our client and our server on loopback),
// without and with the ML-DSA-65 signed leaf, beside plain TLS 1.3 handshakes against `openssl s_server` in the same
// run, and bulk throughput over one REALITY connection.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/tls/client.h"
#include "platform/tls/presets.h"
#include "platform/tls/reality_server.h"
#include "platform/tls/root_store.h"
#include "transport/internet/reality/uconn.h"
#include "transport/internet/socket_conn.h"

namespace {

namespace ptls = tivane::platform::tls;
using namespace korrin;
using transport::internet::reality::Config;

// Times full handshakes and bulk writes against servers on loopback TCP. The REALITY cases use a
// Gateway, an in-process server whose single thread serves one connection at a time, and Dial,
// which returns a client connection only if it was verified. The plain TLS 1.3 case forks an
// openssl server through SServer and trusts the certificate made for that run. Servers and keys
// are set up before the timed loops, so a handshake iteration covers the TCP connect, the
// handshake and the close.
constexpr const char* kSite = "www.example.com";

int Listen(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the buffer's size, so it must be set before the call.
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 128);
  // The address was bound with port 0, so only now is the port chosen by the kernel known.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int ConnectFd(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  // Handshake messages are small; without this, Nagle's algorithm could hold one back until an
  // earlier one is acknowledged and distort the timing.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Our REALITY server accepting on a loopback port; each connection is served
// on the accept thread and then drained (bulk) or closed.
struct Gateway {
  // With `mldsa65`, the server signs each leaf and the client checks it.
  explicit Gateway(bool mldsa65 = false) {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
    // These go in as buffer sizes and come back as lengths; raw X25519 keys are 32 bytes each.
    size_t a = 32, b = 32;
    EVP_PKEY_get_raw_private_key(k.get(), priv.data(), &a);
    EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &b);
    ptls::RealityServerConfig cfg;
    cfg.server_names = {kSite};
    cfg.private_key = priv;
    // Must agree with the one byte 0x01 that ClientConfig sets as the client's short id.
    cfg.short_ids = {ptls::ShortId{1}};
    cfg.max_time_diff = std::chrono::seconds(60);
    cfg.dest = "127.0.0.1:9";
    if (mldsa65) {
      // A fixed seed, 0x5a followed by 31 zero bytes, gives the same ML-DSA key pair in each run.
      const uint8_t seed[32] = {0x5a};
      cfg.mldsa65_key = tivane::platform::crypto::MlDsa65PrivateKey::FromSeed(seed);
      auto pk = cfg.mldsa65_key->public_key();
      // The client's copy of the verification key; without mldsa65 it stays empty and ClientConfig
      // passes it on as such.
      mldsa65_verify.assign(pk.begin(), pk.end());
    }
    server = *ptls::RealityServer::Create(cfg);
    // The socket must exist before the thread starts, because the thread reads listen_fd at once.
    // The thread also captures this, so a Gateway must stay at the address where it was built.
    listen_fd = Listen(port);
    thread = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes the blocked accept fail, and this is where the thread
        // then leaves.
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = server->Serve(std::make_unique<ptls::SocketTransport>(fd));
        if (!conn.ok()) continue;
        uint8_t buf[65536];
        // Reads until the client closes or fails. In the bulk case this keeps the socket from
        // filling up; the next connection waits until this one is finished.
        while (true) {
          auto n = (*conn)->tls().Read(buf);
          if (!n.ok()) break;
        }
      }
    });
  }
  // The order matters. A stop request alone cannot wake accept, so the socket is shut down next;
  // assigning an empty jthread then joins the old one, and only after that is the descriptor
  // closed, so its number cannot be reused under a running accept. A client left open would keep
  // the thread in Read and block the join.
  ~Gateway() {
    thread.request_stop();
    shutdown(listen_fd, SHUT_RDWR);
    thread = {};
    close(listen_fd);
  }
  Config ClientConfig() const {
    Config c;
    c.set_server_name(kSite);
    c.set_public_key(std::string(pub.begin(), pub.end()));
    c.set_short_id(std::string(1, '\x01'));
    c.set_mldsa65_verify(mldsa65_verify);
    return c;
  }
  std::array<uint8_t, 32> priv{}, pub{};
  std::string mldsa65_verify;
  std::shared_ptr<ptls::RealityServer> server;
  int listen_fd = -1;
  uint16_t port = 0;
  std::jthread thread;
};

std::shared_ptr<transport::internet::reality::UConn> Dial(const Gateway& g) {
  auto raw = transport::internet::SocketConn::New(ConnectFd(g.port), common::net::SocketAddr::Kind::TCP);
  if (!raw.ok()) return nullptr;
  common::net::Destination d;
  d.Address = common::net::ParseAddress("127.0.0.1");
  d.Port = common::net::Port(g.port);
  d.Network = common::net::TCP;
  auto u = transport::internet::reality::UClient(*raw, g.ClientConfig(), Context(), d);
  // A connection without Verified set is treated as a failed dial, so it is never counted as a
  // REALITY handshake.
  return u.ok() && (*u)->Verified ? *u : nullptr;
}

void BM_RealityHandshake(benchmark::State& state) {
  Gateway g(state.range(0) != 0);
  for (auto _ : state) {
    auto u = Dial(g);
    if (!u) {
      state.SkipWithError("REALITY dial failed");
      break;
    }
    (void)u->Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Real time, since the server's half of the work runs on another thread, which the library's
// default CPU time of the main thread would miss.
BENCHMARK(BM_RealityHandshake)->ArgName("mldsa65")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Dials once and writes 1 MiB per iteration. A write may return while data is still in socket
// buffers, but over many iterations the reader's pace limits the writer.
void BM_RealityBulk(benchmark::State& state) {
  Gateway g;
  auto u = Dial(g);
  if (!u) {
    state.SkipWithError("REALITY dial failed");
    return;
  }
  std::vector<uint8_t> chunk(1 << 20, 0x42);
  for (auto _ : state) {
    if (u->Write(chunk).err) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  (void)u->Close();
}
BENCHMARK(BM_RealityBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

// `openssl s_server` with a P-256 certificate made by the openssl tool.
struct SServer {
  SServer() {
    char tmpl[] = "/tmp/reality-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    // The certificate is self-signed, so it serves as its own root, and its alternative name
    // "localhost" is the name the client checks. -nodes leaves the key unencrypted, so the server
    // asks for no passphrase.
    std::string cmd = "cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
                      "2>/dev/null";
    // On this early return pid is still -1 and the destructor has no process to stop.
    if (std::system(cmd.c_str()) != 0) return;
    // Listen is called only to have the kernel name a port; the socket is closed because s_server
    // must bind that port itself.
    int fd = Listen(port);
    close(fd);
    pid = fork();
    if (pid == 0) {
      // A process group of its own keeps terminal signals such as Ctrl-C from reaching the server
      // directly.
      setpgid(0, 0);
      std::string a = "127.0.0.1:" + std::to_string(port);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("openssl", "openssl", "s_server", "-quiet", "-accept", a.c_str(), "-tls1_3", "-cert",
             (dir + "/cert.pem").c_str(), "-key", (dir + "/key.pem").c_str(), "-no_ticket", static_cast<char*>(nullptr));
      // Reached only if execlp fails. _exit skips the exit handlers and stdio buffers that the
      // child inherited from the benchmark.
      _exit(127);
    }
    // Gives s_server half a second to start listening before the first connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ifstream f(dir + "/cert.pem");
    std::stringstream ss;
    ss << f.rdbuf();
    ca = ss.str();
  }
  ~SServer() {
    // The test is essential: kill with pid -1 would signal every process the user may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
  std::string dir, ca;
  uint16_t port = 0;
  pid_t pid = -1;
};

void BM_PlainTls13HandshakeOpensslServer(benchmark::State& state) {
  SServer s;
  auto roots = ptls::RootStore::FromPem(s.ca);
  if (!roots.ok()) {
    state.SkipWithError("no s_server certificate");
    return;
  }
  for (auto _ : state) {
    ptls::SocketTransport t(ConnectFd(s.port));
    ptls::ClientConfig cfg;
    cfg.min_version = ptls::kTls13;
    cfg.verify.roots = *roots;
    cfg.verify.name = "localhost";
    // Built anew in each iteration, so the cost of the key shares is part of the measured
    // handshake.
    auto hello = ptls::BuildClientHello(ptls::DefaultPreset(), {"localhost"});
    ptls::Client c(t, std::move(cfg), std::move(*hello));
    if (!c.Handshake().ok()) {
      state.SkipWithError("handshake with s_server failed");
      break;
    }
    (void)c.Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PlainTls13HandshakeOpensslServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
