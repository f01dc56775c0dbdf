#pragma once

// The multi-buffer read and write of a platform TLS connection (client or
// server): a read hands out every whole record already received, opened
// straight into the flow's buffers; a write fills records across its
// buffers and sends them with one system call.

#include <cstdint>
#include <span>
#include <vector>

#include "common/base/error_value.h"
#include "common/buf/multi_buffer.h"
#include "platform/tls/error.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/record_layer.h"

namespace korrin::transport::internet::reality {

// A multi-buffer as the room records are opened into: the free end of its
// last buffer, then pool buffers that join it only once bytes are committed
// to them. Buffers reserved and not used go back to the pool with the room.
class MultiBufferRoom final : public tivane::platform::tls::PlaintextRoom {
 public:
  explicit MultiBufferRoom(common::buf::MultiBuffer& mb) : mb_(mb) {}
  std::span<const std::span<std::uint8_t>> Reserve(std::size_t n) override;
  void Commit(std::size_t n) override;

 private:
  common::buf::MultiBuffer& mb_;
  bool tail_ = false;  // the first piece is the free end of mb_'s last buffer
  std::vector<std::span<std::uint8_t>> pieces_;
  std::vector<common::buf::BufferPtr> spare_;
};

// The bytes read come with the read's error, none lost.
template <class Tls, class Convert>
common::buf::ReadResult ReadRecordsInto(Tls& tls, Convert convert) {
  common::buf::MultiBuffer mb;
  MultiBufferRoom room(mb);
  auto r = tls.ReadAvailable(room);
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
