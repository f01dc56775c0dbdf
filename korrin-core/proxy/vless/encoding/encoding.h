#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/base/result.h"
#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/io/io.h"
#include "common/net/conn.h"
#include "common/protocol/protocol.h"
#include "proxy/vless/encoding/addons.pb.h"

namespace korrin::proxy::vless::encoding {

inline constexpr std::uint8_t kVersion = 0;

// The whole header in one buffer, handed to w in one write.
error EncodeRequestHeader(io::Writer& w, const common::protocol::RequestHeader& h,
                          const Addons& addons);
// The add-ons length byte and message; only the Vision flow is sent.
error EncodeHeaderAddons(common::buf::Buffer& b, const Addons& addons);

Result<Addons> DecodeResponseHeader(io::Reader& r, const common::protocol::RequestHeader& h);

// The server side. Why a request header was refused, so that a server can
// count bad ids and commands apart from broken streams.
enum class RequestFault { None, Stream, Version, User, Addons, Command, Address };

struct DecodedRequest {
  common::protocol::RequestHeader Header;
  encoding::Addons RequestAddons;
};

// The user whose 16-byte id a request carries, or null.
using UserLookup = std::function<std::shared_ptr<const common::protocol::MemoryUser>(
    std::span<const std::uint8_t, 16>)>;

// Reads exactly the request header off r, nothing after it. fault (when
// given) says what was wrong on failure.
Result<DecodedRequest> DecodeRequestHeader(io::Reader& r, const UserLookup& users,
                                           RequestFault* fault = nullptr);
// Version and add-ons, as the client expects them back.
error EncodeResponseHeader(io::Writer& w, std::uint8_t version, const Addons& addons);
Result<Addons> DecodeHeaderAddons(common::buf::Buffer& b, io::Reader& r);

// Frames each buffer of a list as one datagram: 2-byte length, then the bytes.
class MultiLengthPacketWriter final : public common::buf::Writer {
 public:
  explicit MultiLengthPacketWriter(std::shared_ptr<common::buf::Writer> w) : w_(std::move(w)) {}
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<common::buf::Writer> w_;
};

// One datagram per ReadMultiBuffer; Read passes straight to the stream.
class LengthPacketReader final : public common::buf::Reader, public io::Reader {
 public:
  explicit LengthPacketReader(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}
  common::buf::ReadResult ReadMultiBuffer() override;
  io::IOResult Read(std::span<std::uint8_t> p) override { return r_->Read(p); }

 private:
  std::shared_ptr<io::Reader> r_;
  std::uint8_t cache_[2]{};
};

}  // namespace korrin::proxy::vless::encoding

namespace korrin::proxy {
struct TrafficState;

}  // namespace korrin::proxy

namespace korrin::common::signal {
class ActivityUpdater;
}  // namespace korrin::common::signal

namespace korrin::proxy::vless::encoding {

// The response loop of a Vision connection: copies r into w, and the raw
// socket under conn once r followed the peer there. End of stream is success.
error VisionRead(common::buf::Reader& r, common::buf::Writer& w,
                 common::signal::ActivityUpdater* timer,
                 const std::shared_ptr<common::net::Conn>& conn, TrafficState& state, bool uplink,
                 const Context& ctx);

}  // namespace korrin::proxy::vless::encoding
