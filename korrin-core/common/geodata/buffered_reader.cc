/*
 * Serves small reads and look-ahead from a fixed window that Fill tops up from the stream. The
 * bytes between start_ and end_ are read but not yet consumed, and are handed out before a stored
 * stream error is reported. ReadFull empties the window first and then reads the rest straight
 * into the caller's memory.
 */
#include "common/geodata/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace korrin::common::geodata {

BufferedReader::BufferedReader(io::Reader& r, std::size_t window) : r_(r), buf_(window) {}

error BufferedReader::Fill() {
  if (sticky_) return sticky_;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, Buffered());
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return nullptr;
  io::IOResult res = r_.Read(std::span(buf_).subspan(end_));
  // Clamped so that a reader reporting more than it was given room for cannot push end_ past the
  // buffer.
  end_ += std::min(res.n, buf_.size() - end_);
  if (res.err) {
    sticky_ = res.err;
  } else if (res.n == 0) {
    sticky_ = MakeError("stream read returned no bytes and no error");  // would spin forever
  }
  // Bytes that arrive together with an error count as success; the error surfaces at the next
  // Fill.
  return res.n > 0 ? nullptr : sticky_;
}

Result<std::uint8_t> BufferedReader::ReadByte() {
  while (Buffered() == 0) {
    if (error e = Fill()) return e;
  }
  return buf_[start_++];
}

std::pair<std::span<const std::uint8_t>, error> BufferedReader::Peek(std::size_t n) {
  // Without this cap the loop would never end, since Fill returns null without reading once the
  // window is full.
  n = std::min(n, buf_.size());
  error err;
  while (Buffered() < n) {
    if ((err = Fill())) break;
  }
  std::size_t got = std::min(n, Buffered());
  return {std::span<const std::uint8_t>(buf_.data() + start_, got), got < n ? err : nullptr};
}

error BufferedReader::Discard(std::uint64_t n) {
  while (n > 0) {
    if (Buffered() == 0) {
      if (error e = Fill()) return e == io::ErrEOF() ? io::ErrUnexpectedEOF() : e;
      continue;
    }
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, Buffered()));
    start_ += k;
    n -= k;
  }
  return nullptr;
}

error BufferedReader::ReadFull(std::span<std::uint8_t> p) {
  std::size_t k = std::min(p.size(), Buffered());
  std::memcpy(p.data(), buf_.data() + start_, k);
  start_ += k;
  if (k == p.size()) return nullptr;
  if (sticky_) return sticky_ == io::ErrEOF() && k > 0 ? io::ErrUnexpectedEOF() : sticky_;
  io::IOResult res = io::ReadFull(r_, p.subspan(k));
  if (!res.err) return nullptr;
  // The stream is now at its end, so later reads report a plain end of stream even though this one
  // was cut short.
  sticky_ = res.err == io::ErrUnexpectedEOF() ? io::ErrEOF() : res.err;
  if (res.err == io::ErrEOF() && k > 0) return io::ErrUnexpectedEOF();
  return res.err;
}

}  // namespace korrin::common::geodata
