#pragma once

// TCP sequence numbers, acknowledgement numbers and timestamp values wrap:
// they are ordered by the sign of their 32-bit difference.

#include <cstdint>

namespace korrin::proxy::tun {

inline bool SeqAfter(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}
inline bool SeqAtOrAfter(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) >= 0;
}

}  // namespace korrin::proxy::tun
