#pragma once

// Internal state of one server connection, shared by the server handshake
// and the Server's read and write paths.

#include <atomic>
#include <mutex>

#include "platform/tls/cipher_suite.h"
#include "platform/tls/connection.h"
#include "platform/tls/server.h"

namespace tivane::platform::tls::internal {

struct ServerConnection {
  ServerConnection(Transport& t, std::shared_ptr<const ServerConfig> cfg)
      : transport(t), records(t), config(std::move(cfg)) {}

  Transport& transport;
  RecordLayer records;
  std::shared_ptr<const ServerConfig> config;
  Bytes client_hello, server_hello, client_random;
  ServerState state;
  const CipherSuite* suite = nullptr;
  Status failed;
  bool handshake_started = false;

  // Read side (under read_mu).
  std::mutex read_mu;
  HandshakeBuffer post_handshake;
  Bytes pending;
  size_t pending_at = 0;
  Bytes client_secret;
  bool peer_closed = false;
  size_t key_updates_in_row = 0;

  // Write side (under write_mu).
  std::mutex write_mu;
  Bytes server_secret;
  std::atomic<bool> key_update_owed{false};
  bool write_closed = false;

  std::atomic<bool> suppress_close_notify{false};

  void KeyLog(const char* label, ByteSpan secret) const;
  Status SendAlert(uint8_t description);
  Status InstallRead(ByteSpan secret);
  Status InstallWrite(ByteSpan secret);
  Status UpdateWriteKeyLocked();
};

Status RunServerHandshake(ServerConnection& c, const HandshakeLimits& limits);

}  // namespace tivane::platform::tls::internal
