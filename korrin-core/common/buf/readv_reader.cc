/*
 * Turns one readv on a socket into a list of filled buffers. ReadMultiBuffer asks alloc_ how many
 * buffers to offer, takes the plain read for one and the vectored read for more, and both paths
 * report back through Adjust, so each read's result sizes the next. End of stream and failures
 * leave the batch size as it was.
 */
#include "common/buf/readv_reader.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "common/buf/free_space.h"
#include "common/buf/reader.h"

namespace korrin::common::buf {

void AllocStrategy::Adjust(std::uint32_t n) {
  // With 4 offered, a read that used 3 makes the next batch 3, while one that used all 4 makes it
  // 8; from 8 the doubling to 16 is cut back to 8.
  current_ = n < current_ ? n : current_ * 2;
  if (current_ > kMaxReadVBuffers) current_ = kMaxReadVBuffers;
  if (current_ == 0) current_ = 1;
}

ReadVReader::ReadVReader(std::shared_ptr<io::Reader> stream, net::RawConn& raw,
                         std::shared_ptr<common::stats::Counter> counter)
    : stream_(std::move(stream)), raw_(raw), counter_(std::move(counter)) {}

ReadResult ReadVReader::ReadMultiBuffer() {
  std::uint32_t n = alloc_.Current();
  ++reads_by_batch_[n];
  return n == 1 ? ReadSingle() : ReadVectored(n);
}

ReadResult ReadVReader::ReadSingle() {
  BufferResult r = ReadBuffer(*stream_);
  if (r.b) {
    // A full buffer hints that more is waiting: Adjust(1) moves the size from 1 to 2, so the next
    // read is vectored.
    if (r.b->IsFull()) alloc_.Adjust(1);
    if (counter_) counter_->Add(r.b->Len());
  }
  return {MultiBuffer(std::move(r.b)), std::move(r.err)};
}

ReadResult ReadVReader::ReadVectored(std::uint32_t n) {
  std::array<BufferPtr, kMaxReadVBuffers> bufs;
  for (std::uint32_t i = 0; i < n; ++i) {
    bufs[i] = New();
    std::span<std::uint8_t> space = detail::FreeSpace(*bufs[i]);
    iovecs_[i] = {space.data(), space.size()};
  }
  ssize_t got = 0;
  int failed = 0;
  error err = raw_.Read([&](int fd) {
    for (;;) {
      got = ::readv(fd, iovecs_.data(), static_cast<int>(n));
      if (got >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      // A failed socket stays failed: report it instead of waiting on it.
      failed = errno;
      return true;
    }
  });
  // Summed before the iovecs are cleared, since the short-read test below needs it.
  std::size_t room = 0;
  for (std::uint32_t i = 0; i < n; ++i) room += iovecs_[i].iov_len;
  std::fill_n(iovecs_.begin(), n, iovec{});
  // Unused buffers go back to the pool as bufs leaves scope.
  if (err) return {{}, std::move(err)};
  if (failed) return {{}, SystemError("readv", failed)};
  if (got == 0) return {{}, io::ErrEOF()};
  // Less than the room offered: the socket had no more.
  if (static_cast<std::size_t>(got) < room) raw_.ReadDrained();

  auto remaining = static_cast<std::size_t>(got);
  MultiBuffer mb;
  mb.reserve(n);
  std::uint32_t used = 0;
  // 20000 bytes become buffers of 8192, 8192 and 3616, so used is 3.
  while (remaining > 0) {
    std::size_t c = std::min<std::size_t>(remaining, BufferSize);
    detail::CommitFree(*bufs[used], c);
    mb.push_back(std::move(bufs[used]));
    remaining -= c;
    ++used;
  }
  if (counter_) counter_->Add(got);
  alloc_.Adjust(used);
  return {std::move(mb), nullptr};
}

}  // namespace korrin::common::buf
