#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buf/buffer.h"

namespace korrin::common::buf::detail {

// The free space after a buffer's payload, as a view for a system call to
// fill. Unlike Extend it does not zero the bytes: a 64 KiB read would pay for
// the memset as much as for the copy.
std::span<std::uint8_t> FreeSpace(Buffer& b);

// Moves the buffer's end over n bytes that a system call wrote into the view
// FreeSpace gave. n must not exceed Available().
void CommitFree(Buffer& b, std::size_t n);

}  // namespace korrin::common::buf::detail
