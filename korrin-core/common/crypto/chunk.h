#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/base/result.h"
#include "common/buf/buffered_reader.h"
#include "common/buf/io.h"
#include "common/io/io.h"

namespace korrin::common::crypto {

// The size field in front of each chunk.
class ChunkSizeDecoder {
 public:
  virtual ~ChunkSizeDecoder() = default;
  // The size in the first SizeBytes() bytes of b.
  virtual Result<std::uint16_t> Decode(std::span<const std::uint8_t> b) = 0;
  virtual std::int32_t SizeBytes() const = 0;
};

// A 2-byte big-endian size.
class PlainChunkSizeParser final : public ChunkSizeDecoder {
 public:
  std::int32_t SizeBytes() const override { return 2; }
  // Writes size into the first 2 bytes of b (at least 2) and returns them.
  std::span<std::uint8_t> Encode(std::uint16_t size, std::span<std::uint8_t> b) const;
  // An error when b holds fewer than 2 bytes.
  Result<std::uint16_t> Decode(std::span<const std::uint8_t> b) override;
};

// Reads a stream of size-prefixed chunks and yields their payloads; a chunk
// may come out over several reads, and the next size field is read only once
// the chunk is used up. A size of 0, or a chunk beyond the maximum count (0:
// no maximum), ends the stream. Errors of the stream and of the decoder come
// back as they are; the state is kept, so a later read goes on from it.
// Serves one caller at a time.
class ChunkStreamReader final : public buf::Reader {
 public:
  ChunkStreamReader(std::shared_ptr<ChunkSizeDecoder> decoder,
                    std::shared_ptr<buf::BufferedReader> reader, std::uint32_t max_chunks);

  buf::ReadResult ReadMultiBuffer() override;

 private:
  std::shared_ptr<ChunkSizeDecoder> sizeDecoder_;
  std::shared_ptr<buf::BufferedReader> reader_;
  std::vector<std::uint8_t> buffer_;  // the size field
  std::int32_t leftOverSize_ = 0;
  std::uint32_t maxNumChunk_;
  std::uint32_t numChunk_ = 0;
};

// A reader over the stream: a BufferedReader is read directly, anything else
// through a new BufferedReader over NewReader(stream).
std::shared_ptr<ChunkStreamReader> NewChunkStreamReaderWithChunkCount(
    std::shared_ptr<ChunkSizeDecoder> decoder, std::shared_ptr<io::Reader> stream,
    std::uint32_t max_chunks);

}  // namespace korrin::common::crypto
