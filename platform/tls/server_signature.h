#pragma once

// Signing with a certificate key: the TLS signature schemes a key can make,
// one signature, and the CertificateVerify messages of both ends (RFC 8446
// 4.4.3; RFC 5246 7.4.8 for a TLS 1.2 client).

#include <openssl/evp.h>

#include <string_view>
#include <vector>

#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"

namespace tivane::platform::tls {

// Whether `key` can sign with `scheme` in this version: TLS 1.3 ties ECDSA
// to the key's curve and has no PKCS#1 v1.5.
bool SchemeFitsKey(EVP_PKEY* key, uint16_t scheme, bool tls13);

// One signature of `message` (the digest is the scheme's).
Result<Bytes> SignWithScheme(EVP_PKEY* key, uint16_t scheme, ByteSpan message);

// The CertificateVerify handshake message around a signature.
Bytes CertificateVerifyMessage(uint16_t scheme, ByteSpan signature);

// TLS 1.3 signed content: 64 spaces, the context string, a zero byte, the hash.
Bytes SignedContent13(std::string_view context, ByteSpan transcript_hash);

// The scheme we sign with for this key: the first the client offered that
// fits it, else the key's own scheme (an Ed25519 key signs with Ed25519 even
// for a client that did not list it; such a client decides for itself).
Result<uint16_t> ChooseSignatureScheme(EVP_PKEY* key, const std::vector<uint16_t>& offered);

// The server's whole CertificateVerify handshake message over the transcript hash.
Result<Bytes> SignCertificateVerify(EVP_PKEY* key, const std::vector<uint16_t>& offered, ByteSpan transcript_hash);

}  // namespace tivane::platform::tls
