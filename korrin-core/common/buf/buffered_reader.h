#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/base/result.h"
#include "common/buf/io.h"
#include "common/common.h"
#include "common/io/io.h"

namespace korrin::common::buf {

// Takes bytes off the front of a list into the space given; returns the count.
// SplitBytes fills the space across buffers; SplitFirstBytes gives one buffer
// (one datagram) per call and drops what does not fit.
using Splitter = std::int32_t (*)(MultiBuffer&, std::span<std::uint8_t>);

// A Reader with left-over bytes: the bytes one read does not take are held
// and served first by the next read of any kind. Byte reads go through the
// splitter (SplitBytes unless another is given). Owns what it holds; it is
// released with the reader. Serves one caller at a time, except Interrupt,
// which any thread may call.
class BufferedReader final : public Reader,
                             public io::Reader,
                             public Interruptible,
                             public Closable {
 public:
  explicit BufferedReader(std::shared_ptr<buf::Reader> reader, Splitter splitter = nullptr)
      : reader_(std::move(reader)), splitter_(splitter ? splitter : SplitBytes) {}

  // Bytes held back.
  std::int32_t BufferedBytes() const { return buffer_.Len(); }

  // What is held, when it holds a byte; else the inner reader's result.
  ReadResult ReadMultiBuffer() override;
  // Held bytes first; else one inner read, whose rest is held. Bytes that came
  // with an error are delivered and the error dropped, as ReadAtMost does, so
  // nothing is lost (a stream's end or failure shows again at the next read).
  io::IOResult Read(std::span<std::uint8_t> p) override;
  Result<std::uint8_t> ReadByte();
  // At most size bytes (size at most BufferSize when a buffer must be cut),
  // as whole buffers where they fit; the rest is held.
  ReadResult ReadAtMost(std::int32_t size);
  // Moves everything to w until the inner reader ends: held bytes, then a copy
  // loop into NewWriter(w). The count covers both; the end of the stream is
  // no error.
  io::IOResult WriteTo(io::Writer& w);

  // The inner reader's Interrupt, else its Close.
  void Interrupt() override;
  // The inner reader's Close when it has one.
  error Close() override;

  const std::shared_ptr<buf::Reader>& inner() const { return reader_; }

 private:
  const std::shared_ptr<buf::Reader> reader_;
  MultiBuffer buffer_;
  const Splitter splitter_;
};

}  // namespace korrin::common::buf
