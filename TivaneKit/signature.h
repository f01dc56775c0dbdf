#pragma once

// The service's signatures: ECDSA over P-256 with SHA-256, keys as DER
// SubjectPublicKeyInfo, signatures as DER, everything in standard base64.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tivane::kit {

// A key or signature that is not what it must be: not DER, trailing bytes,
// non-canonical DER, or a key of another type or curve.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Standard base64 (RFC 4648 alphabet, padding required, nothing else, no
// non-zero bits in the padding). None for any other text.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);
std::string encodeBase64(std::span<const uint8_t> bytes);

// True when `signature` (DER) is a valid signature of SHA-256(message) under
// the P-256 key `spki` (DER SubjectPublicKeyInfo), false when it is not.
// Throws CryptoError for a key or a signature that is not well-formed DER,
// for non-canonical DER and for keys on another curve.
bool verifyP256(std::span<const uint8_t> spki, std::span<const uint8_t> message, std::span<const uint8_t> signature);

// The message a signed document's signature covers: the context text (for
// example "tivane-api-directory-v1"), a line feed, then the payload bytes.
std::vector<uint8_t> signedMessage(std::string_view context, std::span<const uint8_t> payload);

}  // namespace tivane::kit
