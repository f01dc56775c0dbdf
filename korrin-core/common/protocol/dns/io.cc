#include "common/protocol/dns/io.h"

#include "common/errors/errors.h"

namespace korrin::common::protocol::dns {

Result<buf::BufferPtr> PackMessage(const tivane::platform::dns::Message& msg) {
  buf::BufferPtr b = buf::New();
  std::span<std::uint8_t> space = b->Extend(kMaxMessageSize);
  auto n = msg.PackInto(space);
  if (!n) return error(errors::New("failed to pack DNS message")->Base(MakeError(n.error().message())));
  b->Resize(0, static_cast<std::int32_t>(*n));
  return b;
}

}  // namespace korrin::common::protocol::dns
