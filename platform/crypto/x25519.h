#pragma once

// X25519 (RFC 7748) on 64-bit limbs where the CPU has BMI2 and ADX, else on
// 51-bit ones, constant time. OpenSSL's EVP keys cost more to import than the
// scalar multiplication itself, and a handshake does several of these.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace tivane::platform::crypto::edwards25519 {
struct FixedTable;
}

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

// ScalarMult on one point that many agreements share (a server's static
// key): a fixed-base table of it, made once, halves each one's cost. A point
// on the twist keeps the ladder.
class FixedPoint {
 public:
  explicit FixedPoint(std::span<const std::uint8_t, kKeySize> point);
  ~FixedPoint();
  const Key& point() const { return point_; }
  // What ScalarMult(scalar, point()) gives, low-order points included.
  Key Mul(std::span<const std::uint8_t, kKeySize> scalar) const;

 private:
  Key point_;
  std::shared_ptr<const edwards25519::FixedTable> table_;  // null: the ladder
};

}  // namespace tivane::platform::crypto::x25519
