/*
 * Writers that send lists of buffers to a stream, and NewWriter, which picks one by what the
 * stream turns out to be. Sockets get gather writes through their raw access, datagram sockets and
 * other streams one write per buffer. Byte counts are kept in one place per path: either the
 * counted connection counts in its own Write, or the writer bypasses it and feeds its counter
 * directly.
 */
#include "common/buf/writer.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/buf/copy.h"
#include "common/buf/counted_stream.h"
#include "common/buf/reader.h"
#include "common/errors/errors.h"

namespace korrin::common::buf {

BufferToBytesWriter::BufferToBytesWriter(std::shared_ptr<io::Writer> stream,
                                         std::shared_ptr<common::stats::Counter> counter)
    : stream_(std::move(stream)), counter_(std::move(counter)) {
  // A gather write on a datagram socket would send one datagram for the list.
  if (!IsDatagramStream(stream_.get())) {
    if (auto* s = dynamic_cast<net::SyscallConn*>(stream_.get())) raw_ = &s->Raw();
  }
}

error BufferToBytesWriter::WriteMultiBuffer(MultiBuffer mb) {
  // mb is released when the call ends, whatever happens.
  if (mb.IsEmpty()) return nullptr;
  if (mb.size() == 1) return WriteAllBytes(*stream_, mb.front()->Bytes(), counter_.get());
  if (!raw_) {
    for (const BufferPtr& b : mb) {
      if (!b || b->IsEmpty()) continue;
      if (error err = WriteAllBytes(*stream_, b->Bytes(), counter_.get())) return err;
    }
    return nullptr;
  }
  std::size_t i = 0;
  while (i < mb.size()) {
    cache_.clear();
    // i runs on across batches, so 2500 non-empty buffers go out as 1024, 1024 and 452 views. The
    // views point into buffers that mb still owns, so mb must stay intact until the last batch is
    // sent.
    for (; i < mb.size() && cache_.size() < kMaxGatherViews; ++i) {
      const BufferPtr& b = mb[i];
      if (!b || b->IsEmpty()) continue;
      auto v = b->Bytes();
      cache_.push_back({v.data(), v.size()});
    }
    // Happens when the entries left were all null or empty.
    if (cache_.empty()) break;
    error err = GatherWrite(cache_.size());
    cache_.clear();
    if (err) return err;
  }
  return nullptr;
}

// Sends the first views entries of cache_, changing them as it goes. The progress is kept outside
// the callback, because a socket that would block ends the callback with false and the next call
// has to resume where the last one stopped.
error BufferToBytesWriter::GatherWrite(std::size_t views) {
  std::size_t first = 0;
  std::size_t written = 0;
  int failed = 0;
  error err = raw_->Write([&](int fd) {
    while (first < views) {
      msghdr m{};
      m.msg_iov = cache_.data() + first;
      m.msg_iovlen = views - first;
      // sendmsg rather than writev: a peer that went away must give EPIPE,
      // not a SIGPIPE that ends the process.
      ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        failed = errno;
        return true;
      }
      written += static_cast<std::size_t>(n);
      auto k = static_cast<std::size_t>(n);
      // Steps over the views sent whole, then trims the one cut short. With views of 100, 200 and
      // 300 bytes and 250 sent, first becomes 1 and that view keeps its last 50 bytes.
      while (first < views && k >= cache_[first].iov_len) {
        k -= cache_[first].iov_len;
        ++first;
      }
      if (k > 0) {
        cache_[first].iov_base = static_cast<std::uint8_t*>(cache_[first].iov_base) + k;
        cache_[first].iov_len -= k;
      }
    }
    return true;
  });
  // Counted before the errors are looked at, so bytes sent ahead of a failure are included.
  if (counter_ && written) counter_->Add(static_cast<std::int64_t>(written));
  if (err) return err;
  if (failed) return SystemError("sendmsg", failed);
  return nullptr;
}

io::IOResult BufferToBytesWriter::ReadFrom(io::Reader& r) {
  // The shared pointer has an empty owner and so never deletes r, which belongs to the caller and
  // must outlive the copy.
  std::shared_ptr<buf::Reader> reader =
      NewReader(std::shared_ptr<io::Reader>(std::shared_ptr<void>(), &r));
  SizeCounter sc;
  error err = Copy(*reader, *this, {CountSize(&sc)});
  return {static_cast<std::size_t>(sc.Size), std::move(err)};
}

error SequentialWriter::WriteMultiBuffer(MultiBuffer mb) {
  error err = buf::WriteMultiBuffer(*stream_, mb);
  ReleaseMulti(mb);
  return err;
}

error NoOpWriter::WriteMultiBuffer(MultiBuffer mb) {
  ReleaseMulti(mb);
  return nullptr;
}

io::IOResult NoOpWriter::ReadFrom(io::Reader& r) {
  BufferPtr b = New();
  std::size_t total = 0;
  for (;;) {
    // Cleared each round so that every read has the whole buffer to fill; what it held is
    // discarded.
    b->Clear();
    io::IOResult res = b->ReadFrom(r);
    total += res.n;
    if (res.err) {
      // Compares the cause, so an end of stream wrapped in another error still counts as a normal
      // end.
      if (errors::Cause(res.err) == io::ErrEOF()) return {total, nullptr};
      return {total, std::move(res.err)};
    }
  }
}

const std::shared_ptr<NoOpWriter>& DiscardWriter() {
  // Allocated once and never deleted, so it stays usable while static objects are being destroyed.
  static const auto* w = new std::shared_ptr<NoOpWriter>(std::make_shared<NoOpWriter>());
  return *w;
}

namespace {

// A multi-buffer writer inside a counted connection, counting in its place.
class CountedMultiWriter final : public Writer, public io::Writer {
 public:
  CountedMultiWriter(std::shared_ptr<io::Writer> stream, std::shared_ptr<common::buf::Writer> inner,
                     std::shared_ptr<common::stats::Counter> counter)
      : stream_(std::move(stream)), inner_(std::move(inner)), counter_(std::move(counter)) {}

  error WriteMultiBuffer(MultiBuffer mb) override {
    // The length must be taken before mb is moved away. The whole list is counted even if the
    // inner write then fails.
    if (counter_) counter_->Add(mb.Len());
    return inner_->WriteMultiBuffer(std::move(mb));
  }
  io::IOResult Write(std::span<const std::uint8_t> p) override { return stream_->Write(p); }

 private:
  std::shared_ptr<io::Writer> stream_;  // the counted connection: counts its own writes
  std::shared_ptr<common::buf::Writer> inner_;
  std::shared_ptr<common::stats::Counter> counter_;
};

}  // namespace

std::shared_ptr<Writer> NewWriter(std::shared_ptr<io::Writer> stream) {
  // Shares ownership with stream while pointing at its Writer side, so the stream lives as long as
  // the result.
  if (auto* w = dynamic_cast<Writer*>(stream.get())) return std::shared_ptr<Writer>(stream, w);
  auto* counted = dynamic_cast<CountedStream*>(stream.get());
  std::shared_ptr<io::Writer> inner =
      counted ? std::shared_ptr<io::Writer>(counted->CountedInner()) : stream;
  if (counted) {
    if (auto* w = dynamic_cast<Writer*>(inner.get())) {
      return std::make_shared<CountedMultiWriter>(
          std::move(stream), std::shared_ptr<Writer>(inner, w), counted->CountedWrites());
    }
  }
  // Tests the inner stream but wraps the outer one, so that writes still pass through a counted
  // connection's Write.
  if (IsDatagramStream(inner.get()) || !dynamic_cast<net::SyscallConn*>(inner.get())) {
    return std::make_shared<SequentialWriter>(std::move(stream));
  }
  // Here the inner socket is wrapped, which skips the counted connection's Write, so its counter
  // is handed over.
  return std::make_shared<BufferToBytesWriter>(std::move(inner),
                                               counted ? counted->CountedWrites() : nullptr);
}

}  // namespace korrin::common::buf
