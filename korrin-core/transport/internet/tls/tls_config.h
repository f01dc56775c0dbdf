#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/base/result.h"
#include "platform/tls/ech_config.h"
#include "platform/tls/key_log.h"
#include "platform/tls/root_store.h"
#include "transport/internet/tls/session_cache.h"
#include "transport/internet/tls/verify.h"

namespace korrin::transport::internet::tls {

// A served certificate. Never changed once a selector may hand it out: a
// new staple or a reload makes a new object. The key never appears in an
// error or a log line.
struct TLSCertificate {
  std::vector<std::vector<std::uint8_t>> Certificate;  // DER, leaf first
  std::shared_ptr<EVP_PKEY> PrivateKey;
  std::vector<std::uint8_t> OCSPStaple;  // sent to clients that ask; empty: none
  std::shared_ptr<X509> Leaf;            // the first certificate parsed; may be null
};

// What a certificate selector sees of a client hello.
struct ClientHelloInfo {
  std::string ServerName;  // as the client sent it; empty: no SNI
};

// Server: the certificate for one hello, or an error that ends that handshake.
// Called from many handshakes at once.
using GetCertificateFunc =
    std::function<Result<std::shared_ptr<const TLSCertificate>>(const ClientHelloInfo&)>;

// What a server's CertificateRequest asks for.
struct CertificateRequestInfo {
  std::vector<std::vector<std::uint8_t>> AcceptableCAs;  // DER distinguished names; empty: any
  std::vector<std::uint16_t> SignatureSchemes;          // the server's, in its order
  std::uint16_t Version = 0;
};

// A client certificate: the chain as DER (leaf first), its private key and
// the parsed leaf (optional). An empty chain answers with no certificate.
struct ClientCertificate {
  std::vector<std::vector<std::uint8_t>> Certificate;
  std::shared_ptr<EVP_PKEY> PrivateKey;
  std::shared_ptr<X509> Leaf;
};

// Called during the handshake when the server asks for a certificate. Null
// (or an empty chain) sends an empty Certificate; an error fails the
// handshake with that error. Must not leak the key into the error.
using GetClientCertificateFunc =
    std::function<Result<std::shared_ptr<const ClientCertificate>>(const CertificateRequestInfo&)>;

// The ready configuration of one TLS connection, for both ends: what
// GetTLSConfig makes of a Config and what Client, Server and UClient take.
// Built per call, then only read; shared read-only between connections.
struct TLSConfig {
  std::string ServerName;  // SNI and the name the leaf must carry; an IP literal sends no SNI
  std::vector<std::string> NextProtos;
  // Trust anchors. Null only in a hand-made configuration: then the
  // operating system's store.
  std::shared_ptr<const ptls::RootStore> RootCAs;
  // The library's own chain and name check is off; the carrier does it.
  bool InsecureSkipVerify = false;
  // Verification inputs and random source; null in a hand-made configuration.
  std::shared_ptr<RandCarrier> Carrier;
  // A further check after the carrier's, for callers with their own proof
  // (REALITY); an error refuses the chain.
  std::function<error(const ptls::PeerCertificates&)> VerifyPeerCertificate;
  std::uint16_t MinVersion = 0;  // 0: the library's default
  std::uint16_t MaxVersion = 0;
  std::vector<std::uint16_t> CipherSuites;      // IANA codes; empty: the library's
  std::vector<std::uint16_t> CurvePreferences;  // named-group codes; empty: the library's
  bool SessionTicketsDisabled = true;
  // Sessions to resume; used by the plain client unless tickets are disabled.
  std::shared_ptr<LRUClientSessionCache> ClientSessionCache;
  GetClientCertificateFunc GetClientCertificate;  // empty: never a client certificate
  // Off unless a key-log file was configured.
  std::shared_ptr<ptls::KeyLogFile> KeyLog;
  // The ECHConfigList the client seals its hello under; empty: no ECH.
  std::string EncryptedClientHelloConfigList;
  // Server side: picks the certificate of each hello; empty: no server.
  GetCertificateFunc GetCertificate;
  // Server side: keys that open a client's encrypted hello.
  std::vector<ptls::EchKey> EncryptedClientHelloKeys;
};

// What a finished handshake agreed, for both kinds of connection.
struct ConnectionState {
  std::uint16_t Version = 0;
  bool HandshakeComplete = false;
  bool DidResume = false;
  std::uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol;
  bool NegotiatedProtocolIsMutual = true;
  std::string ServerName;
  std::vector<std::vector<std::uint8_t>> PeerCertificates;  // DER, leaf first
  // The paths verification built, each leaf to root (DER).
  std::vector<std::vector<std::vector<std::uint8_t>>> VerifiedChains;
  std::vector<std::vector<std::uint8_t>> SignedCertificateTimestamps;
  std::vector<std::vector<std::uint8_t>> OCSPResponse;
  // The channel binding of RFC 5929 (TLS 1.2); empty for TLS 1.3.
  std::vector<std::uint8_t> TLSUnique;
  bool ECHAccepted = false;
  // The ECHConfigList a server that refused our encrypted hello offered for
  // the next attempt; empty when it offered none.
  std::string ECHRetryConfigList;
};

}  // namespace korrin::transport::internet::tls
