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

// Ends what it hands to a padding Vision writer at the end of a TLS record
// when the stream is TLS records: only a list of whole records lets the
// writer leave the outer layer, and a read ends wherever the kernel had bytes.
// The rest of a record is on its way (its sender wrote it whole) and the inner
// peer can use nothing of a record before its end, so waiting for it costs the
// application nothing. Bytes read past that end come with the next call. Once
// the writer stops padding, or the stream is seen not to be records, it only
// passes lists on. One task reads.
class RecordEndReader final : public common::buf::Reader {
 public:
  RecordEndReader(std::shared_ptr<common::buf::Reader> r, std::shared_ptr<TrafficState> state,
                  bool uplink);
  common::buf::ReadResult ReadMultiBuffer() override;
  // Bytes of the stream read past this reader (the first payload), in order.
  void Observe(const common::buf::MultiBuffer& mb);

 private:
  bool Active() const { return !lost_ && state_->Writer(uplink_).IsPadding; }
  void Track(const common::buf::MultiBuffer& mb);
  // Bytes to the end of the record under way (of its header, while that is cut).
  std::int64_t Owed() const { return header_ > 0 ? 5 - header_ : body_; }
  common::buf::ReadResult Next();

  std::shared_ptr<common::buf::Reader> reader_;
  std::shared_ptr<TrafficState> state_;
  bool uplink_;
  bool lost_ = false;
  int header_ = 0;  // header bytes of the next record seen so far
  std::uint16_t length_ = 0;
  std::int64_t body_ = 0;  // bytes of the record under way still to come
  common::buf::MultiBuffer stash_;
  error stashErr_;
};

// Copies the raw socket under conn into w until end of stream.
error CopyRawConnIfExist(const Context& ctx, const std::shared_ptr<common::net::Conn>& conn,
                         common::buf::Writer& w, common::signal::ActivityUpdater* timer);
error ReadV(const Context& ctx, common::buf::Reader& r, common::buf::Writer& w,
            common::signal::ActivityUpdater* timer,
            std::shared_ptr<common::stats::Counter> counter);

}  // namespace korrin::proxy
