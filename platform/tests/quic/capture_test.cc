// Our client's first Initial packet as the wire carries it: captured with
// tcpdump on loopback and decoded by tshark (which derives the Initial keys
// itself), it holds the Chrome preset's hello in its QUIC form.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/quic/connection.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/presets.h"
#include "platform/tls/root_store.h"
#include "tls/testutil/pki.h"

extern char** environ;

namespace tivane::platform::quic {
namespace {

using namespace std::chrono_literals;
namespace tt = tls::testing;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, sep);) out.push_back(item);
  return out;
}

TEST(QuicCaptureRoot, TheInitialOnTheWireCarriesChromesHello) {
  if (geteuid() != 0) GTEST_SKIP() << "capturing needs root";
  tt::TestPki pki;
  auto cert = tls::LoadServerCertificate(Slurp(pki.cert_path), Slurp(pki.key_path));
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->alpn = {"h3"};
  cfg->certificate = *cert;
  ServerOptions so;
  so.local = *Address::Parse("127.0.0.1", 0);
  so.tls = cfg;
  auto listener = Listener::Listen(so);
  ASSERT_TRUE(listener.ok());
  std::string port = std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>((*listener)->local().get())->sin_port));
  std::string pcap = pki.dir.path() + "/initial.pcap", log = pki.dir.path() + "/tcpdump.log";

  pid_t dump = -1;
  std::vector<std::string> args = {"tcpdump", "-i", "lo", "--immediate-mode", "-U", "-w", pcap, "udp", "port", port};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(posix_spawnp(&dump, "tcpdump", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 100 && Slurp(log).find("listening on") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);

  ClientOptions co;
  co.remote = (*listener)->local();
  co.server_name = "localhost";
  co.verify.roots = *tls::RootStore::FromPem(pki.ca_pem);
  auto conn = Dial(co);
  std::this_thread::sleep_for(300ms);
  kill(dump, SIGINT);
  waitpid(dump, nullptr, 0);
  ASSERT_TRUE(conn.ok()) << conn.err().message();

  std::string fields = Shell("tshark -r " + pcap + " -d udp.port==" + port + ",quic" +
                           " -Y 'tls.handshake.type == 1' -T fields -E separator='|' -e tls.handshake.ciphersuite"
                           " -e tls.handshake.extension.type -e tls.handshake.extensions_server_name"
                           " -e tls.handshake.extensions_alpn_str 2>/dev/null");
  auto lines = Split(fields, '\n');
  ASSERT_GE(lines.size(), 1u) << "tshark found no ClientHello in " << Slurp(log);
  auto cols = Split(lines[0], '|');
  ASSERT_EQ(cols.size(), 4u) << lines[0];

  auto sent = tls::ParseClientHello((*conn)->sent_client_hello());
  ASSERT_TRUE(sent.ok());
  // What the wire carried is what our client built, byte for byte in these fields...
  std::vector<std::string> suites = Split(cols[0], ',');
  ASSERT_EQ(suites.size(), sent->cipher_suites.size());
  for (size_t i = 0; i < suites.size(); ++i) EXPECT_EQ(std::stoul(suites[i], nullptr, 0), sent->cipher_suites[i]);
  std::vector<std::string> exts = Split(cols[1], ',');
  ASSERT_EQ(exts.size(), sent->extensions.size());
  for (size_t i = 0; i < exts.size(); ++i) EXPECT_EQ(std::stoul(exts[i]), sent->extensions[i].id) << i;
  EXPECT_EQ(cols[2], "localhost");
  EXPECT_EQ(cols[3], "h3");
  // ...and that is Chrome's offer: its suites after the GREASE value.
  const tls::HelloSpec& chrome = tls::DefaultPreset();
  ASSERT_EQ(suites.size(), chrome.cipher_suites.size());
  for (size_t i = 1; i < suites.size(); ++i) EXPECT_EQ(std::stoul(suites[i], nullptr, 0), chrome.cipher_suites[i]);
  EXPECT_NE(std::find(exts.begin(), exts.end(), "57"), exts.end()) << "quic_transport_parameters";
  // The hello fills two Initial packets, which leave together, not a pacing
  // interval apart: at the initial RTT of 333 ms that interval is over 30 ms,
  // while a loaded machine may hold the sender a few ms between the two.
  auto times = Split(Shell("tshark -r " + pcap + " -d udp.port==" + port + ",quic -Y 'udp.dstport == " + port +
                           " && quic.long.packet_type == 0' -T fields -e frame.time_relative 2>/dev/null"),
                     '\n');
  ASSERT_GE(times.size(), 2u);
  EXPECT_LT(std::stod(times[1]) - std::stod(times[0]), 0.02);
  (*conn)->Close(0, "");
}

}  // namespace
}  // namespace tivane::platform::quic
