#pragma once

// The TLS client connection (TLS 1.3, and TLS 1.2 with ECDHE and AEAD
// suites) over a caller's Transport, sending a ClientHello the caller built
// (and may have patched) byte for byte.
//
// Threads: one thread may read while another writes; Shutdown and
// SuppressCloseNotify may come from any thread. Close and the destructor
// must not race with a Read or Write still inside (shut down first, join,
// then destroy). The transport is the caller's: the client only shuts it
// down, never releases its descriptor, and it must outlive the client.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/tls/cert_verifier.h"
#include "platform/tls/client_auth.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/error.h"
#include "platform/tls/key_log.h"
#include "platform/tls/messages.h"
#include "platform/tls/record_layer.h"
#include "platform/tls/transport.h"

namespace tivane::platform::tls {

struct ClientConfig {
  VerifyOptions verify;
  uint16_t min_version = kTls12;  // versions accepted from the server
  uint16_t max_version = kTls13;
  KeyLogWriter key_log;  // empty: no key log
  // Schemes a CertificateVerify may use beyond those the hello offers (a
  // REALITY gateway signs with Ed25519 whatever a browser hello lists).
  std::vector<uint16_t> extra_signature_schemes;
  // Answers a CertificateRequest; empty: an empty Certificate.
  ClientCertificateCallback get_client_certificate;
  // Encrypted Client Hello: the ECHConfigList to hide the hello under. A
  // list without a config this library can use fails the handshake before
  // anything is sent, so the real name never goes out in the clear. A
  // server that refuses the inner hello must prove the config's public
  // name; the handshake then fails with kEchRejected.
  std::optional<Bytes> ech_config_list;
};

struct HandshakeLimits {
  Deadline deadline;     // the whole handshake
  std::stop_token stop;  // a stop request aborts the handshake with kCancelled
};

struct ConnectionState {
  bool handshake_complete = false;
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;  // the key exchange group
  bool retried = false;  // a HelloRetryRequest came
  bool extended_master_secret = false;  // TLS 1.2
  std::string alpn;
  std::shared_ptr<const PeerCertificates> peer_certificates;
  uint16_t peer_signature_scheme = 0;
  bool ech_accepted = false;
  // The ECHConfigList a server that refused our inner hello offered instead.
  Bytes ech_retry_configs;
  // The chain verification built, leaf to root (DER); empty when none ran.
  std::vector<Bytes> verified_chain;
  // What the server stapled to its leaf: an OCSP response, and signed
  // certificate timestamps (TLS 1.3, from the leaf's entry).
  Bytes ocsp_response;
  std::vector<Bytes> signed_certificate_timestamps;
  // TLS 1.2: the first Finished message's verify_data (RFC 5929); empty for TLS 1.3.
  Bytes tls_unique;
};

namespace internal {
struct Connection;
}

class Client {
 public:
  Client(Transport& transport, ClientConfig config, ClientHello hello);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The hello as it will be sent; patch it before Handshake.
  ClientHello& hello();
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
  // Blocks until a Read has something to work on: plaintext or bytes already
  // buffered, or the transport readable. A quiet connection is awaited here
  // with no record code on the stack; errors are left for the Read.
  Status WaitReadable();
  // Updates our sending keys; with request_peer the peer updates its keys too.
  Status SendKeyUpdate(bool request_peer);

  // Close sends no alert from now on.
  void SuppressCloseNotify();
  // close_notify (unless suppressed), then Shutdown. The owner releases the transport.
  Status Close();
  // close_notify (unless suppressed) and the transport's half close; Read goes on.
  Status CloseWrite();
  // Wakes blocked calls, which then fail with kClosed. Any thread.
  void Shutdown();

  const ConnectionState& state() const;
  // The ServerHello handshake message as received (header included).
  ByteSpan server_hello() const;
  // The ClientHello handshake message that was sent last (the second after a retry).
  ByteSpan sent_client_hello() const;
  // Once the caller has checked what it needed of them: both hellos go, and
  // the template the first was built from, so that a long connection keeps
  // none of them (some 4 KB with a hybrid key share), nor the configuration
  // the handshake ran with. hello() is empty after.
  void ReleaseHellos();
  size_t tickets_received() const;

  // For a caller that takes the stream over (no Read or Write running):
  // decrypted application bytes not yet read, then record bytes received but
  // not yet opened. After both, the transport carries on where they end.
  std::vector<uint8_t> TakePendingPlaintext();
  std::vector<uint8_t> TakeBufferedRecords();
  RecordLayer& records();

 private:
  std::unique_ptr<internal::Connection> c_;
};

}  // namespace tivane::platform::tls
