#pragma once

// Random bytes from OpenSSL's generator, drawn a block at a time. A TLS
// handshake asks for a few bytes some thirty times (GREASE values, padding
// lengths, key seeds), and each RAND_bytes call pays the generator's own
// bookkeeping; one call per block is the same generator's output.

#include <cstdint>
#include <span>

namespace tivane::platform::crypto {

// Fills out; false when the system generator fails. Bytes handed out are
// wiped from the block, and a forked child starts with an empty one.
[[nodiscard]] bool RandomBytes(std::span<std::uint8_t> out);

// Uniform in [0, n) (0 for n <= 1); aborts when the generator fails.
std::uint64_t RandomBelow(std::uint64_t n);

}  // namespace tivane::platform::crypto
