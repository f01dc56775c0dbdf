#pragma once

// SHA-3 and SHAKE over the concatenation of `parts`, on keccak.h's sponge.

#include <cstdint>
#include <initializer_list>
#include <span>

namespace tivane::platform::crypto::mlkem768::internal {

using Parts = std::initializer_list<std::span<const uint8_t>>;

void Sha3_256(Parts parts, std::span<uint8_t, 32> out);
void Sha3_512(Parts parts, std::span<uint8_t, 64> out);
void Shake128(Parts parts, std::span<uint8_t> out);
void Shake256(Parts parts, std::span<uint8_t> out);

}  // namespace tivane::platform::crypto::mlkem768::internal
