#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "common/buf/io.h"
#include "common/common.h"
#include "common/io/io.h"
#include "platform/sync/sync.h"

namespace korrin::common::buf {

// Collects writes into one held buffer while buffered, handing it on each
// time it fills; once buffering is off every write goes through at once. A
// protocol client writes its header and first payload buffered, then turns
// buffering off, so that both leave in one write. Safe for concurrent use: one
// lock serialises the calls and is held while the inner writer is written.
// Owns the buffer it holds; it is released with the writer.
class BufferedWriter final : public Writer, public io::Writer, public Closable {
 public:
  // Buffered, with an empty buffer held.
  explicit BufferedWriter(std::shared_ptr<buf::Writer> writer);

  // All of p, or the bytes taken before a failed flush and its error.
  io::IOResult Write(std::span<const std::uint8_t> p) override;
  error WriteByte(std::uint8_t c);
  // Buffered: the bytes are copied into held buffers, each flushed as it
  // fills; after SetFlushNext the call ends buffering and flushes.
  error WriteMultiBuffer(MultiBuffer mb) override;
  error Flush();
  // Turning buffering off flushes at once.
  error SetBuffered(bool on);
  // The next buffered WriteMultiBuffer that takes a whole list ends buffering.
  void SetFlushNext();
  // Ends buffering, then copies the stream through; the bytes copied and the
  // copy's result (the end of the stream is no error).
  io::IOResult ReadFrom(io::Reader& r);
  // Flushes, then closes the inner writer when it can be closed.
  error Close() override;

 private:
  error FlushLocked() REQUIRES(mu_);

  tivane::platform::sync::Mutex mu_;
  const std::shared_ptr<buf::Writer> writer_;
  io::Writer* const bytes_;  // the inner writer as a byte writer, or null
  BufferPtr buffer_ GUARDED_BY(mu_);
  bool buffered_ GUARDED_BY(mu_) = true;
  bool flushNext_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<BufferedWriter> NewBufferedWriter(std::shared_ptr<Writer> writer);

}  // namespace korrin::common::buf
