#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/base/result.h"
#include "common/io/io.h"

namespace korrin::common::geodata {

// The loader's read window over a stream.
inline constexpr std::size_t kReadWindow = 65536;

// A read-ahead buffer of a fixed window over a stream: bytes can be looked at
// before they are consumed, and the buffer never grows past its window.
class BufferedReader {
 public:
  explicit BufferedReader(io::Reader& r, std::size_t window = kReadWindow);

  // The next byte; io::ErrEOF at the end of the stream.
  Result<std::uint8_t> ReadByte();
  // The next min(n, window) bytes without consuming them. Fewer bytes come
  // back only together with the error that cut them short (io::ErrEOF at the
  // end). The view is valid until the next call.
  std::pair<std::span<const std::uint8_t>, error> Peek(std::size_t n);
  // Skips n bytes; io::ErrUnexpectedEOF when the stream ends first.
  error Discard(std::uint64_t n);
  // Fills p: io::ErrEOF when the stream is at its end, io::ErrUnexpectedEOF
  // when it ends part way.
  error ReadFull(std::span<std::uint8_t> p);

  std::size_t Window() const { return buf_.size(); }

 private:
  std::size_t Buffered() const { return end_ - start_; }
  // One read from the stream into the free tail, after moving the buffered
  // bytes to the front.
  error Fill();

  io::Reader& r_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  error sticky_;  // a stream error, kept for every later read
};

}  // namespace korrin::common::geodata
