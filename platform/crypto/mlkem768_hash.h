#pragma once

// SHA-3 and SHAKE through OpenSSL, over the concatenation of `parts`.
// Each returns false only if OpenSSL fails (allocation).

#include <cstdint>
#include <initializer_list>
#include <span>

namespace tivane::platform::crypto::mlkem768::internal {

using Parts = std::initializer_list<std::span<const uint8_t>>;

bool Sha3_256(Parts parts, std::span<uint8_t, 32> out);
bool Sha3_512(Parts parts, std::span<uint8_t, 64> out);
bool Shake128(Parts parts, std::span<uint8_t> out);
bool Shake256(Parts parts, std::span<uint8_t> out);

}  // namespace tivane::platform::crypto::mlkem768::internal
