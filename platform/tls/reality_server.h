#pragma once

// The TLS 1.3 server with REALITY in front: it reads the ClientHello, opens
// the sealed session id (X25519 with the client's share and our private
// key, HKDF-SHA256 over the hello random, AES-256-GCM with the hello as
// associated data and the id zeroed) and checks client version, time and
// short id. An authenticated client gets a TLS 1.3 handshake whose leaf is
// an Ed25519 certificate signed with HMAC-SHA512(auth key, public key)
// (and, with an ML-DSA-65 key, carrying a signature over both hellos);
// anything else is relayed byte for byte to the real site `dest`.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto/mldsa65.h"
#include "platform/tls/server.h"

namespace tivane::platform::tls {

// Bytes of one fallback direction pass freely up to after_bytes, then at
// bytes_per_sec with bursts up to burst_bytes_per_sec. bytes_per_sec 0: no limit.
struct FallbackLimit {
  uint64_t after_bytes = 0;
  uint64_t bytes_per_sec = 0;
  uint64_t burst_bytes_per_sec = 0;
};

using ShortId = std::array<uint8_t, 8>;
using ClientVersion = std::array<uint8_t, 3>;

struct RealityServerConfig {
  bool show = false;  // prints why hellos are refused to standard output
  std::string dest;   // "host:port" for tcp, a socket path for unix
  std::string type = "tcp";
  uint8_t xver = 0;  // PROXY protocol version sent to dest: 0 none, 1 or 2
  std::set<std::string> server_names;
  std::array<uint8_t, 32> private_key{};  // X25519
  std::optional<ClientVersion> min_client_ver, max_client_ver;
  std::chrono::milliseconds max_time_diff{0};  // 0: any time
  std::set<ShortId> short_ids;
  std::optional<FallbackLimit> limit_fallback_upload, limit_fallback_download;
  std::vector<std::string> alpn;
  KeyLogWriter key_log;
  // Null: the leaf has no extensions. Otherwise its first extension is the ML-DSA-65
  // signature (empty context) over HMAC-SHA512(auth key, leaf public key || ClientHello ||
  // ServerHello), the hellos as handshake messages with their headers.
  std::shared_ptr<const crypto::MlDsa65PrivateKey> mldsa65_key;
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
  // Connects to dest; empty: a plain TCP or Unix-socket connection.
  std::function<Result<std::unique_ptr<Transport>>(const std::string& type, const std::string& dest)> dial;
};

// What an authenticated hello carried.
struct RealitySession {
  std::array<uint8_t, 32> auth_key{};
  ClientVersion client_version{};
  uint32_t unix_time = 0;
  ShortId short_id{};
};

// The checks on one parsed ClientHello (raw: the message with its header).
Result<RealitySession> AuthenticateHello(const RealityServerConfig& config, const ParsedClientHello& hello,
                                         ByteSpan raw);

// Bytes read before the handshake are replayed first, then the inner transport continues.
class ReplayTransport final : public Transport {
 public:
  ReplayTransport(std::unique_ptr<Transport> inner, Bytes prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Result<size_t> Read(std::span<uint8_t> out) override;
  Status WaitReadable() override { return at_ < prefix_.size() ? Ok() : inner_->WaitReadable(); }
  Status Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  void SetDeadline(Deadline d) override { inner_->SetDeadline(d); }
  void Shutdown() override { inner_->Shutdown(); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  Transport& inner() { return *inner_; }

 private:
  std::unique_ptr<Transport> inner_;
  Bytes prefix_;
  size_t at_ = 0;
};

// An authenticated connection: the TLS server over the accepted stream.
class RealityConn {
 public:
  RealityConn(std::unique_ptr<ReplayTransport> transport, std::shared_ptr<const ServerConfig> config,
              RealitySession session)
      : transport_(std::move(transport)), server_(*transport_, std::move(config)), session_(session) {}

  Server& tls() { return server_; }
  // The stream under TLS, for a caller that copies directly once it has
  // drained TakePendingPlaintext and TakeBufferedRecords.
  Transport& raw() { return transport_->inner(); }
  const RealitySession& session() const { return session_; }

 private:
  std::unique_ptr<ReplayTransport> transport_;
  Server server_;
  RealitySession session_;
};

class RealityServer {
 public:
  // Fails on an unusable configuration (a private key that X25519 refuses, an unknown type).
  static Result<std::shared_ptr<RealityServer>> Create(RealityServerConfig config);

  // Serves one accepted connection. An authenticated client: the connection
  // after its handshake. Anything else is relayed to dest until either side
  // ends; the result is then an error whose message starts with kFallbackPrefix.
  Result<std::unique_ptr<RealityConn>> Serve(std::unique_ptr<Transport> transport, const HandshakeLimits& limits = {});

  const RealityServerConfig& config() const { return config_; }
  // The Ed25519 leaf for one auth key (DER).
  Bytes LeafFor(const RealitySession& session) const;

 private:
  explicit RealityServer(RealityServerConfig config) : config_(std::move(config)) {}
  Status Relay(std::unique_ptr<Transport> client, ByteSpan already_read, const std::string& why) const;
  // Sets the leaf an authenticated client gets; a signed one is made once the hellos are known.
  void PresentLeaf(ServerConfig& tls, const RealitySession& session) const;

  RealityServerConfig config_;
  std::shared_ptr<EVP_PKEY> leaf_key_;
  Bytes leaf_tbs_;
};

// Prefix of the error Serve returns after a fallback relay.
inline constexpr std::string_view kFallbackPrefix = "REALITY fallback: ";

// Reads a whole ClientHello from `t` (records of type handshake, bounded by
// kMaxRealityHello bytes). `read` receives every byte taken from t.
inline constexpr size_t kMaxRealityHello = 64 * 1024;
Result<Bytes> ReadClientHelloMessage(Transport& t, Bytes& read);

// A connection to dest as the relay makes it when the configuration has no
// dial: "tcp" resolves host:port, "unix" takes a path ('@': abstract). A
// connect still waiting at the deadline fails with kTimeout.
Result<std::unique_ptr<Transport>> DialRealityDest(const std::string& type, const std::string& dest,
                                                   Deadline deadline = std::nullopt);

// One direction of a fallback relay with its limit; ends at EOF or error.
Status CopyLimited(Transport& from, Transport& to, const std::optional<FallbackLimit>& limit,
                   const std::function<bool()>& stopped);

}  // namespace tivane::platform::tls
