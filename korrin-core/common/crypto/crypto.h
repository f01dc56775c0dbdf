#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/result.h"

namespace korrin::common::crypto {

// AES in Galois/Counter mode with the standard 12-byte nonce and 16-byte tag.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual std::size_t NonceSize() const = 0;
  virtual std::size_t Overhead() const = 0;
  // Appends the ciphertext and tag of plaintext to out.
  virtual void Seal(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> plaintext,
                    std::span<const std::uint8_t> additional) const = 0;
  // Appends the plaintext to out; an error when the tag does not match.
  virtual error Open(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> ciphertext,
                     std::span<const std::uint8_t> additional) const = 0;
};

// A key that is not 16, 24 or 32 bytes stops the program.
std::unique_ptr<AEAD> NewAesGcm(std::span<const std::uint8_t> key);

// Uniform in [low, high) after ordering the bounds; low when they differ by 0 or 1.
std::int64_t RandBetween(std::int64_t from, std::int64_t to);

}  // namespace korrin::common::crypto
