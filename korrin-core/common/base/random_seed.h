#pragma once

#include <cstdint>

namespace korrin::common {

// A seed from the kernel's random source. In place of std::random_device,
// whose some 5 KB of state would sit in the frame of every caller (a flow's
// fiber, often), even where it is only made once per thread.
std::uint64_t RandomSeed();

}  // namespace korrin::common
