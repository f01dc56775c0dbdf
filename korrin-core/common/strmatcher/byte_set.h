#pragma once

#include <array>
#include <cstdint>

namespace korrin::common::strmatcher {

// A set of bytes as 128 bits. Bits 0-126 are those ASCII bytes; bit 127 stands
// for 0x7F and for every byte 0x80-0xFF, so a guard can reason about
// non-ASCII text without knowing its code points.
class ByteSet {
 public:
  static constexpr std::uint8_t kNonASCII = 127;

  static constexpr std::uint8_t Clamp(std::uint32_t code) {
    return code > kNonASCII ? kNonASCII : static_cast<std::uint8_t>(code);
  }
  static ByteSet Full() {
    ByteSet s;
    s.words_.fill(0xFFFFFFFF);
    return s;
  }

  // b is a bit number 0-127; use Clamp for bytes and code points.
  void Add(std::uint8_t b) { words_[b >> 5] |= 1u << (b & 31); }
  bool Has(std::uint8_t b) const { return (words_[b >> 5] >> (b & 31)) & 1u; }
  void Or(const ByteSet& o) {
    for (int i = 0; i < 4; ++i) words_[i] |= o.words_[i];
  }
  bool Empty() const { return (words_[0] | words_[1] | words_[2] | words_[3]) == 0; }
  bool IsFull() const { return *this == Full(); }
  friend bool operator==(const ByteSet&, const ByteSet&) = default;

 private:
  std::array<std::uint32_t, 4> words_{};
};

}  // namespace korrin::common::strmatcher
