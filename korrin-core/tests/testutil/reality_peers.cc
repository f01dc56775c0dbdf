/*
 * Implements the pieces a REALITY test needs to talk to real programs on loopback: a client
 * configuration with fresh keys, a folder for input files, a child process and a wait for its
 * port. A test usually takes a port from UnusedPort, starts a Child that listens on it, calls
 * WaitListening and then connects with ConnectLoopback. TempFolder and Child clean up in their
 * destructors, so a Child that uses a folder should be declared after it and thus be destroyed
 * first.
 */
#include "testutil/reality_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testutil/socket_conn.h"

namespace korrin::testutil {

transport::internet::reality::Config RealityClientConfig(const std::array<uint8_t, 32>& public_key,
                                                         std::span<const uint8_t> short_id,
                                                         const std::string& server_name,
                                                         const std::string& fingerprint) {
  transport::internet::reality::Config c;
  c.set_fingerprint(fingerprint);
  c.set_server_name(server_name);
  // The key and the short id are copied as raw bytes, not as hex text.
  c.set_public_key(std::string(public_key.begin(), public_key.end()));
  c.set_short_id(std::string(short_id.begin(), short_id.end()));
  c.set_spider_x("/");
  for (int i = 0; i < 10; ++i) c.add_spider_y(0);
  return c;
}

common::net::Destination LoopbackDest(uint16_t port) {
  common::net::Destination d;
  d.Address = common::net::ParseAddress("127.0.0.1");
  d.Port = common::net::Port(port);
  d.Network = common::net::TCP;
  return d;
}

std::shared_ptr<common::net::Conn> ConnectLoopback(uint16_t port) {
  return std::make_shared<SocketConn>(ConnectTcpFd(port), common::net::SocketAddr::Kind::TCP);
}

std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> KeyPair() {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> out;
  // The lengths go in as buffer sizes and come back as bytes written; X25519 keys are 32 bytes
  // each way.
  size_t a = 32, b = 32;
  EVP_PKEY_get_raw_private_key(k.get(), out.first.data(), &a);
  EVP_PKEY_get_raw_public_key(k.get(), out.second.data(), &b);
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // High half first, so 0xaf gives "af" and 0x05 gives "05".
  for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

std::string RunCommand(const std::string& cmd) {
  // pclose as the deleter waits for the command on every path out. Its exit status is not
  // reported, so a failing command shows only in its output.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) throw std::runtime_error("popen " + cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

std::string DataPath(const std::string& name) {
  return std::string(TIVANE_SOURCE_DIR) + "/korrin-core/tests/transport/internet/reality/data/" + name;
}

TempFolder::TempFolder() {
  char tmpl[] = "/tmp/reality-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  // A server told to stop just before may still be deleting its pid file:
  // remove_all gives up at a file that vanished under it, so go again.
  for (int i = 0; i < 20; ++i) {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec || !std::filesystem::exists(path_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string TempFolder::Write(const std::string& name, const std::string& text) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p) << text;
  return p;
}

std::string TempFolder::Read(const std::string& name) const {
  std::ifstream f(path_ + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Child::Child(const std::string& cmd) {
  pid_ = fork();
  if (pid_ == 0) {
    // The child leads its own process group, so the destructor can also reach processes it starts,
    // such as a server's workers.
    setpgid(0, 0);
    // The exec makes the command replace the shell, so pid_ belongs to the command itself. It
    // applies to the first command of the string, so cmd should be a single one.
    execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
}

Child::~Child() {
  // After a failed fork pid_ is -1, and kill with -1 would signal every process we may signal.
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  // Covers a child killed before it reached setpgid, when the group does not exist yet.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool WaitListening(uint16_t port, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    // Each try needs a new socket, as one whose connect failed is not reliably usable again.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Closing gives the port back, so nothing reserves it until the caller's server binds it.
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace korrin::testutil
