#include "platform/bytes/byte_writer.h"

#include <cstdlib>

namespace tivane::platform::bytes {

void ByteWriter::U16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void ByteWriter::U24(uint32_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 16));
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void ByteWriter::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}

void ByteWriter::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}

// The mark keeps the prefix width in its top bits.
size_t ByteWriter::Open(int len_bytes) {
  if (len_bytes < 1 || len_bytes > 4 || depth_ == kMaxOpenBlocks) std::abort();
  size_t at = out_.size();
  out_.insert(out_.end(), static_cast<size_t>(len_bytes), 0);
  size_t mark = at | static_cast<size_t>(len_bytes) << 56;
  open_[depth_++] = mark;
  return mark;
}

// Closing out of order would leave an outer length counting bytes that an
// inner block still adds to; it is a bug in our own writer code.
void ByteWriter::Close(size_t mark) {
  if (depth_ == 0 || open_[depth_ - 1] != mark) std::abort();
  --depth_;
  size_t width = mark >> 56;
  size_t at = mark & ((size_t{1} << 56) - 1);
  size_t len = out_.size() - at - width;
  if (width < 3 && len >> (8 * width) != 0) std::abort();
  if (len >> 24 != 0) std::abort();
  for (size_t i = 0; i < width; ++i) {
    out_[at + width - 1 - i] = static_cast<uint8_t>(len >> (8 * i));
  }
}

}  // namespace tivane::platform::bytes
