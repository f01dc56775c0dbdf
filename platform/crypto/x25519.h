#pragma once

// X25519 (RFC 7748) on 51-bit limbs, constant time. OpenSSL's EVP keys cost
// more to import than the scalar multiplication itself, and a handshake does
// several of these.

#include <array>
#include <cstdint>
#include <span>

namespace tivane::platform::crypto::x25519 {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<std::uint8_t, kKeySize>;

// scalar * point, the scalar clamped and the point's top bit ignored as the
// RFC says. The result is all zero for a low-order point: callers that must
// refuse that check it.
Key ScalarMult(std::span<const std::uint8_t, kKeySize> scalar,
               std::span<const std::uint8_t, kKeySize> point);

// The public key of a private one: scalar * 9, by a fixed-base table.
Key PublicKey(std::span<const std::uint8_t, kKeySize> scalar);

}  // namespace tivane::platform::crypto::x25519
