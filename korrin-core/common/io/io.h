#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base/error_value.h"

namespace korrin::io {

// A count of bytes moved together with the error that stopped the move; both
// may be set (bytes were moved, then the stream ended).
struct IOResult {
  std::size_t n = 0;
  error err;
};

// A byte stream. Read returns at least one byte or an error; ErrEOF at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(std::span<std::uint8_t> p) = 0;
};

// Write moves all of p or returns an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(std::span<const std::uint8_t> p) = 0;
};

// Reads exactly p.size() bytes: ErrEOF when the stream ends before the first
// byte, ErrUnexpectedEOF when it ends after some.
IOResult ReadFull(Reader& r, std::span<std::uint8_t> p);

}  // namespace korrin::io
