#pragma once

// Random padding texts of letters and digits, whose only job is to vary
// the size of what the transport sends.

#include <cstddef>
#include <string>

namespace korrin::transport::internet::hysteria {

struct Padding {
  size_t min, max;
  // min + r characters, r uniform in [0, max - min).
  std::string String() const;
};

inline constexpr Padding kAuthRequestPadding{256, 2048};
inline constexpr Padding kAuthResponsePadding{256, 2048};
inline constexpr Padding kTcpRequestPadding{64, 512};
inline constexpr Padding kTcpResponsePadding{128, 1024};

}  // namespace korrin::transport::internet::hysteria
