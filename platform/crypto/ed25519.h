#pragma once

// Ed25519 signatures (RFC 8032) on the Edwards25519 group of X25519's field.
// Byte for byte what OpenSSL signs, and accepting what OpenSSL accepts, at a
// fraction of its cost: a handshake verifies or makes one of these.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tivane::platform::crypto::ed25519 {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

// The public key of a private key's seed, in constant time.
PublicKey PublicKeyOf(std::span<const std::uint8_t, kSeedSize> seed);

// The deterministic signature, constant time in the seed. Empty only if
// OpenSSL's SHA-512 fails (allocation).
std::optional<Signature> Sign(std::span<const std::uint8_t, kSeedSize> seed,
                              std::span<const std::uint8_t> message);
// The same with the seed's public key as a key pair holds it, which spares
// deriving it again (a third of the cost). It must be that seed's own: a
// signature under another key with the same nonce gives the seed away.
std::optional<Signature> Sign(std::span<const std::uint8_t, kSeedSize> seed,
                              std::span<const std::uint8_t, kPublicKeySize> public_key,
                              std::span<const std::uint8_t> message);

// Whether [S]B - [k]A encodes to R, k = SHA-512(R || A || message) mod L,
// with S below L and A a point. Variable time: every input is public.
bool Verify(std::span<const std::uint8_t, kPublicKeySize> public_key,
            std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, kSignatureSize> signature);

}  // namespace tivane::platform::crypto::ed25519
