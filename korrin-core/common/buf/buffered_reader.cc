/*
 * Serves byte-wise and size-limited reads from a reader that delivers whole buffer lists, by
 * parking the rest of a list in buffer_. Reads look at buffer_ first and ask the inner reader only
 * when it is empty, which keeps the bytes in order.
 */
#include "common/buf/buffered_reader.h"

#include "common/buf/copy.h"
#include "common/buf/writer.h"

namespace korrin::common::buf {

ReadResult BufferedReader::ReadMultiBuffer() {
  if (!buffer_.IsEmpty()) return {std::move(buffer_), nullptr};
  return reader_->ReadMultiBuffer();
}

io::IOResult BufferedReader::Read(std::span<std::uint8_t> p) {
  if (!buffer_.IsEmpty()) {
    std::int32_t n = splitter_(buffer_, p);
    if (buffer_.IsEmpty()) ReleaseMulti(buffer_);
    return {static_cast<std::size_t>(n), nullptr};
  }
  ReadResult r = reader_->ReadMultiBuffer();
  // An empty list without an error gives a count of 0 and no error; ReadByte turns that case into
  // ErrEOF.
  if (r.mb.IsEmpty()) return {0, r.err};
  std::int32_t n = splitter_(r.mb, p);
  if (!r.mb.IsEmpty()) buffer_ = std::move(r.mb);
  return {static_cast<std::size_t>(n), nullptr};
}

Result<std::uint8_t> BufferedReader::ReadByte() {
  std::uint8_t c = 0;
  io::IOResult r = Read({&c, 1});
  if (r.n == 1) return c;
  if (r.err) return r.err;
  return io::ErrEOF();  // an inner read without bytes and without an error
}

ReadResult BufferedReader::ReadAtMost(std::int32_t size) {
  if (buffer_.IsEmpty()) {
    ReadResult r = reader_->ReadMultiBuffer();
    if (r.mb.IsEmpty() && r.err) return {{}, std::move(r.err)};
    buffer_ = std::move(r.mb);
  }
  MultiBuffer first = SplitSize(buffer_, size);
  if (buffer_.IsEmpty()) ReleaseMulti(buffer_);
  return {std::move(first), nullptr};
}

io::IOResult BufferedReader::WriteTo(io::Writer& w) {
  // The writer lives for this call only: a non-owning reference will do.
  std::shared_ptr<buf::Writer> mw = NewWriter(std::shared_ptr<io::Writer>(std::shared_ptr<void>(), &w));
  // Taken before the list is moved away, since the final count includes these bytes.
  std::int64_t held = buffer_.Len();
  if (!buffer_.IsEmpty()) {
    if (error err = mw->WriteMultiBuffer(std::move(buffer_))) return {0, std::move(err)};
  }
  buffer_ = MultiBuffer();
  SizeCounter sc;
  // Copy reads from reader_ directly and never sees buffer_, so the held bytes must have been
  // written before this point.
  error err = Copy(*reader_, *mw, {CountSize(&sc)});
  return {static_cast<std::size_t>(held + sc.Size), std::move(err)};
}

// Touches only the constant reader_ and not buffer_, so it does not race with a read in progress
// over the held bytes.
void BufferedReader::Interrupt() {
  if (auto* i = dynamic_cast<Interruptible*>(reader_.get())) {
    i->Interrupt();
  } else if (auto* c = dynamic_cast<Closable*>(reader_.get())) {
    c->Close();
  }
}

error BufferedReader::Close() {
  if (auto* c = dynamic_cast<Closable*>(reader_.get())) return c->Close();
  return nullptr;
}

}  // namespace korrin::common::buf
