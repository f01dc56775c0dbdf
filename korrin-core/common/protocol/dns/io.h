#pragma once

// Whole DNS messages over the core's buffers: one pooled buffer per message.

#include "common/buf/buffer.h"
#include "common/result.h"
#include "platform/dns/message.h"

namespace korrin::common::protocol::dns {

// The largest message one pooled buffer holds.
inline constexpr std::int32_t kMaxMessageSize = buf::BufferSize;

// A pooled buffer holding exactly the packed message; a message that packs
// to more than kMaxMessageSize fails rather than being cut.
Result<buf::BufferPtr> PackMessage(const tivane::platform::dns::Message& msg);

}  // namespace korrin::common::protocol::dns
