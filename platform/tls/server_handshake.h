#pragma once

// The server's TLS 1.3 handshake as a state machine, in the shape of the
// client's (handshake.h): one enum, one handler per state, and the shared
// driver doing all I/O. A ClientHello (with at most one HelloRetryRequest
// and a second hello), then ServerHello, EncryptedExtensions, Certificate,
// CertificateVerify and Finished in one flight, then the client's Finished.

#include <optional>

#include "platform/tls/ech.h"
#include "platform/tls/handshake_io.h"
#include "platform/tls/server_connection.h"

namespace tivane::platform::tls::internal {

enum class ServerHsState {
  kReadClientHello,
  kSendHelloRetryRequest,
  kReadSecondClientHello,
  kSendServerFlight,
  kReadClientFinished,
  kDone,
};

class ServerHandshaker {
 public:
  explicit ServerHandshaker(ServerConnection& c) : c_(c), io_(c, "the client") {}
  Status Run(const HandshakeLimits& limits);

 private:
  bool Reads(ServerHsState s) const;
  Result<ServerHsState> Step(const HandshakeMessage* m);

  Result<ServerHsState> ReadClientHello(const HandshakeMessage& m, bool second);
  Result<ServerHsState> SendHelloRetryRequest();
  Result<ServerHsState> SendServerFlight();
  Result<ServerHsState> ReadClientFinished(const HandshakeMessage& m);

  // Cipher suite and group for the hello just read; need_retry_ when the
  // group has no share in it.
  Status Choose();
  // A HelloRetryRequest leaves `share` empty; `ech_confirmation` adds the
  // ECH extension (a retry that took the inner hello) as the last one.
  Bytes EncodeServerHello(ByteSpan random, ByteSpan share, bool retry,
                          bool ech_confirmation = false) const;
  Status EmitHandshake(ByteSpan message) { return io_.EmitHandshake(transcript_, message); }
  // Middlebox compatibility: a client that sent a session id expects one.
  Status EmitChangeCipherSpec();
  const ServerConfig& cfg() const { return *c_.config; }

  ServerConnection& c_;
  HandshakeIo io_;
  ServerHsState state_ = ServerHsState::kReadClientHello;
  ParsedClientHello hello_;
  Transcript transcript_;
  std::optional<KeySchedule13> ks_;
  uint16_t group_ = 0;
  bool need_retry_ = false;
  bool ccs_sent_ = false;
  bool ech_refused_ = false;  // an ECH offer that no key opened
  std::optional<EchReceiver> ech_;  // the offer we took, for the second hello
};

}  // namespace tivane::platform::tls::internal
