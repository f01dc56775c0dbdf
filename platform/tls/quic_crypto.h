#pragma once

// TLS 1.3 under QUIC (RFC 9001): no records; handshake bytes travel in
// CRYPTO frames of three encryption levels, the QUIC layer takes each
// traffic secret as it is made, and the quic_transport_parameters
// extension carries each side's transport parameters.
//
// QuicClientHandshake and QuicServerHandshake never block: Start and each
// Receive run the handshake as far as the bytes so far allow, and every
// output (CRYPTO bytes at a level, a new secret, the alert of a failure)
// goes to the QuicCrypto sink at once, in order. One thread at a time.

#include <memory>

#include "platform/tls/cipher_suite.h"
#include "platform/tls/client.h"
#include "platform/tls/server.h"

namespace tivane::platform::tls {

enum class QuicLevel : uint8_t { kInitial, kHandshake, kApplication };

class QuicCrypto {
 public:
  virtual ~QuicCrypto() = default;
  // Handshake bytes to send in CRYPTO frames at `level`.
  virtual Status WriteCrypto(QuicLevel level, ByteSpan data) = 0;
  // A traffic secret of `suite` for reading or writing at `level`.
  virtual Status SetReadSecret(QuicLevel level, const CipherSuite& suite, ByteSpan secret) = 0;
  virtual Status SetWriteSecret(QuicLevel level, const CipherSuite& suite, ByteSpan secret) = 0;
  // The handshake failed locally: the QUIC error is 0x100 + alert.
  virtual void Alert(uint8_t description) = 0;
};

namespace internal {
struct QuicClientState;
struct QuicServerState;
}  // namespace internal

class QuicClientHandshake {
 public:
  // `hello` must carry the quic_transport_parameters extension and no
  // session id (BuildClientHello with a QUIC spec, quic.h of platform/quic).
  QuicClientHandshake(ClientConfig config, ClientHello hello, QuicCrypto& sink);
  ~QuicClientHandshake();
  QuicClientHandshake(const QuicClientHandshake&) = delete;
  QuicClientHandshake& operator=(const QuicClientHandshake&) = delete;

  Status Start();
  Status Receive(QuicLevel level, ByteSpan data);
  bool complete() const;
  const ConnectionState& state() const;
  // The server's transport parameters, once its EncryptedExtensions came.
  const Bytes& peer_transport_parameters() const;

 private:
  std::unique_ptr<internal::QuicClientState> s_;
};

class QuicServerHandshake {
 public:
  // `transport_parameters` goes into our EncryptedExtensions.
  QuicServerHandshake(std::shared_ptr<const ServerConfig> config, Bytes transport_parameters, QuicCrypto& sink);
  ~QuicServerHandshake();
  QuicServerHandshake(const QuicServerHandshake&) = delete;
  QuicServerHandshake& operator=(const QuicServerHandshake&) = delete;

  Status Receive(QuicLevel level, ByteSpan data);
  bool complete() const;
  const ServerState& state() const;
  // The client's transport parameters, once its ClientHello came.
  const Bytes& peer_transport_parameters() const;
  // Replaces ours; until our handshake write secret is set they still go
  // into EncryptedExtensions (QUIC's version information answers the client's).
  void SetOwnTransportParameters(Bytes parameters);

 private:
  std::unique_ptr<internal::QuicServerState> s_;
};

}  // namespace tivane::platform::tls
