/*
 * Turns a byte stream into a source of buffer lists, choosing how to read from the stream's
 * dynamic type. NewReader prefers a stream that already yields lists, then reads datagram streams
 * one datagram at a time, then uses vectored reads on a socket if the environment flag allows, and
 * otherwise fills one buffer per read. Where reads bypass a counted connection, its counter is
 * handed along. The flag is looked at when a reader is made, so a reload leaves existing readers
 * as they are.
 */
#include "common/buf/reader.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/buf/counted_stream.h"
#include "common/buf/free_space.h"
#include "common/buf/readv_reader.h"
#include "common/errors/errors.h"
#include "common/net/packet_conn.h"
#include "common/platform/filesystem/filesystem.h"
#include "common/platform/platform.h"

namespace korrin::common::buf {
namespace {

std::atomic<bool> g_use_readv{true};

error RereadUseReadV() {
  std::string v = platform::NewEnvFlag("korrin.buf.readv").GetValue([] {
    return std::string("NOT_DEFINED_AT_ALL");
  });
  // A missing key keeps vectored reads on through the fallback string; a value other than these
  // three turns them off.
  g_use_readv.store(v == "auto" || v == "enable" || v == "NOT_DEFINED_AT_ALL",
                    std::memory_order_relaxed);
  return nullptr;
}

// Registered before the first choice (and at start-up through the static
// below), so that every reload of the environment reads the key again.
void EnsureRegistered() {
  static const bool registered = [] {
    platform::RegisterEnvReload(RereadUseReadV);
    return true;
  }();
  (void)registered;
}

const bool g_registered_at_start = (EnsureRegistered(), true);

// The raw access of a datagram stream's socket, if it has one.
net::RawConn* DatagramRaw(io::Reader* stream) {
  // The pointer is borrowed and good only while the stream lives; PacketReader holds the stream
  // for that reason.
  if (auto* s = dynamic_cast<net::SyscallConn*>(stream)) return &s->Raw();
  if (auto* w = dynamic_cast<net::PacketConnWrapper*>(stream)) {
    if (auto* s = dynamic_cast<net::SyscallConn*>(w->PacketConn.get())) return &s->Raw();
  }
  return nullptr;
}

// A multi-buffer reader inside a counted connection, counting in its place.
class CountedMultiReader final : public Reader, public io::Reader {
 public:
  CountedMultiReader(std::shared_ptr<io::Reader> stream, std::shared_ptr<common::buf::Reader> inner,
                     std::shared_ptr<common::stats::Counter> counter)
      : stream_(std::move(stream)), inner_(std::move(inner)), counter_(std::move(counter)) {}

  ReadResult ReadMultiBuffer() override {
    ReadResult r = inner_->ReadMultiBuffer();
    // Reads on inner_ go past the counted connection, so they are counted here, bytes that came
    // with an error included. Read goes through stream_ and must not be counted again.
    if (counter_ && !r.mb.empty()) counter_->Add(r.mb.Len());
    return r;
  }
  io::IOResult Read(std::span<std::uint8_t> p) override { return stream_->Read(p); }

 private:
  std::shared_ptr<io::Reader> stream_;  // the counted connection: counts its own reads
  std::shared_ptr<common::buf::Reader> inner_;
  std::shared_ptr<common::stats::Counter> counter_;
};

}  // namespace

bool IsDatagramStream(const io::Reader* stream) {
  return dynamic_cast<const net::PacketConn*>(stream) != nullptr ||
         dynamic_cast<const net::PacketConnWrapper*>(stream) != nullptr;
}

bool IsDatagramStream(const io::Writer* stream) {
  return dynamic_cast<const net::PacketConn*>(stream) != nullptr ||
         dynamic_cast<const net::PacketConnWrapper*>(stream) != nullptr;
}

BufferResult ReadBuffer(io::Reader& r) {
  BufferPtr b = New();
  io::IOResult res = b->ReadFrom(r);
  if (res.n == 0) return {nullptr, std::move(res.err)};
  return {std::move(b), std::move(res.err)};
}

ReadResult SingleReader::ReadMultiBuffer() {
  BufferResult r = ReadBuffer(*stream_);
  // A read without bytes gives a list holding one absent entry, so callers must test it with
  // IsEmpty, not empty.
  return {MultiBuffer(std::move(r.b)), std::move(r.err)};
}

// raw_ is derived from stream_ because the parameter has been moved from by then; this needs
// stream_ to be declared before raw_.
PacketReader::PacketReader(std::shared_ptr<io::Reader> stream)
    : stream_(std::move(stream)), raw_(DatagramRaw(stream_.get())) {}

PacketReader::One PacketReader::ReadOneRaw(Buffer& b) {
  std::span<std::uint8_t> space = detail::FreeSpace(b);
  One one;
  int failed = 0;
  error err = raw_->Read([&](int fd) {
    for (;;) {
      iovec iov{space.data(), space.size()};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      // MSG_TRUNC: the result is the datagram's real length, also when cut.
      ssize_t n = ::recvmsg(fd, &m, MSG_TRUNC);
      if (n >= 0) {
        one.full_len = static_cast<std::size_t>(n);
        return true;
      }
      if (errno == EINTR) continue;
      // False tells raw_->Read that no datagram was there yet. True ends the call, a real failure
      // being kept in failed because errno may change before it is reported.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      failed = errno;
      return true;
    }
  });
  if (err) {
    one.r.err = std::move(err);
  } else if (failed) {
    one.r.err = SystemError("recvmsg", failed);
  } else if (one.full_len <= space.size()) {
    detail::CommitFree(b, one.full_len);
    one.r.n = one.full_len;
  } else {
    // Nothing is committed, so b stays empty for the next try. With 8192 bytes free, a 9000-byte
    // datagram has full_len 9000 and lands here, while one of exactly 8192 is kept.
    one.cut = true;
  }
  return one;
}

PacketReader::One PacketReader::ReadOneProbe(Buffer& b) {
  // The extra byte tells an exact fit from a cut: 8192 bytes fit the buffer, while a longer
  // datagram fills all 8193 and is dropped.
  constexpr std::size_t kProbe = BufferSize + 1;
  if (!probe_) probe_ = std::make_unique<std::uint8_t[]>(kProbe);
  One one;
  one.r = stream_->Read({probe_.get(), kProbe});
  if (one.r.n <= static_cast<std::size_t>(b.Available())) {
    b.Write({probe_.get(), one.r.n});
  } else {
    one.r.n = 0;
    one.cut = true;  // its real length is unknown here
  }
  return one;
}

PacketReader::One PacketReader::ReadOne(Buffer& b) {
  return raw_ ? ReadOneRaw(b) : ReadOneProbe(b);
}

ReadResult PacketReader::ReadMultiBuffer() {
  BufferPtr b = New();
  // Bounds the tries on a stream that keeps returning nothing without an error. One buffer serves
  // every try, as cut and empty reads leave it empty; a cut datagram neither raises nor resets the
  // count.
  for (int empty = 0; empty < kMaxEmptyDatagramReads;) {
    One one = ReadOne(*b);
    if (one.cut) {
      ++dropped_;
      // A cut datagram has full_len 0 only when it came through the probe path.
      if (one.full_len) {
        errors::LogWarning(Context(), "dropped a datagram longer than ", BufferSize, " bytes (",
                           one.full_len, " bytes)");
      } else {
        errors::LogWarning(Context(), "dropped a datagram longer than ", BufferSize, " bytes");
      }
      if (one.r.err) return {{}, std::move(one.r.err)};
      continue;  // a real datagram went by: not an empty read
    }
    if (!b->IsEmpty()) return {MultiBuffer(std::move(b)), nullptr};
    if (one.r.err) return {{}, std::move(one.r.err)};
    ++empty;
  }
  return {{}, errors::New("Reader returns too many empty payloads.")};
}

std::shared_ptr<Reader> NewPacketReader(std::shared_ptr<io::Reader> stream) {
  if (auto* r = dynamic_cast<Reader*>(stream.get())) return std::shared_ptr<Reader>(stream, r);
  return std::make_shared<PacketReader>(std::move(stream));
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<io::Reader> stream) {
  // Needed here as well, because a static initialiser in another source file may make a reader
  // before this file's own statics are set.
  EnsureRegistered();
  if (auto* r = dynamic_cast<Reader*>(stream.get())) return std::shared_ptr<Reader>(stream, r);
  auto* counted = dynamic_cast<CountedStream*>(stream.get());
  std::shared_ptr<io::Reader> target =
      counted ? std::shared_ptr<io::Reader>(counted->CountedInner()) : stream;
  // A counted datagram socket too: a vectored read would run datagrams together.
  if (IsDatagramStream(stream.get()) || IsDatagramStream(target.get())) {
    // Given stream rather than target, so that probe reads pass through a counted connection and
    // are counted there.
    return std::make_shared<PacketReader>(std::move(stream));
  }
  if (counted) {
    if (auto* r = dynamic_cast<Reader*>(target.get())) {
      return std::make_shared<CountedMultiReader>(
          std::move(stream), std::shared_ptr<Reader>(target, r), counted->CountedReads());
    }
  }
  if (g_use_readv.load(std::memory_order_relaxed) &&
      !dynamic_cast<platform::filesystem::ReadCloser*>(stream.get())) {
    // Only sockets offer descriptor access; asking for it cannot fail here,
    // so the "failed to get sysconn" fallback has no case to take.
    if (auto* sys = dynamic_cast<net::SyscallConn*>(target.get())) {
      // Reads go straight to the inner socket, so the reader gets the counter to add to, or null
      // when the stream is not counted.
      return std::make_shared<ReadVReader>(std::move(target), sys->Raw(),
                                           counted ? counted->CountedReads() : nullptr);
    }
  }
  return std::make_shared<SingleReader>(std::move(stream));
}

}  // namespace korrin::common::buf
