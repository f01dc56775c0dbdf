#pragma once

// The client handshake as a state machine: one enum, one handler per state,
// one driver loop (DriveHandshake, shared with the server). Handlers do no
// I/O: a read state gets the next message from the driver, and a handler's
// output goes into the flight that the driver sends before it next reads.

#include <optional>

#include "platform/tls/cert_verifier.h"
#include "platform/tls/client_auth.h"
#include "platform/tls/connection.h"
#include "platform/tls/ech.h"
#include "platform/tls/handshake_io.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/key_share.h"

namespace tivane::platform::tls::internal {

enum class HsState {
  kSendClientHello,
  kReadServerHello,
  kReadEncryptedExtensions,
  kReadCertificateOrRequest,
  kReadCertificate,
  kReadCertificateVerify,
  kReadFinished,
  kSendClientFinished,
  // TLS 1.2
  kReadCertificate12,
  kReadServerKeyExchange12,
  kReadServerHelloDone12,
  kSendClientFlight12,
  kReadChangeCipherSpec12,
  kReadFinished12,
  kDone,
};

class Handshaker {
 public:
  explicit Handshaker(Connection& c) : c_(c), io_(c, "the server") {}
  Status Run(const HandshakeLimits& limits);

 private:
  bool Reads(HsState s) const;
  Result<HsState> Step(const HandshakeMessage* m);
  Status Emit(ContentType type, ByteSpan data) { return io_.Emit(type, data); }
  Status EmitHandshake(ByteSpan message) { return io_.EmitHandshake(transcript_, message); }

  // TLS 1.3 (handshake13.cc).
  Result<HsState> SendClientHello();
  Result<HsState> ReadServerHello(const HandshakeMessage& m);
  Result<HsState> HandleRetryRequest(const ServerHello& sh, const HandshakeMessage& m);
  Result<HsState> StartTls13(const ServerHello& sh);
  Result<HsState> ReadEncryptedExtensions(const HandshakeMessage& m);
  Result<HsState> ReadCertificateOrRequest(const HandshakeMessage& m);
  Result<HsState> ReadCertificate(const HandshakeMessage& m);
  Result<HsState> ReadCertificateVerify(const HandshakeMessage& m);
  Result<HsState> ReadFinished(const HandshakeMessage& m);
  Result<HsState> SendClientFinished();
  Status VerifyCertificateMessage(ByteSpan body, bool tls13);
  Status SendClientCertificate13();

  // TLS 1.2 (handshake12.cc).
  Result<HsState> StartTls12(const ServerHello& sh);
  Result<HsState> ReadCertificate12(const HandshakeMessage& m);
  Result<HsState> ReadServerKeyExchange12(const HandshakeMessage& m);
  Result<HsState> ReadServerHelloDone12(const HandshakeMessage& m);
  Result<HsState> SendClientFlight12();
  Status SendClientCertificate12();
  Result<HsState> ReadChangeCipherSpec12(const HandshakeMessage& m);
  Result<HsState> ReadFinished12(const HandshakeMessage& m);

  Connection& c_;
  HandshakeIo io_;
  HsState state_ = HsState::kSendClientHello;
  ParsedClientHello offered_;
  Transcript transcript_;
  std::optional<KeySchedule13> ks_;
  std::optional<VerifiedChain> verified_;
  std::optional<ServerAuthenticated> authenticated_;
  bool ccs_sent_ = false;
  std::optional<uint16_t> retry_group_;
  std::optional<uint16_t> retry_suite_;
  std::optional<KeyShare> retry_share_;
  bool certificate_requested_ = false;
  Bytes certificate_request_context_;
  CertificateRequestInfo certificate_request_;
  ClientCertificate client_certificate12_;
  uint16_t client_scheme12_ = 0;
  std::optional<uint16_t> alps_codepoint_;
  // An ECH offer: the inner hello (the outer one is sent), the public name a
  // refusing server must prove, and what a second offer after a
  // HelloRetryRequest reuses: the HPKE context and the outer random.
  struct EchOffer {
    Bytes inner;
    std::string public_name;
    EchSender sender;
    Bytes outer_random;
    std::optional<bool> retry_accepted;  // the HelloRetryRequest's verdict
    ByteSpan inner_random() const { return ByteSpan(inner).subspan(4 + 2, 32); }
  };
  std::optional<EchOffer> ech_;
  Status OfferEch();
  // TLS 1.2
  Bytes server_random_;
  std::optional<KeyShare> ecdhe12_;
  Bytes server_public12_;
  Bytes master_secret_;
  std::unique_ptr<RecordProtection> pending_read12_;
};

}  // namespace tivane::platform::tls::internal
