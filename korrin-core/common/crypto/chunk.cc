/*
 * Turns a stream of size-prefixed chunks into plain payload reads. ReadMultiBuffer reads a size
 * field through the decoder when the current chunk is used up, then hands out at most the bytes
 * that remain in that chunk. The remaining size carries over between calls.
 */
#include "common/crypto/chunk.h"

#include "common/buf/reader.h"
#include "common/errors/errors.h"
#include "platform/bytes/byte_reader.h"

namespace korrin::common::crypto {

std::span<std::uint8_t> PlainChunkSizeParser::Encode(std::uint16_t size,
                                                     std::span<std::uint8_t> b) const {
  // High byte first: 300 (0x012C) becomes 0x01, 0x2C.
  b[0] = static_cast<std::uint8_t>(size >> 8);
  b[1] = static_cast<std::uint8_t>(size);
  return b.first(2);
}

Result<std::uint16_t> PlainChunkSizeParser::Decode(std::span<const std::uint8_t> b) {
  std::uint16_t size;
  if (!tivane::platform::bytes::ByteReader(b).ReadU16(size)) {
    return error(errors::New("chunk size field too short: ", b.size(), " bytes"));
  }
  return size;
}

ChunkStreamReader::ChunkStreamReader(std::shared_ptr<ChunkSizeDecoder> decoder,
                                     std::shared_ptr<buf::BufferedReader> reader,
                                     std::uint32_t max_chunks)
    : sizeDecoder_(std::move(decoder)),
      reader_(std::move(reader)),
      buffer_(static_cast<std::size_t>(sizeDecoder_->SizeBytes())),
      maxNumChunk_(max_chunks) {}

buf::ReadResult ChunkStreamReader::ReadMultiBuffer() {
  if (leftOverSize_ == 0) {
    ++numChunk_;
    // The count is tested before the stream is touched: with a maximum of 2, the third size field
    // is left unread.
    if (maxNumChunk_ > 0 && numChunk_ > maxNumChunk_) return {{}, io::ErrEOF()};
    io::IOResult r = io::ReadFull(*reader_, buffer_);
    if (r.err) return {{}, std::move(r.err)};
    Result<std::uint16_t> size = sizeDecoder_->Decode(buffer_);
    if (!size) return {{}, size.err()};
    if (*size == 0) return {{}, io::ErrEOF()};
    leftOverSize_ = *size;
  }
  buf::ReadResult r = reader_->ReadAtMost(leftOverSize_);
  std::int32_t n = r.mb.Len();
  if (n > 0) {
    // A chunk of 10 that yields 4 bytes leaves 6, so the next call skips the size field.
    leftOverSize_ -= n;
    return {std::move(r.mb), nullptr};
  }
  return {{}, std::move(r.err)};
}

std::shared_ptr<ChunkStreamReader> NewChunkStreamReaderWithChunkCount(
    std::shared_ptr<ChunkSizeDecoder> decoder, std::shared_ptr<io::Reader> stream,
    std::uint32_t max_chunks) {
  auto br = std::dynamic_pointer_cast<buf::BufferedReader>(stream);
  if (!br) br = std::make_shared<buf::BufferedReader>(buf::NewReader(std::move(stream)));
  return std::make_shared<ChunkStreamReader>(std::move(decoder), std::move(br), max_chunks);
}

}  // namespace korrin::common::crypto
