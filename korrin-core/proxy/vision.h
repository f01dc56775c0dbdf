#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/context/context.h"

namespace korrin::proxy {

inline constexpr std::uint8_t CommandContinue = 0;
inline constexpr std::uint8_t CommandEnd = 1;
inline constexpr std::uint8_t CommandDirect = 2;

// The user id plus the block header: what every padded block may carry in front.
inline constexpr std::int32_t kBlockHeaderMax = 21;
// Content of one block at most, so that the header still fits one buffer.
inline constexpr std::int32_t kMaxBlockContent = 8171;
// Buffers the TLS detector inspects, over both directions together.
inline constexpr std::int32_t kPacketsToFilter = 8;

// One half of the Vision state: the client's (Outbound) or the server's (Inbound).
struct VisionHalf {
  bool WithinPaddingBuffers = true;
  bool ReaderDirectCopy = false;
  std::int32_t RemainingCommand = -1;
  std::int32_t RemainingContent = -1;
  std::int32_t RemainingPadding = -1;
  std::int32_t CurrentCommand = 0;
  bool IsPadding = true;
  bool WriterDirectCopy = false;
};

// The Vision state of one connection, shared by its two directions. The
// detector's fields are written by one task and read by the other.
struct TrafficState {
  explicit TrafficState(const std::array<std::uint8_t, 16>& user) : UserUUID(user) {}

  const std::array<std::uint8_t, 16> UserUUID;
  std::atomic<std::int32_t> NumberOfPacketToFilter{kPacketsToFilter};
  std::atomic<bool> EnableDirectCopy{false};
  std::atomic<bool> IsTLS12orAbove{false};
  std::atomic<bool> IsTLS{false};
  std::atomic<std::uint16_t> Cipher{0};
  std::atomic<std::int32_t> RemainingServerHello{-1};
  VisionHalf Inbound;   // server: uplink reader, downlink writer
  VisionHalf Outbound;  // client: uplink writer, downlink reader

  // The half whose parser reads the given direction.
  VisionHalf& Reader(bool uplink) { return uplink ? Inbound : Outbound; }
  // The half that writes the given direction.
  VisionHalf& Writer(bool uplink) { return uplink ? Outbound : Inbound; }
};

// The four padding parameters: short-content bound, random width, target
// size of long padding, bound of short padding.
using PaddingSeed = std::array<std::uint32_t, 4>;

// One block around content (none: an empty block). The id bytes go into the
// first block only: user is emptied once written.
common::buf::BufferPtr VisionPadding(common::buf::BufferPtr content, std::uint8_t command,
                                     std::vector<std::uint8_t>& user, bool longPadding,
                                     const Context& ctx, const PaddingSeed& seed);

// The content of the blocks found in b; b itself when no block is open and it
// does not start a direction's first block.
common::buf::BufferPtr VisionUnpadding(common::buf::BufferPtr b, TrafficState& s, bool uplink,
                                       const Context& ctx);

// Watches the inner TLS handshake; changes only the state.
void VisionFilterTls(const common::buf::MultiBuffer& mb, TrafficState& s, const Context& ctx);

// True when mb is exactly a run of whole TLS application-data records.
bool IsCompleteRecord(const common::buf::MultiBuffer& mb);

// Splits buffers too long for a block header in front; mb is emptied.
common::buf::MultiBuffer ReshapeMultiBuffer(const Context& ctx, common::buf::MultiBuffer& mb);

// The TLS 1.3 suite name, or null for a code outside the table.
const char* TLS13CipherName(std::uint16_t code);

}  // namespace korrin::proxy
