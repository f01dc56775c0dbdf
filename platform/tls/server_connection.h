#pragma once

// Internal state of one server connection, shared by the server handshake
// and the Server's read and write paths.

#include <atomic>
#include <mutex>

#include "platform/tls/cipher_suite.h"
#include "platform/tls/record_stream.h"
#include "platform/tls/server.h"

namespace tivane::platform::tls::internal {

struct ServerConnection : RecordStream {
  ServerConnection(Transport& t, std::shared_ptr<const ServerConfig> cfg) : RecordStream(t), config(std::move(cfg)) {}

  std::shared_ptr<const ServerConfig> config;
  Bytes client_hello, server_hello, client_random;
  ServerState state;
  Status failed;
  bool handshake_started = false;
  Bytes client_secret;  // read side
  Bytes server_secret;  // write side

  void KeyLog(const char* label, ByteSpan secret) const;
  Status UpdateWriteKeyLocked() REQUIRES(write_mu);
};

Status RunServerHandshake(ServerConnection& c, const HandshakeLimits& limits);

}  // namespace tivane::platform::tls::internal
