/*
 * Moves DNS messages between packed buffers and packet or stream transports. On the datagram side
 * a buffer is a message, and the reader queues what one read returns and hands it out singly. On
 * the stream side a two-byte length precedes each message and tells the reader how much to
 * collect.
 */
#include "common/protocol/dns/io.h"

#include "common/errors/errors.h"

namespace korrin::common::protocol::dns {

Result<buf::BufferPtr> PackMessage(const tivane::platform::dns::Message& msg) {
  buf::BufferPtr b = buf::New();
  // Packing writes straight into the buffer at its full size; the Resize below trims it to the
  // bytes used.
  std::span<std::uint8_t> space = b->Extend(kMaxMessageSize);
  auto n = msg.PackInto(space);
  if (!n)
    return error(errors::New("failed to pack DNS message")->Base(MakeError(n.err().message())));
  b->Resize(0, static_cast<std::int32_t>(*n));
  return b;
}

}  // namespace korrin::common::protocol::dns

namespace korrin::common::protocol::dns {

MessageResult UDPReader::ReadMessage() {
  for (;;) {
    {
      tivane::platform::sync::MutexLock lock(access_);
      if (!cache_.empty()) return {cache_.pop_front(), nullptr};
    }
    // Read without the lock, so Close can take it while this call waits. A read that brings no
    // buffers simply goes round again.
    buf::ReadResult r = reader_->ReadMultiBuffer();
    if (r.err) {
      buf::ReleaseMulti(r.mb);
      return {nullptr, r.err};
    }
    tivane::platform::sync::MutexLock lock(access_);
    buf::MergeMulti(cache_, r.mb);
  }
}

error UDPReader::Close() {
  error e;
  if (auto* c = dynamic_cast<Closable*>(reader_.get())) e = c->Close();
  tivane::platform::sync::MutexLock lock(access_);
  buf::ReleaseMulti(cache_);
  return e;
}

MessageResult TCPReader::ReadMessage() {
  std::uint8_t len[2];
  io::IOResult got = io::ReadFull(*reader_, len);
  if (got.err) return {nullptr, got.err};
  // Big-endian: the bytes 01 2C announce 300 bytes. A length of 0 yields an empty buffer, not an
  // error.
  const std::int32_t size = (len[0] << 8) | len[1];
  if (size > kMaxMessageSize) return {nullptr, errors::New("message size too large: ", size)};
  buf::BufferPtr b = buf::New();
  if (size > 0) {
    io::IOResult body = b->ReadFullFrom(*reader_, size);
    if (body.err) return {nullptr, body.err};
  }
  return {std::move(b), nullptr};
}

error UDPWriter::WriteMessage(buf::BufferPtr b) { return writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(b))); }

error TCPWriter::WriteMessage(buf::BufferPtr b) {
  if (!b || b->IsEmpty()) return nullptr;
  buf::BufferPtr len = buf::New();
  // Taken before the buffer is moved into the list below.
  const std::int32_t n = b->Len();
  (void)len->WriteByte(static_cast<std::uint8_t>(n >> 8));
  (void)len->WriteByte(static_cast<std::uint8_t>(n));
  buf::MultiBuffer mb;
  mb.push_back(std::move(len));
  mb.push_back(std::move(b));
  return writer_->WriteMultiBuffer(std::move(mb));
}

}  // namespace korrin::common::protocol::dns
