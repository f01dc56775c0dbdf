#pragma once

// Appends big-endian numbers and length-prefixed blocks to a byte vector.
// Only our own messages are written, so an oversized block is a bug and
// aborts rather than being reported.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tivane::platform::bytes {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v);
  void U24(uint32_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  size_t size() const { return out_.size(); }

  // Reserves a 1-, 2-, 3- or 4-byte length; Close fills it with what
  // follows. Blocks nest: each Close must take the innermost open block's
  // mark, and at most kMaxOpenBlocks are open at once; anything else aborts,
  // as does a length that does not fit its prefix (at most 2^24 - 1).
  static constexpr size_t kMaxOpenBlocks = 16;
  size_t Open(int len_bytes);
  void Close(size_t mark);
  size_t open_blocks() const { return depth_; }

  template <typename F>
  void Prefixed(int len_bytes, F&& body) {
    size_t mark = Open(len_bytes);
    body();
    Close(mark);
  }

 private:
  std::vector<uint8_t>& out_;
  size_t open_[kMaxOpenBlocks] = {};
  size_t depth_ = 0;
};

}  // namespace tivane::platform::bytes
