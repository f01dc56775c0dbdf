#include "common/buf/endpoint_override.h"

#include "common/net/destination.h"

namespace korrin::common::buf {
namespace {

// Destinations are shared and immutable: a changed one is a new copy.
void Rewrite(MultiBuffer& mb, const net::Address& from, const net::Address& to) {
  for (BufferPtr& b : mb) {
    if (!b || !b->UDP || !(b->UDP->Address == from)) continue;
    auto d = std::make_shared<net::Destination>(*b->UDP);
    d->Address = to;
    b->UDP = std::move(d);
  }
}

}  // namespace

ReadResult EndpointOverrideReader::ReadMultiBuffer() {
  ReadResult r = reader_->ReadMultiBuffer();
  if (!r.err) Rewrite(r.mb, OriginalDest, Dest);
  return r;
}

error EndpointOverrideWriter::WriteMultiBuffer(MultiBuffer mb) {
  Rewrite(mb, Dest, OriginalDest);
  return writer_->WriteMultiBuffer(std::move(mb));
}

}  // namespace korrin::common::buf
