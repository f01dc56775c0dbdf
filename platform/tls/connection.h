#pragma once

// Internal state of one client connection, shared by the handshake and the
// Client's read and write paths.

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/tls/cipher_suite.h"
#include "platform/tls/client.h"
#include "platform/tls/hello_parser.h"

namespace tivane::platform::tls::internal {

struct HandshakeMessage {
  uint8_t type;
  ByteSpan body;
  ByteSpan raw;  // header and body, as hashed
};

// Reassembles handshake messages from record payloads.
class HandshakeBuffer {
 public:
  void Append(std::span<const uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // A whole message when one is buffered; valid until the next call.
  Result<std::optional<HandshakeMessage>> Next();
  bool empty() const { return at_ == buf_.size(); }

 private:
  Bytes buf_;
  size_t at_ = 0;
};

struct Connection {
  Connection(Transport& t, ClientConfig cfg, ClientHello h)
      : transport(t), records(t), config(std::move(cfg)), hello(std::move(h)) {}

  Transport& transport;
  RecordLayer records;
  ClientConfig config;
  ClientHello hello;
  Bytes sent_hello;  // the last ClientHello sent
  Bytes server_hello;
  ConnectionState state;
  const CipherSuite* suite = nullptr;
  Status failed;  // a fatal error ends the connection

  // Read side (under read_mu).
  std::mutex read_mu;
  HandshakeBuffer post_handshake;
  Bytes pending;
  size_t pending_at = 0;
  Bytes server_secret;  // TLS 1.3 application traffic secret
  bool peer_closed = false;
  size_t tickets = 0;
  size_t key_updates_in_row = 0;

  // Write side (under write_mu).
  std::mutex write_mu;
  Bytes client_secret;
  std::atomic<bool> key_update_owed{false};
  size_t write_limit = kMaxPlaintext;
  bool write_closed = false;

  std::atomic<bool> suppress_close_notify{false};

  void KeyLog(const char* label, ByteSpan secret) const;
  Status SendAlert(uint8_t description);
  Status UpdateWriteKeyLocked(bool request_peer);
  Status InstallRead13(ByteSpan secret);
  Status InstallWrite13(ByteSpan secret);
};

Status RunHandshake(Connection& c, const HandshakeLimits& limits);

}  // namespace tivane::platform::tls::internal
