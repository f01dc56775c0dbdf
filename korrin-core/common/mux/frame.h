#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/base/result.h"
#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/io/io.h"
#include "common/net/destination.h"
#include "common/protocol/protocol.h"
#include "common/session/session.h"

namespace korrin::common::mux {

// A flow toward this domain and port carries a multiplexed link.
inline constexpr std::string_view kMuxCoolDomain = "mux.tivane0";
static_assert(kMuxCoolDomain.size() == 11);
inline constexpr std::uint16_t kMuxCoolPort = 9527;

enum class SessionStatus : std::uint8_t { New = 1, Keep = 2, End = 3, KeepAlive = 4 };
inline constexpr std::uint8_t OptionData = 0x01;
inline constexpr std::uint8_t OptionError = 0x02;
enum : std::uint8_t { TargetNetworkTCP = 1, TargetNetworkUDP = 2 };

// Longest metadata block a reader accepts.
inline constexpr std::int32_t kMaxMetadataLen = 512;
// Longest packet of a packet sub-stream.
inline constexpr std::int32_t kMaxPacketLen = 8192;

using GlobalID = std::array<std::uint8_t, 8>;

struct FrameMetadata {
  net::Destination Target;
  std::uint16_t SessionID = 0;
  std::uint8_t Option = 0;
  SessionStatus Status = SessionStatus::New;
  mux::GlobalID GlobalID{};
  std::shared_ptr<const session::Inbound> Inbound;

  // Appends the block with its length field to b; b.UDP decides whether a
  // UDP destination (or the global id) travels.
  error WriteTo(buf::Buffer& b) const;
};

// One metadata block read from the stream.
Result<FrameMetadata> Unmarshal(io::Reader& r, bool readSourceAndLocal);
// One metadata block with its length field, taken off the front of b.
Result<FrameMetadata> UnmarshalFromBuffer(buf::Buffer& b, bool readSourceAndLocal);

// Writes one sub-stream into a link. One task at a time.
class Writer final : public buf::Writer {
 public:
  Writer(std::uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> w,
         protocol::TransferType type, mux::GlobalID globalID,
         std::shared_ptr<const session::Inbound> inbound);
  error WriteMultiBuffer(buf::MultiBuffer mb) override;
  // One End frame; a failed write is ignored.
  void Close();
  void SetError() { hasError_ = true; }

 private:
  friend std::unique_ptr<Writer> NewResponseWriter(std::uint16_t, std::shared_ptr<buf::Writer>,
                                                   protocol::TransferType);
  FrameMetadata NextMeta();
  error WriteData(buf::MultiBuffer data);

  net::Destination dest_;
  std::shared_ptr<buf::Writer> writer_;
  std::uint16_t id_;
  bool followup_ = false;
  bool hasError_ = false;
  protocol::TransferType transferType_;
  mux::GlobalID globalID_;
  std::shared_ptr<const session::Inbound> inbound_;
};

std::unique_ptr<Writer> NewWriter(std::uint16_t id, net::Destination dest,
                                  std::shared_ptr<buf::Writer> w, protocol::TransferType type,
                                  GlobalID globalID, std::shared_ptr<const session::Inbound> inbound);
// First frame Keep: the reply direction of a sub-stream the peer opened.
std::unique_ptr<Writer> NewResponseWriter(std::uint16_t id, std::shared_ptr<buf::Writer> w,
                                          protocol::TransferType type);

// The data part of one frame of a packet sub-stream: one packet, then end of stream.
class PacketReader final : public buf::Reader {
 public:
  PacketReader(std::shared_ptr<io::Reader> r, net::Destination dest)
      : reader_(std::move(r)), dest_(std::move(dest)) {}
  buf::ReadResult ReadMultiBuffer() override;

 private:
  std::shared_ptr<io::Reader> reader_;
  bool eof_ = false;
  net::Destination dest_;
};

// The data part of one frame of a stream sub-stream, then end of stream.
std::shared_ptr<buf::Reader> NewStreamReader(std::shared_ptr<io::Reader> r);
std::shared_ptr<buf::Reader> NewPacketReader(std::shared_ptr<io::Reader> r, net::Destination dest);
// The data part of one frame read as a sub-stream of the given type reads it.
std::shared_ptr<buf::Reader> NewDataReader(std::shared_ptr<io::Reader> r, protocol::TransferType type,
                                           const net::Destination& dest);
// Reads the data part of a frame nobody takes, if it has one.
error DiscardData(const FrameMetadata& meta, const std::shared_ptr<io::Reader>& r);

}  // namespace korrin::common::mux
