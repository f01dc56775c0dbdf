#pragma once

// Keccak-f[1600] and the SHA-3 / SHAKE sponges over it, one state at a time
// or four in step (one per 64-bit lane of a vector register). Ours rather
// than OpenSSL's: for ML-KEM's short inputs the EVP setup of each call costs
// as much as the hashing, and OpenSSL has no batched form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tivane::platform::crypto::keccak {

inline constexpr size_t kShake128Rate = 168;
inline constexpr size_t kShake256Rate = 136;
inline constexpr size_t kSha3_256Rate = 136;
inline constexpr size_t kSha3_512Rate = 72;
// Domain bits with the first padding bit.
inline constexpr uint8_t kSha3Pad = 0x06;
inline constexpr uint8_t kShakePad = 0x1F;

void Permute(uint64_t a[25]);
// a[w][i] is word w of state i.
void Permute4(uint64_t a[25][4]);

// One sponge: absorb in any pieces, then squeeze in any pieces. The state is
// wiped on destruction, as it may hold a secret input.
class Sponge {
 public:
  Sponge(size_t rate, uint8_t pad) : rate_(rate), pad_(pad) {}
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;

  void Absorb(std::span<const uint8_t> in);
  // The first call pads and ends absorbing.
  void Squeeze(std::span<uint8_t> out);

 private:
  uint64_t a_[25] = {};
  size_t rate_;
  size_t pos_ = 0;  // bytes of the current block absorbed or squeezed
  uint8_t pad_;
  bool squeezing_ = false;
};

// Four sponges of one rate over inputs of one length, squeezed a block at a time.
class Sponge4 {
 public:
  // Absorbs in[i][0, len) into state i and pads; len must be below the rate.
  Sponge4(size_t rate, uint8_t pad, const std::array<const uint8_t*, 4>& in, size_t len);
  ~Sponge4();
  Sponge4(const Sponge4&) = delete;
  Sponge4& operator=(const Sponge4&) = delete;

  // The next `blocks` * rate bytes of each stream into out[i].
  void SqueezeBlocks(size_t blocks, const std::array<uint8_t*, 4>& out);

 private:
  alignas(32) uint64_t a_[25][4] = {};
  size_t rate_;
};

// Up to four whole messages of one rate hashed in step, each with its own
// domain pad and at most a block of output. Costs as many permutations as the
// longest message needs, so it pays for messages of about one length.
struct Message {
  std::span<const uint8_t> in;
  uint8_t pad;
  std::span<uint8_t> out;
};
void HashInStep(size_t rate, std::span<const Message> messages);

namespace internal {
// Each compiled form of the permutations that this CPU can run, for tests.
std::vector<void (*)(uint64_t[25])> PermuteForms();
std::vector<void (*)(uint64_t[25][4])> Permute4Forms();
}  // namespace internal

}  // namespace tivane::platform::crypto::keccak
