// ML-DSA-65 signature verification (no signing: REALITY only checks the server's signature).
//
// Every input is untrusted. Verification never throws, never reads outside the spans it is
// given and does a bounded amount of work for any bytes; anything malformed (wrong lengths,
// a non-canonical hint encoding, z out of range) simply yields false. Safe to call from
// several threads at once; no state is kept between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tivane::platform::crypto {

inline constexpr size_t kMlDsa65PublicKeySize = 1952;
inline constexpr size_t kMlDsa65SignatureSize = 3309;
inline constexpr size_t kMlDsa65MaxContextSize = 255;

// Pure ML-DSA verification of `message` under `context`: the signed bytes are
// 0 || len(context) || context || message. False when the signature does not verify, when a
// length is wrong, or when the context is longer than kMlDsa65MaxContextSize.
bool MlDsa65Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature, std::span<const uint8_t> context = {});

// Verification over an already formatted message (the bytes that were actually signed, with
// no prefix added). For tests and for callers that frame the message themselves.
bool MlDsa65VerifyInternal(std::span<const uint8_t> public_key,
                           std::span<const uint8_t> formatted_message,
                           std::span<const uint8_t> signature);

namespace mldsa65_detail {

// The checks verification makes before any hashing: the signature's length, a canonical hint
// encoding and every z coefficient strictly inside gamma1 - beta. For tests and the fuzzer.
bool SignatureWellFormed(std::span<const uint8_t> signature);

// The challenge polynomial (coefficients -1, 0, 1) derived from c_tilde (48 bytes), with the
// size of the first SHAKE256 squeeze chosen by the caller. Verification uses one block; tests
// pass a tiny one to reach the re-squeeze path that real challenges almost never need.
// False when c_tilde has the wrong size or the output stream bound is reached.
bool SampleInBall(std::span<const uint8_t> c_tilde, size_t first_squeeze,
                  std::array<int8_t, 256>& c);

}  // namespace mldsa65_detail
}  // namespace tivane::platform::crypto
