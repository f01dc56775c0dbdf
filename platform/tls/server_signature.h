#pragma once

// The server's CertificateVerify (RFC 8446 4.4.3).

#include <openssl/evp.h>

#include <vector>

#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"

namespace tivane::platform::tls {

// The scheme we sign with for this key: the first the client offered that
// fits it, else the key's own scheme (an Ed25519 key signs with Ed25519 even
// for a client that did not list it; such a client decides for itself).
Result<uint16_t> ChooseSignatureScheme(EVP_PKEY* key, const std::vector<uint16_t>& offered);

// The whole CertificateVerify handshake message over the transcript hash.
Result<Bytes> SignCertificateVerify(EVP_PKEY* key, const std::vector<uint16_t>& offered, ByteSpan transcript_hash);

}  // namespace tivane::platform::tls
