#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/signal/activity_updater.h"
#include "common/stats/counter.h"
#include "proxy/vision.h"

namespace korrin::proxy {

// What the outer TLS layer still holds when a direction leaves it: the
// decrypted bytes not yet handed out, then the received bytes not yet opened.
struct TLSBuffers {
  std::function<std::vector<std::uint8_t>()> TakeInput;
  std::function<std::vector<std::uint8_t>()> TakeRawInput;
};

// The socket under the outer layers, and the counters of a counting wrapper.
struct RawConnection {
  std::shared_ptr<common::net::Conn> Conn;
  std::shared_ptr<common::stats::Counter> ReadCounter;
  std::shared_ptr<common::stats::Counter> WriteCounter;
};

RawConnection UnwrapRawConn(const std::shared_ptr<common::net::Conn>& conn);
// From here on closing the outer connection sends no TLS alert.
void SuppressOuterCloseNotify(common::net::Conn* conn);
bool IsRAWTransportWithoutSecurity(common::net::Conn* conn);

// Puts Vision blocks on one direction of a connection and moves it to the
// raw socket once both ends agreed. One task writes.
class VisionWriter final : public common::buf::Writer {
 public:
  VisionWriter(std::shared_ptr<common::buf::Writer> w, std::shared_ptr<TrafficState> state,
               bool uplink, Context ctx, std::shared_ptr<common::net::Conn> conn,
               PaddingSeed seed);
  error WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  // Ends this direction where the peer's reader is: on the raw socket once
  // the direction went direct (an outer alert would land in the raw
  // stream), else on the outer connection.
  error CloseWrite();
  // Bytes written on the raw socket so far.
  std::int64_t RawBytes() const { return raw_; }

 private:
  bool direct_ = false;
  std::int64_t raw_ = 0;
  std::shared_ptr<common::buf::Writer> writer_;
  std::shared_ptr<TrafficState> state_;
  Context ctx_;
  bool uplink_;
  std::shared_ptr<common::net::Conn> conn_;
  std::vector<std::uint8_t> writeOnceUserUUID_;
  std::shared_ptr<common::stats::Counter> directWriteCounter_;
  PaddingSeed seed_;
};

// Takes Vision blocks off one direction and follows the peer to the raw
// socket. One task reads.
class VisionReader final : public common::buf::Reader {
 public:
  VisionReader(std::shared_ptr<common::buf::Reader> r, std::shared_ptr<TrafficState> state,
               bool uplink, Context ctx, std::shared_ptr<common::net::Conn> conn,
               TLSBuffers buffers);
  common::buf::ReadResult ReadMultiBuffer() override;

 private:
  std::shared_ptr<common::buf::Reader> reader_;
  std::shared_ptr<TrafficState> state_;
  Context ctx_;
  bool uplink_;
  std::shared_ptr<common::net::Conn> conn_;
  TLSBuffers buffers_;
  std::shared_ptr<common::stats::Counter> directReadCounter_;
};

// Copies the raw socket under conn into w until end of stream.
error CopyRawConnIfExist(const Context& ctx, const std::shared_ptr<common::net::Conn>& conn,
                         common::buf::Writer& w, common::signal::ActivityUpdater* timer);
error ReadV(const Context& ctx, common::buf::Reader& r, common::buf::Writer& w,
            common::signal::ActivityUpdater* timer,
            std::shared_ptr<common::stats::Counter> counter);

}  // namespace korrin::proxy
