#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/buf/io.h"
#include "common/io/io.h"
#include "common/net/raw_conn.h"

namespace korrin::common::buf {

// Reads that give nothing and no error before a datagram read gives up.
inline constexpr int kMaxEmptyDatagramReads = 64;

struct BufferResult {
  BufferPtr b;  // null when nothing was read
  error err;
};

// One read of the stream into a new buffer. A read of at least one byte
// returns the buffer together with the read's error (possibly none); a read
// of nothing releases the buffer and returns only the error.
BufferResult ReadBuffer(io::Reader& r);

// One plain read per ReadMultiBuffer.
class SingleReader final : public Reader, public io::Reader {
 public:
  explicit SingleReader(std::shared_ptr<io::Reader> stream) : stream_(std::move(stream)) {}

  // A one-entry list (the entry null when nothing was read) with the read's error.
  ReadResult ReadMultiBuffer() override;
  io::IOResult Read(std::span<std::uint8_t> p) override { return stream_->Read(p); }

 private:
  std::shared_ptr<io::Reader> stream_;
};

// One datagram per ReadMultiBuffer, in a buffer of BufferSize bytes. A
// datagram longer than that is dropped with a warning and the read goes on
// with the next one, so a cut datagram is never delivered as if whole: on a
// socket the system reports the cut (MSG_TRUNC), on any other datagram stream
// the read is offered one byte more than a buffer holds. Empty datagrams are
// skipped; after kMaxEmptyDatagramReads of them in a row the read fails with
// "Reader returns too many empty payloads.".
class PacketReader final : public Reader, public io::Reader {
 public:
  explicit PacketReader(std::shared_ptr<io::Reader> stream);

  ReadResult ReadMultiBuffer() override;
  io::IOResult Read(std::span<std::uint8_t> p) override { return stream_->Read(p); }

  // Datagrams dropped for their length so far.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  struct One {
    io::IOResult r;
    bool cut = false;          // longer than the buffer
    std::size_t full_len = 0;  // its real length when cut, if the system told it
  };
  One ReadOne(Buffer& b);
  One ReadOneRaw(Buffer& b);
  One ReadOneProbe(Buffer& b);

  std::shared_ptr<io::Reader> stream_;
  net::RawConn* raw_ = nullptr;  // set when the stream is a socket
  std::unique_ptr<std::uint8_t[]> probe_;  // BufferSize + 1 bytes, made at the first probe
  std::uint64_t dropped_ = 0;
};

// The stream itself when it already is a Reader, else a PacketReader.
std::shared_ptr<Reader> NewPacketReader(std::shared_ptr<io::Reader> stream);

// The Reader for a byte stream: the stream itself when it already is a
// Reader (also inside a counted connection, which it then counts for); a PacketReader for a
// datagram socket (also inside a counted connection, which then counts through its own Read); a
// ReadVReader for a socket (looking through a counted connection, whose read counter it then feeds)
// while vectored reads are on; a SingleReader otherwise. Vectored reads are on unless
// korrin.buf.readv is set to something other than "auto" or "enable"; the setting is read again at
// every reload of the environment settings.
std::shared_ptr<Reader> NewReader(std::shared_ptr<io::Reader> stream);

// True for a datagram socket: what offers datagram reads with addresses.
bool IsDatagramStream(const io::Reader* stream);
bool IsDatagramStream(const io::Writer* stream);

}  // namespace korrin::common::buf
