#pragma once

// The multi-buffer read and write of a platform TLS connection (client or
// server): a read hands out every whole record already received, a write
// fills records across its buffers and sends them with one system call.

#include <vector>

#include "common/base/error_value.h"
#include "common/buf/multi_buffer.h"
#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"

namespace korrin::transport::internet::reality {

// The bytes read come with the read's error, none lost.
template <class Tls, class Convert>
common::buf::ReadResult ReadRecordsInto(Tls& tls, Convert convert) {
  common::buf::MultiBuffer mb;
  auto r = tls.ReadAvailable(
      [&mb](tivane::platform::tls::ByteSpan data) { common::buf::MergeBytes(mb, data); });
  if (r.ok()) return {std::move(mb), nullptr};
  return {std::move(mb), convert(r.err())};
}

// Every buffer is released, written or not.
template <class Tls, class Convert>
error WriteRecordsFrom(Tls& tls, common::buf::MultiBuffer mb, Convert convert) {
  std::vector<tivane::platform::tls::ByteSpan> pieces;
  pieces.reserve(mb.size());
  for (const auto& b : mb) {
    if (b && !b->IsEmpty()) pieces.push_back(b->Bytes());
  }
  tivane::platform::tls::Status s =
      pieces.empty() ? tivane::platform::tls::Ok() : tls.WriteGathered(pieces);
  common::buf::ReleaseMulti(mb);
  if (!s.ok()) return convert(s);
  return nullptr;
}

}  // namespace korrin::transport::internet::reality
