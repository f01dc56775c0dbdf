#pragma once

// Record ids, flags and hashing shared by the group's build and lookup.

#include <cstdint>
#include <string_view>

namespace korrin::common::strmatcher::mph {

inline constexpr std::uint32_t kOffsetMask = 0x1FFFFFFF;
inline constexpr std::uint32_t kFlagExact = 0x40000000;   // kind 0
inline constexpr std::uint32_t kFlagStrict = 0x20000000;  // kind 1
inline constexpr std::uint32_t kFlagDomain = 0x80000000;  // kind 2
inline constexpr std::uint32_t kKindFlags[3] = {kFlagExact, kFlagStrict, kFlagDomain};

inline constexpr std::uint64_t kMultipliers[4] = {0x9E3779B97F4A7C15, 0xC2B2AE3D27D4EB4F,
                                                  0x165667B19E3779F9, 0x27D4EB2F165667C5};

inline constexpr char kErrBuilt[] = "strmatcher: MphMatcherGroup is already built";
inline constexpr char kErrTooMany[] = "too many rules for MphMatcherGroup";
inline constexpr char kErrCollision[] = "strmatcher: suffix hash collision in MphMatcherGroup";
inline constexpr char kErrNoSeed[] = "strmatcher: no seed found for a bucket in MphMatcherGroup";

// Sum of key[t] * m^t: a suffix's hash grows by one byte to the left with one
// multiply-add, which is what lets Match hash every suffix in one pass.
inline std::uint64_t Hash(std::string_view key, std::uint64_t m) {
  std::uint64_t h = 0;
  for (auto it = key.rbegin(); it != key.rend(); ++it) h = h * m + static_cast<unsigned char>(*it);
  return h;
}

inline std::uint64_t Mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93;
  h ^= h >> 32;
  return h;
}

inline std::uint32_t Bucket(std::uint64_t h, std::uint32_t n0) {
  return static_cast<std::uint32_t>(((h >> 32) * n0) >> 32);
}

inline std::uint32_t Slot(std::uint64_t h, std::uint64_t seed, std::uint32_t n1) {
  std::uint64_t x = ((h ^ (seed * 0x9E3779B97F4A7C15)) * 0xC4CEB9FE1A85EC53) >> 32;
  return static_cast<std::uint32_t>((x * n1) >> 32);
}

inline void PutUvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

}  // namespace korrin::common::strmatcher::mph
