#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/buf/io.h"
#include "common/io/io.h"
#include "common/net/raw_conn.h"
#include "common/stats/counter.h"

namespace korrin::common::buf {

// Most buffers one vectored read fills: 8 × 8192 = 64 KiB per system call.
inline constexpr std::uint32_t kMaxReadVBuffers = 8;

// How many buffers the next read offers. Grows by doubling while reads fill
// everything offered and drops to what a read used as soon as one does not,
// so interactive traffic costs one buffer per read and bulk traffic one
// system call per 64 KiB.
class AllocStrategy {
 public:
  std::uint32_t Current() const { return current_; }
  // n below the current size becomes the size, else it doubles; kept in 1..8.
  void Adjust(std::uint32_t n);

 private:
  std::uint32_t current_ = 1;
};

// Reads a socket into up to kMaxReadVBuffers buffers with one readv. A read of
// one buffer is a plain read of the stream. A read that would block waits
// until the socket is readable (through the raw access, so Close and the read
// deadline end the wait); any other failure of the system call is returned as
// that error at once. Serves one caller at a time.
class ReadVReader final : public Reader, public io::Reader {
 public:
  // raw belongs to stream and lives as long as it; counter may be null.
  ReadVReader(std::shared_ptr<io::Reader> stream, net::RawConn& raw,
              std::shared_ptr<common::stats::Counter> counter);

  ReadResult ReadMultiBuffer() override;
  io::IOResult Read(std::span<std::uint8_t> p) override { return stream_->Read(p); }

  // Buffers the next read offers.
  std::uint32_t BatchSize() const { return alloc_.Current(); }
  // System calls made so far with each number of buffers offered (index 1..8);
  // tests and benchmarks watch the batch grow with it.
  const std::array<std::uint64_t, kMaxReadVBuffers + 1>& ReadsByBatch() const {
    return reads_by_batch_;
  }

 private:
  ReadResult ReadSingle();
  ReadResult ReadVectored(std::uint32_t n);

  std::shared_ptr<io::Reader> stream_;
  net::RawConn& raw_;
  std::shared_ptr<common::stats::Counter> counter_;
  AllocStrategy alloc_;
  std::array<iovec, kMaxReadVBuffers> iovecs_{};  // reused; cleared after each read
  std::array<std::uint64_t, kMaxReadVBuffers + 1> reads_by_batch_{};
};

}  // namespace korrin::common::buf
