/*
 * Runs a gateway program in a forked child and builds client cores that dial it, so both ends of a
 * connection come from one set of constants. The constructor writes a JSON config and starts the
 * child; what the child reports comes back only through a stats file, read as one JSON object per
 * line. A test constructs the process, waits until it is ready, passes its public key to the
 * client builder, and stops it before reading the closing events.
 */
#pragma once

// The test gateway (tools/test-gateway) as a child process, and a client
// core whose "proxy" outbound reaches it over REALITY.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher/config.pb.h"
#include "app/proxyman/config.pb.h"
#include "common/serial/typed_message.h"
#include "core/core.h"
#include "proxy/freedom/config.pb.h"
#include "proxy/vless/account.pb.h"
#include "proxy/vless/outbound/config.pb.h"
#include "proxy/vless/vless.h"
#include "testutil/flow_core.h"
#include "testutil/reality_peers.h"
#include "transport/internet/tls/config.pb.h"

namespace korrin::testutil {

// The path is derived from the running executable, not the working directory: /b/tests/x gives
// /b/tests/../tools/test-gateway/test-gateway. Empty when the link can't be read.
inline std::string GatewayBinary() {
  char self[4096];
  // readlink adds no terminating NUL, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../tools/test-gateway/test-gateway";
}

inline constexpr const char* kGatewayUser = "6d1f1b2c-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
inline constexpr const char* kGatewayName = "localhost";
// The first four bytes must equal the "0a1b2c3d" in the gateway's settings below; the rest is zero
// padding. Change both together.
inline const std::array<std::uint8_t, 8> kGatewayShortId = {0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0, 0};

// One gateway process with its settings, key pair and report file. The
// command runs through prefix (for example "ip netns exec NAME").
class GatewayProcess {
 public:
  // extra: settings merged over the defaults ("tls" replaces "reality"); keys: the gateway's X25519
  // pair, fresh when none is given.
  GatewayProcess(const TempFolder& dir, const std::string& listen, std::uint16_t port, const std::string& dest,
                 const std::string& prefix = "", std::uint32_t intervalMs = 0,
                 const nlohmann::json& extra = nlohmann::json::object(),
                 std::optional<std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>>> keys = {}) {
    auto [priv, pub] = keys ? *keys : KeyPair();
    keyPair = {priv, pub};
    publicKey = pub;
    std::string privText = Base64URLText(priv);
    // Two accounts, one with the VISION flow and one with none. A client has to pair its id with
    // the flow listed here.
    nlohmann::json users = nlohmann::json::array();
    users.push_back({{"id", kGatewayUser}, {"flow", std::string(proxy::vless::VISION)}, {"email", "vision@test"}});
    users.push_back({{"id", "00000000-0000-4000-8000-0000000000aa"}, {"flow", ""}, {"email", "plain@test"}});
    nlohmann::json s = {{"listen", listen},
                        {"port", port},
                        {"reality",
                         {{"dest", dest},
                          {"server_names", {kGatewayName}},
                          {"private_key", privText},
                          {"short_ids", {"0a1b2c3d"}}}},
                        {"users", users},
                        {"stats_interval_ms", intervalMs},
                        {"log_level", "warning"}};
    // update replaces whole top-level keys and does not merge nested ones: an extra with "users"
    // drops both default accounts.
    s.update(extra);
    // A TLS listener stands in for REALITY.
    if (extra.contains("tls")) s.erase("reality");
    // The file names are fixed, so gateways running at the same time need separate folders.
    const std::string cfg = dir.Write("gateway.json", s.dump(2));
    stats_ = dir.path() + "/gateway.stats";
    const std::string cmd = prefix + " " + GatewayBinary() + " --config " + cfg + " --stats " + stats_ + " 2>" +
                            dir.path() + "/gateway.err";
    // If fork fails, pid_ stays -1: Kill then returns at once and WaitReady runs into its timeout.
    pid_ = fork();
    if (pid_ == 0) {
      // A process group of its own lets Kill reach descendants through the negative pid.
      setpgid(0, 0);
      // The shell's exec replaces the shell itself, so pid_ names the command and signals hit it
      // directly.
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
      // _exit skips the exit handlers and stdio buffers inherited from the test process.
      _exit(127);
    }
  }
  ~GatewayProcess() { Kill(SIGKILL); }

  // Until the gateway reported that it listens.
  bool WaitReady(int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& l : Lines()) {
        if (l.value("event", "") == "ready") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // SIGTERM lets it close its flows and write its last lines.
  int Stop() { return Kill(SIGTERM); }
  // Sends sig, then polls for up to 200 x 50 ms, about 10 s, before forcing the end. The result is
  // the raw wait status, to be decoded with WIFEXITED and the like, or -1 when no child is left.
  int Kill(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid may be reused by the system; clearing it turns later calls, the
        // destructor's included, into no-ops.
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid_, SIGKILL);
    // Covers a child that has no group of its own yet, where the group kill finds nothing.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    std::ifstream f(stats_);
    for (std::string line; std::getline(f, line);) {
      // With exceptions off, a half-written last line is discarded here and picked up whole by a
      // later call, since each call rereads the file.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  std::vector<nlohmann::json> Events(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& l : Lines()) {
      if (l.value("event", "") == event) out.push_back(l);
    }
    return out;
  }

  std::array<std::uint8_t, 32> publicKey{};
  // Private key first, then public. Passing it as keys to another GatewayProcess keeps existing
  // clients' public key valid.
  std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> keyPair;

 public:
  static std::string Base64URLText(const std::array<std::uint8_t, 32>& k) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : k) {
      // Old high bits fall off the unsigned accumulator harmlessly; only the lowest bits are still
      // unread.
      acc = acc << 8 | b;
      bits += 8;
      while (bits >= 6) {
        out.push_back(a[(acc >> (bits - 6)) & 63]);
        bits -= 6;
      }
    }
    // 32 bytes are 256 bits: 42 full characters and 4 bits left, shifted up by 2 for a 43rd. No
    // padding is added.
    if (bits > 0) out.push_back(a[(acc << (6 - bits)) & 63]);
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::string stats_;
};

// TLS in place of REALITY on the client's stream: verified against the test
// CA's PEM, with the fingerprint's hello when one is named.
inline transport::internet::tls::Config GatewayTlsClientConfig(
    const std::string& caPem, const std::string& fingerprint = "") {
  transport::internet::tls::Config tc;
  tc.set_server_name(kGatewayName);
  // Leaves the given CA as the only root, so the result does not depend on the machine's store.
  tc.set_disable_system_root(true);
  tc.set_fingerprint(fingerprint);
  auto* ca = tc.add_certificate();
  ca->set_certificate(caPem);
  ca->set_usage(transport::internet::tls::Certificate::AUTHORITY_VERIFY);
  return tc;
}

// A client core: dispatcher, outbound manager, "proxy" (VLESS over REALITY
// to the gateway, or over the TLS of tlsSecurity when given) as the default
// outbound, multiplexed when muxConcurrency is not 0.
inline Result<std::shared_ptr<core::Instance>> GatewayClientCore(
    const std::array<std::uint8_t, 32>& pub, const std::string& gatewayIP, std::uint16_t port,
    const std::string& id, const std::string& flow, std::uint32_t testpre = 0,
    std::int32_t muxConcurrency = 0, std::function<void(proxy::vless::Account&)> account = {},
    const transport::internet::tls::Config* tlsSecurity = nullptr) {
  app::LinkAll();
  core::Config c;
  app::dispatcher::Config dc;
  *c.add_app() = *common::serial::ToTypedMessage(&dc);
  app::proxyman::OutboundConfig om;
  *c.add_app() = *common::serial::ToTypedMessage(&om);

  proxy::vless::Account a;
  a.set_id(id);
  a.set_flow(flow);
  a.set_testpre(testpre);
  // Runs after the defaults and before the account is serialized, so it can override any of them.
  if (account) account(a);
  proxy::vless::outbound::Config vc;
  auto* v = vc.mutable_vnext();
  unsigned char ip[4];
  inet_pton(AF_INET, gatewayIP.c_str(), ip);
  v->mutable_address()->set_ip(std::string(reinterpret_cast<char*>(ip), 4));
  v->set_port(port);
  *v->mutable_user()->mutable_account() = *common::serial::ToTypedMessage(&a);
  auto rc = RealityClientConfig(pub, kGatewayShortId, kGatewayName);
  app::proxyman::SenderConfig sc;
  auto* ss = sc.mutable_stream_settings();
  ss->set_protocol_name("tcp");
  if (tlsSecurity) {
    // The type name must match the message added next; in this branch pub goes unused.
    ss->set_security_type(tlsSecurity->GetTypeName());
    *ss->add_security_settings() = *common::serial::ToTypedMessage(tlsSecurity);
  } else {
    ss->set_security_type(rc.GetTypeName());
    *ss->add_security_settings() = *common::serial::ToTypedMessage(&rc);
  }
  if (muxConcurrency != 0) {
    sc.mutable_multiplex_settings()->set_enabled(true);
    sc.mutable_multiplex_settings()->set_concurrency(muxConcurrency);
  }
  auto out = Outbound("proxy", vc);
  *out.mutable_sender_settings() = *common::serial::ToTypedMessage(&sc);
  *c.add_outbound() = out;
  auto inst = core::Instance::NewWithContext(Context(), c);
  if (!inst.ok()) return inst;
  // On success the caller gets a core that is already started.
  if (error e = (*inst)->Start()) return e;
  return inst;
}

}  // namespace korrin::testutil
