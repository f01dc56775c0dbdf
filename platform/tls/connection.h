#pragma once

// Internal state of one client connection, shared by the handshake and the
// Client's read and write paths.

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/tls/cipher_suite.h"
#include "platform/tls/client.h"
#include "platform/tls/hello_parser.h"
#include "platform/tls/record_stream.h"

namespace tivane::platform::tls::internal {

struct Connection : RecordStream {
  Connection(Transport& t, ClientConfig cfg, ClientHello h)
      : RecordStream(t),
        config(std::make_unique<ClientConfig>(std::move(cfg))),
        hello(std::make_unique<ClientHello>(std::move(h))) {}

  // Only the handshake reads it: it goes with the hellos (ReleaseHellos).
  std::unique_ptr<ClientConfig> config;
  // Apart from the connection, so that its room (some 700 bytes) goes with
  // ReleaseHellos instead of staying for the connection's life; null after.
  std::unique_ptr<ClientHello> hello;
  Bytes sent_hello;  // the last ClientHello sent
  Bytes server_hello;
  ConnectionState state;
  Status failed;  // a fatal error ends the connection
  Bytes server_secret;  // TLS 1.3 application traffic secret (read side)
  size_t tickets = 0;
  Bytes client_secret;  // write side
  size_t write_limit = kMaxPlaintext;

  void KeyLog(const char* label, ByteSpan secret) const;
  Status UpdateWriteKeyLocked(bool request_peer) REQUIRES(write_mu);
};

Status RunHandshake(Connection& c, const HandshakeLimits& limits);

}  // namespace tivane::platform::tls::internal
