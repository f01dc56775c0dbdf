#include "platform/crypto/keccak.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

// The vector helpers below are always inlined, so no vector crosses a call
// whose ABI the warning is about.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tivane::platform::crypto::keccak {
namespace {

static_assert(std::endian::native == std::endian::little,
              "state bytes are read as little-endian words");

// Round constants from the degree-8 LFSR, bit 2^j - 1 of round r from step j + 7r.
constexpr auto kRoundConstants = [] {
  std::array<uint64_t, 24> rc{};
  uint32_t lfsr = 1;
  for (int r = 0; r < 24; ++r) {
    for (int j = 0; j < 7; ++j) {
      if (lfsr & 1) rc[r] |= uint64_t{1} << ((1 << j) - 1);
      lfsr <<= 1;
      if (lfsr & 0x100) lfsr ^= 0x171;
    }
  }
  return rc;
}();

// Rotation of word x + 5y; the step after it moves word (x, y) to (y, 2x + 3y).
constexpr auto kRho = [] {
  std::array<int, 25> r{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    r[x + 5 * y] = (t + 1) * (t + 2) / 2 % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}();

template <typename T>
[[gnu::always_inline]] inline T Rotl(T x, int n) {
  return n == 0 ? x : (x << n) | (x >> (64 - n));
}

// One round from a into e, written once for a plain word and for a vector of
// four, and fully unrolled so that the tables fold into constants. Each output
// plane is built from its five rotated inputs and finished before the next:
// few values are live at once, so little spills.
template <typename T>
[[gnu::always_inline]] inline void Round(const T a[25], T e[25], uint64_t rc) {
  T c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    T b[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int sx = (x + 3 * y) % 5, src = sx + 5 * x;  // the word moved to (x, y)
      b[x] = Rotl(a[src] ^ d[sx], kRho[src]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) e[5 * y + x] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
  }
  e[0] ^= rc;
}

template <typename T>
[[gnu::always_inline]] inline void Rounds(T a[25]) {
  T e[25];
  for (int round = 0; round < 24; round += 2) {
    Round(a, e, kRoundConstants[round]);
    Round(e, a, kRoundConstants[round + 1]);
  }
}

using V4 = uint64_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void Permute4Generic(uint64_t a[25][4]) {
  V4 s[25];
  std::memcpy(s, a, sizeof s);
  Rounds(s);
  std::memcpy(a, s, sizeof s);
}

// No AVX-512 form: its rotates and three-way logic save instructions, but the
// core's clock drops for a while after them, and the whole handshake measured
// slower than with this one.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void Permute4Avx2(uint64_t a[25][4]) { Permute4Generic(a); }
#endif
void Permute4Default(uint64_t a[25][4]) { Permute4Generic(a); }

[[gnu::always_inline]] inline void PermuteGeneric(uint64_t a[25]) {
  uint64_t s[25];
  std::memcpy(s, a, sizeof s);
  Rounds(s);
  std::memcpy(a, s, sizeof s);
}

// and-not and a non-destructive rotate save most of the register moves.
#if defined(__x86_64__)
__attribute__((target("bmi,bmi2"))) void PermuteBmi(uint64_t a[25]) { PermuteGeneric(a); }
#endif
void PermuteDefault(uint64_t a[25]) { PermuteGeneric(a); }

using PermuteFn = void (*)(uint64_t[25]);

PermuteFn PickPermute() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) return PermuteBmi;
#endif
  return PermuteDefault;
}

using Permute4Fn = void (*)(uint64_t[25][4]);

Permute4Fn PickPermute4() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Permute4Avx2;
#endif
  return Permute4Default;
}

void XorBytes(uint64_t a[25], size_t offset, const uint8_t* in, size_t n) {
  auto* bytes = reinterpret_cast<uint8_t*>(a);
  for (size_t i = 0; i < n; ++i) bytes[offset + i] ^= in[i];
}

}  // namespace

void Permute(uint64_t a[25]) {
  static const PermuteFn fn = PickPermute();
  fn(a);
}

void Permute4(uint64_t a[25][4]) {
  static const Permute4Fn fn = PickPermute4();
  fn(a);
}

namespace internal {

std::vector<void (*)(uint64_t[25])> PermuteForms() {
  std::vector<void (*)(uint64_t[25])> forms = {PermuteDefault};
#if defined(__x86_64__)
  if (PickPermute() == PermuteBmi) forms.push_back(PermuteBmi);
#endif
  return forms;
}

std::vector<void (*)(uint64_t[25][4])> Permute4Forms() {
  std::vector<void (*)(uint64_t[25][4])> forms = {Permute4Default};
#if defined(__x86_64__)
  if (PickPermute4() == Permute4Avx2) forms.push_back(Permute4Avx2);
#endif
  return forms;
}

}  // namespace internal

Sponge::~Sponge() { OPENSSL_cleanse(a_, sizeof a_); }

void Sponge::Absorb(std::span<const uint8_t> in) {
  // Whole blocks a word at a time; the byte loop below takes the rest.
  while (pos_ == 0 && in.size() >= rate_) {
    for (size_t w = 0; w < rate_ / 8; ++w) {
      uint64_t x;
      std::memcpy(&x, in.data() + 8 * w, 8);
      a_[w] ^= x;
    }
    Permute(a_);
    in = in.subspan(rate_);
  }
  while (!in.empty()) {
    size_t n = std::min(in.size(), rate_ - pos_);
    XorBytes(a_, pos_, in.data(), n);
    pos_ += n;
    in = in.subspan(n);
    if (pos_ == rate_) {
      Permute(a_);
      pos_ = 0;
    }
  }
}

void Sponge::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) {
    const uint8_t last = 0x80;
    XorBytes(a_, pos_, &pad_, 1);
    XorBytes(a_, rate_ - 1, &last, 1);
    squeezing_ = true;
    pos_ = rate_;  // the block is permuted before the first byte is read
  }
  while (!out.empty()) {
    if (pos_ == rate_) {
      Permute(a_);
      pos_ = 0;
    }
    size_t n = std::min(out.size(), rate_ - pos_);
    std::memcpy(out.data(), reinterpret_cast<const uint8_t*>(a_) + pos_, n);
    pos_ += n;
    out = out.subspan(n);
  }
}

Sponge4::Sponge4(size_t rate, uint8_t pad, const std::array<const uint8_t*, 4>& in, size_t len)
    : rate_(rate) {
  uint64_t block[25];
  for (int i = 0; i < 4; ++i) {
    std::memset(block, 0, sizeof block);
    if (len != 0) std::memcpy(block, in[i], len);  // in[i] may be null then
    auto* bytes = reinterpret_cast<uint8_t*>(block);
    bytes[len] ^= pad;
    bytes[rate - 1] ^= 0x80;
    for (int w = 0; w < 25; ++w) a_[w][i] = block[w];
  }
  OPENSSL_cleanse(block, sizeof block);
}

Sponge4::~Sponge4() { OPENSSL_cleanse(a_, sizeof a_); }

void Sponge4::SqueezeBlocks(size_t blocks, const std::array<uint8_t*, 4>& out) {
  const size_t words = rate_ / 8;
  for (size_t b = 0; b < blocks; ++b) {
    Permute4(a_);
    for (int i = 0; i < 4; ++i) {
      for (size_t w = 0; w < words; ++w) std::memcpy(out[i] + b * rate_ + 8 * w, &a_[w][i], 8);
    }
  }
}

void HashInStep(size_t rate, std::span<const Message> messages) {
  alignas(32) uint64_t a[25][4] = {};
  uint64_t block[25];
  size_t last[4] = {}, rounds = 0;
  for (size_t l = 0; l < messages.size(); ++l) {
    last[l] = messages[l].in.size() / rate;  // the padded block's index
    rounds = std::max(rounds, last[l] + 1);
  }
  for (size_t b = 0; b < rounds; ++b) {
    for (size_t l = 0; l < messages.size(); ++l) {
      if (b > last[l]) continue;
      const std::span<const uint8_t> in = messages[l].in.subspan(b * rate);
      const size_t n = std::min(in.size(), rate);
      std::memset(block, 0, sizeof block);
      if (n != 0) std::memcpy(block, in.data(), n);
      if (b == last[l]) {
        auto* bytes = reinterpret_cast<uint8_t*>(block);
        bytes[n] ^= messages[l].pad;
        bytes[rate - 1] ^= 0x80;
      }
      for (size_t w = 0; w < rate / 8; ++w) a[w][l] ^= block[w];
    }
    Permute4(a);
    for (size_t l = 0; l < messages.size(); ++l) {
      if (b != last[l]) continue;
      for (size_t w = 0; w < 25; ++w) block[w] = a[w][l];
      std::memcpy(messages[l].out.data(), block, messages[l].out.size());
    }
  }
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(block, sizeof block);
}

}  // namespace tivane::platform::crypto::keccak
