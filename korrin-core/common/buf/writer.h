#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/io.h"
#include "common/io/io.h"
#include "common/net/raw_conn.h"
#include "common/stats/counter.h"

namespace korrin::common::buf {

// Views one gather write takes at most (the system's IOV_MAX); a longer list
// goes out in several calls.
inline constexpr std::size_t kMaxGatherViews = 1024;

// Writes each MultiBuffer to a byte stream. On a socket the whole list goes
// out with gather writes (writev through the raw access, repeated over short
// writes); on any other stream one write per buffer. Every entry is released
// whatever happens; the bytes taken are added to the counter, also when a
// write fails. Serves one caller at a time.
class BufferToBytesWriter final : public Writer, public io::Writer {
 public:
  // counter may be null.
  explicit BufferToBytesWriter(std::shared_ptr<io::Writer> stream,
                               std::shared_ptr<common::stats::Counter> counter = nullptr);

  error WriteMultiBuffer(MultiBuffer mb) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override { return stream_->Write(p); }
  // Copies the stream into this writer until it ends; the count of bytes
  // copied and the copy's result (the end of the stream is no error).
  io::IOResult ReadFrom(io::Reader& r);

 private:
  error GatherWrite(std::size_t views);

  std::shared_ptr<io::Writer> stream_;
  net::RawConn* raw_ = nullptr;  // set when the stream is a socket
  std::shared_ptr<common::stats::Counter> counter_;
  std::vector<iovec> cache_;  // reused between writes, at most kMaxGatherViews
};

// Writes buffer after buffer with plain writes; what a failed write leaves is
// released.
class SequentialWriter final : public Writer, public io::Writer {
 public:
  explicit SequentialWriter(std::shared_ptr<io::Writer> stream) : stream_(std::move(stream)) {}
  error WriteMultiBuffer(MultiBuffer mb) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override { return stream_->Write(p); }

 private:
  std::shared_ptr<io::Writer> stream_;
};

// Takes everything and keeps nothing. Stateless: one shared value serves all.
class NoOpWriter final : public Writer, public io::Writer {
 public:
  error WriteMultiBuffer(MultiBuffer mb) override;
  io::IOResult Write(std::span<const std::uint8_t> p) override { return {p.size(), nullptr}; }
  // Reads the stream to its end into one scratch buffer; the count read and
  // no error at the end of the stream, else the stream's error.
  io::IOResult ReadFrom(io::Reader& r);
};

const std::shared_ptr<NoOpWriter>& DiscardWriter();

// The Writer for a byte stream: the stream itself when it already is a
// Writer (also inside a counted connection, which it then counts for); a SequentialWriter for a
// datagram socket or anything that is not a socket (a counted connection then counts through its
// own Write); else a BufferToBytesWriter over the socket, looking through a counted connection,
// whose write counter it then feeds.
std::shared_ptr<Writer> NewWriter(std::shared_ptr<io::Writer> stream);

}  // namespace korrin::common::buf
