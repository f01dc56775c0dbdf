/*
 * Gathers small writes in one pooled buffer and passes them on when it fills, on a flush, or when
 * buffering is switched off. Bytes and buffer lists share that buffer, so their order is kept.
 * FlushLocked expects mu_ to be held and is how buffered bytes leave. Direct writes can skip
 * buffer_ because switching buffering off also flushes it.
 */
#include "common/buf/buffered_writer.h"

#include "common/buf/copy.h"
#include "common/buf/reader.h"

namespace korrin::common::buf {

// bytes_ is a second view of the object writer_ owns, null when that object takes no plain bytes.
BufferedWriter::BufferedWriter(std::shared_ptr<buf::Writer> writer)
    : writer_(std::move(writer)), bytes_(dynamic_cast<io::Writer*>(writer_.get())) {}

std::shared_ptr<BufferedWriter> NewBufferedWriter(std::shared_ptr<Writer> writer) {
  return std::make_shared<BufferedWriter>(std::move(writer));
}

io::IOResult BufferedWriter::Write(std::span<const std::uint8_t> p) {
  std::lock_guard lock(mu_);
  if (p.empty()) return {0, nullptr};
  if (!buffered_ && bytes_) return bytes_->Write(p);
  std::size_t taken = 0;
  while (taken < p.size()) {
    if (!buffer_) buffer_ = New();
    // A full buffer is no failure here: it is flushed below.
    taken += buffer_->Write(p.subspan(taken)).n;
    // From an empty buffer, 10000 bytes flush once at 8192; the other 1808 stay when buffering, or
    // go out at once when not.
    if (!buffered_ || buffer_->IsFull()) {
      if (error err = FlushLocked()) return {taken, std::move(err)};
    }
  }
  return {p.size(), nullptr};
}

error BufferedWriter::WriteByte(std::uint8_t c) { return Write({&c, 1}).err; }

error BufferedWriter::WriteMultiBuffer(MultiBuffer mb) {
  std::lock_guard lock(mu_);
  if (mb.IsEmpty()) return nullptr;  // released with mb
  if (!buffered_) return writer_->WriteMultiBuffer(std::move(mb));
  for (BufferPtr& b : mb) {
    while (b && !b->IsEmpty()) {
      if (!buffer_) buffer_ = New();
      // Advancing by the count stored lets one source buffer spread over two target buffers.
      b->Advance(static_cast<std::int32_t>(buffer_->Write(b->Bytes()).n));
      if (buffer_->IsFull()) {
        // What mb still holds is released with it.
        if (error err = FlushLocked()) return err;
      }
    }
  }
  if (flushNext_) {
    // Switched off before the flush, so that FlushLocked also drops a buffer that turns out empty.
    buffered_ = false;
    flushNext_ = false;
    return FlushLocked();
  }
  return nullptr;
}

error BufferedWriter::FlushLocked() {
  if (!buffer_) return nullptr;
  if (buffer_->IsEmpty()) {
    if (!buffered_) buffer_.reset();  // unbuffered from now on: an idle flow keeps no buffer
    return nullptr;
  }
  // Moved out first, so the buffer is released whether or not the write succeeds.
  BufferPtr b = std::move(buffer_);
  if (bytes_) return WriteAllBytes(*bytes_, b->Bytes());
  return writer_->WriteMultiBuffer(MultiBuffer(std::move(b)));
}

error BufferedWriter::Flush() {
  std::lock_guard lock(mu_);
  return FlushLocked();
}

error BufferedWriter::SetBuffered(bool on) {
  std::lock_guard lock(mu_);
  buffered_ = on;
  if (!on) return FlushLocked();
  return nullptr;
}

void BufferedWriter::SetFlushNext() {
  std::lock_guard lock(mu_);
  flushNext_ = true;
}

io::IOResult BufferedWriter::ReadFrom(io::Reader& r) {
  // Takes and releases mu_ by itself; the copy below runs without the lock, since WriteMultiBuffer
  // takes it for each list.
  if (error err = SetBuffered(false)) return {0, std::move(err)};
  std::shared_ptr<buf::Reader> reader =
      NewReader(std::shared_ptr<io::Reader>(std::shared_ptr<void>(), &r));
  SizeCounter sc;
  error err = Copy(*reader, *this, {CountSize(&sc)});
  return {static_cast<std::size_t>(sc.Size), std::move(err)};
}

error BufferedWriter::Close() {
  std::lock_guard lock(mu_);
  if (error err = FlushLocked()) return err;
  if (auto* c = dynamic_cast<Closable*>(writer_.get())) return c->Close();
  return nullptr;
}

}  // namespace korrin::common::buf
