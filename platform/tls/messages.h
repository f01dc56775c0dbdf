#pragma once

// Parsers of the handshake messages a server sends. Each takes the message
// body (without the 4-byte header), reads it through bytes::ByteReader and rejects
// trailing bytes. Spans point into the body.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"

namespace tivane::platform::tls {

struct ServerHello {
  uint16_t legacy_version = 0;
  ByteSpan random, session_id;
  uint16_t cipher_suite = 0;
  bool retry_request = false;  // the HelloRetryRequest random
  std::optional<uint16_t> selected_version;
  std::optional<uint16_t> key_share_group;  // a HelloRetryRequest carries the group only
  ByteSpan key_share;
  ByteSpan cookie;
  std::vector<uint16_t> extension_ids;
  // TLS 1.2 only.
  bool extended_master_secret = false;
  bool renegotiation_info = false;
  std::optional<std::string> alpn;
};
Result<ServerHello> ParseServerHello(ByteSpan body);

// RFC 8446 4.1.3: the last 8 bytes of a downgraded server random.
bool HasDowngradeSentinel(ByteSpan server_random);

struct EncryptedExtensions {
  std::optional<std::string> alpn;
  std::optional<uint16_t> alps_codepoint;  // the server's application_settings
  std::optional<uint16_t> record_size_limit;
  std::optional<ByteSpan> quic_transport_parameters;  // QUIC only
  std::optional<Bytes> ech_retry_configs;
  std::vector<uint16_t> extension_ids;
};
Result<EncryptedExtensions> ParseEncryptedExtensions(ByteSpan body);

struct CertificateEntry {
  ByteSpan der;
  ByteSpan extensions;
};
struct CertificateMessage {
  ByteSpan request_context;
  std::vector<CertificateEntry> entries;
};
// TLS 1.3 when tls13, else the TLS 1.2 form (no context, no extensions).
Result<CertificateMessage> ParseCertificate(ByteSpan body, bool tls13);

// What a server stapled to its leaf. From a TLS 1.3 certificate entry's
// extensions, or (ocsp alone) a TLS 1.2 CertificateStatus body; a staple that
// does not parse is left out.
struct Staples {
  Bytes ocsp_response;
  std::vector<Bytes> signed_certificate_timestamps;
};
Staples ParseEntryStaples(ByteSpan extensions);
Bytes ParseCertificateStatus(ByteSpan body);

struct CompressedCertificate {
  uint16_t algorithm = 0;
  uint32_t uncompressed_length = 0;
  ByteSpan compressed;
};
Result<CompressedCertificate> ParseCompressedCertificate(ByteSpan body);

struct CertificateRequest {
  ByteSpan context;  // TLS 1.3 only
  std::vector<uint16_t> extension_ids;
  std::vector<uint16_t> signature_schemes;   // the server's order; never empty
  std::vector<ByteSpan> certificate_authorities;  // DER names; empty: any
  ByteSpan certificate_types;                // TLS 1.2 only
};
// TLS 1.3: signature_algorithms is required; certificate_authorities optional.
Result<CertificateRequest> ParseCertificateRequest13(ByteSpan body);
// TLS 1.2 (RFC 5246 7.4.4): types, signature schemes, distinguished names.
Result<CertificateRequest> ParseCertificateRequest12(ByteSpan body);

struct CertificateVerify {
  uint16_t scheme = 0;
  ByteSpan signature;
};
Result<CertificateVerify> ParseCertificateVerify(ByteSpan body);

Result<ByteSpan> ParseFinished(ByteSpan body, size_t verify_length);

struct NewSessionTicket {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  Bytes nonce, ticket;
};
Result<NewSessionTicket> ParseNewSessionTicket(ByteSpan body);

// Returns whether the peer asked for an update in return.
Result<bool> ParseKeyUpdate(ByteSpan body);

struct ServerKeyExchange12 {
  uint16_t group = 0;
  ByteSpan public_key;
  ByteSpan params;  // curve type, group and point: what the signature covers
  uint16_t scheme = 0;
  ByteSpan signature;
};
Result<ServerKeyExchange12> ParseServerKeyExchange12(ByteSpan body);

struct NewSessionTicket12 {
  uint32_t lifetime = 0;
  Bytes ticket;
};
Result<NewSessionTicket12> ParseNewSessionTicket12(ByteSpan body);

}  // namespace tivane::platform::tls
