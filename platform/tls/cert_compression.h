#pragma once

// Certificate compression (RFC 8879): brotli and zlib. The output may never
// exceed the length the server declared, nor kMaxHandshakeMessage.

#include <cstdint>
#include <vector>

#include "platform/tls/error.h"
#include "platform/tls/messages.h"

namespace tivane::platform::tls {

bool CanDecompress(uint16_t algorithm);

// The Certificate message body inside a CompressedCertificate, which must use
// one of the offered algorithms.
Result<Bytes> DecompressCertificate(const CompressedCertificate& message, const std::vector<uint16_t>& offered);

}  // namespace tivane::platform::tls
