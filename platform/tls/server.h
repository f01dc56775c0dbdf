#pragma once

// The TLS 1.3 server connection over a caller's Transport: one full
// handshake (no resumption, no early data, no client certificates) with
// X25519, X25519MLKEM768 or P-256 and the three AEAD suites, then records.
//
// Threads as for Client: one reader and one writer at a time; Shutdown and
// SuppressCloseNotify from any thread; no Read or Write inside Close or the
// destructor. The transport is the caller's and must outlive the server.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/tls/client.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/ech_config.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/key_log.h"
#include "platform/tls/key_share.h"
#include "platform/tls/record_layer.h"
#include "platform/tls/transport.h"

namespace tivane::platform::tls {

// A chain to present and the key that signs CertificateVerify
// (Ed25519, ECDSA P-256/P-384 or RSA with PSS).
struct ServerCertificate {
  std::vector<Bytes> chain;  // DER, leaf first
  std::shared_ptr<EVP_PKEY> key;
};

// What the certificate selector may look at: the hellos so far.
struct HelloExchange {
  const ParsedClientHello& client_hello;
  ByteSpan client_hello_raw;  // handshake message with header
  ByteSpan server_hello_raw;
};

struct ServerConfig {
  std::vector<uint16_t> cipher_suites = {suite::kAes128GcmSha256, suite::kAes256GcmSha384,
                                         suite::kChaCha20Poly1305Sha256};  // our preference
  std::vector<uint16_t> groups = {group::kX25519MlKem768, group::kX25519, group::kSecp256r1};
  std::vector<std::string> alpn;  // our preference; empty: no ALPN
  ServerCertificate certificate;  // used when select_certificate is empty
  std::function<Result<ServerCertificate>(const HelloExchange&)> select_certificate;
  KeyLogWriter key_log;
  RandomSource random;  // empty: SystemRandom
  // Encrypted Client Hello: a hello sealed under one of these keys is
  // answered as the inner hello it hides; any other is answered as it came.
  std::vector<EchKey> ech_keys;
  // The ECHConfigList sent back when an ECH offer does not open; empty: none.
  Bytes ech_retry_configs;
};

struct ServerState {
  bool handshake_complete = false;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  bool retried = false;  // we sent a HelloRetryRequest
  std::string alpn;
  std::string server_name;  // the client's SNI (the inner hello's when ECH was taken)
  bool ech_accepted = false;
};

namespace internal {
struct ServerConnection;
}

class Server {
 public:
  Server(Transport& transport, std::shared_ptr<const ServerConfig> config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Status Handshake(const HandshakeLimits& limits = {});

  // Some application bytes, or kEof once the peer sent close_notify.
  Result<size_t> Read(std::span<uint8_t> out);
  Status Write(std::span<const uint8_t> data);
  // The pieces as one stream of bytes: records filled to the size limit
  // across piece boundaries, all sent with one transport write.
  Status WriteGathered(std::span<const ByteSpan> pieces);
  // Like Read, then every whole record already buffered without reading the
  // transport again; the application bytes are opened straight into `room`
  // and committed there. Returns how many, at least one byte on success; an
  // error met after some bytes comes with the next call.
  Result<size_t> ReadAvailable(PlaintextRoom& room);
  // One whole handshake message (a NewSessionTicket) after the handshake, in
  // a record of its own followed by `padding` zero bytes.
  Status WritePostHandshake(std::span<const uint8_t> message, size_t padding = 0);

  void SuppressCloseNotify();
  // close_notify (unless suppressed), then Shutdown.
  Status Close();
  // close_notify (unless suppressed) and the transport's half close; Read goes on.
  Status CloseWrite();
  void Shutdown();

  const ServerState& state() const;
  ByteSpan client_hello() const;  // the hello that was answered (the second after a retry)
  ByteSpan server_hello() const;

  // For a caller that takes the stream over (no Read or Write running):
  // decrypted bytes not yet read, then record bytes received but not opened.
  std::vector<uint8_t> TakePendingPlaintext();
  std::vector<uint8_t> TakeBufferedRecords();
  RecordLayer& records();

 private:
  std::unique_ptr<internal::ServerConnection> c_;
};

// A self-contained ServerCertificate from PEM texts (chain, then key).
Result<ServerCertificate> LoadServerCertificate(std::string_view chain_pem, std::string_view key_pem);

}  // namespace tivane::platform::tls
