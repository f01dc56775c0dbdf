/*
 * Changes how a flow looks on the wire without changing what the target's application reads from a
 * TCP stream. FragmentWriter picks a path per write: straight through, re-framed as several TLS
 * records, or cut into plain pieces, with PieceEnd choosing each cut and Pause spacing them.
 * NoisePacketWriter sends its extra datagrams once, ahead of the first real one, and afterwards
 * only passes buffers on. Pauses block the calling task on the given clock.
 */
#include "proxy/freedom/fragment.h"

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/crypto/crypto.h"
#include "common/errors/errors.h"
#include "platform/sync/sync.h"

namespace korrin::proxy::freedom {
namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::size_t kRecordHeader = 5;
constexpr std::uint16_t kDnsPort = 53;

// Configured values are unsigned 64-bit; one above the signed maximum is held at that maximum,
// since a plain cast would turn it negative.
std::int64_t Bound(std::uint64_t v) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(v, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

std::int64_t Between(std::uint64_t a, std::uint64_t b) {
  return common::crypto::RandBetween(Bound(a), Bound(b));
}

void PauseBetween(common::clock::Clock& clk, std::uint64_t min_ms, std::uint64_t max_ms) {
  PauseOn(clk, std::chrono::milliseconds(Between(min_ms, max_ms)));
}

}  // namespace

Result<std::vector<std::uint8_t>> GenerateRandomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return common::errors::New("failed to read random bytes");
  }
  return out;
}

void PauseOn(common::clock::Clock& clk, common::clock::Duration d) {
  if (d <= common::clock::Duration::zero()) return;
  struct State {
    tivane::platform::sync::Mutex mu;
    tivane::platform::sync::CondVar cv;
    bool fired GUARDED_BY(mu) = false;
  };
  auto st = std::make_shared<State>();
  // The state is shared with the callback, so it outlives whichever side finishes last. The fired
  // flag covers a timer that goes off before the wait below begins. No context is watched here:
  // the end of a flow does not cut the pause short.
  auto timer = clk.AfterFunc(d, [st] {
    tivane::platform::sync::MutexLock lock(st->mu);
    st->fired = true;
    st->cv.notify_all();
  });
  tivane::platform::sync::MutexLock lock(st->mu);
  st->cv.wait(lock, [&st]() REQUIRES(st->mu) { return st->fired; });
}

// Returns the end offset of the next piece. With len 10 and a step of 4 the ends are 4, 8 and 10;
// with limit 2 the second piece takes all the rest and ends at 10. A limit of 0 or less sets no
// cap. The step is at least 1, so the callers' loops advance.
std::size_t FragmentWriter::PieceEnd(std::size_t start, std::size_t len, std::uint64_t piece,
                                     std::int64_t limit) const {
  const std::int64_t step = std::max<std::int64_t>(
      1, Between(fragment_.length_min(), fragment_.length_max()));
  std::size_t end = start + static_cast<std::size_t>(std::min<std::int64_t>(step, static_cast<std::int64_t>(len)));
  if (end > len || (limit > 0 && piece >= static_cast<std::uint64_t>(limit))) end = len;
  return end;
}

void FragmentWriter::Pause() {
  PauseBetween(clock_, fragment_.interval_min(), fragment_.interval_max());
}

io::IOResult FragmentWriter::Write(std::span<const std::uint8_t> b) {
  ++count_;
  if (TlsHelloMode()) {
    // Only the flow's first write can hold the hello; later writes, and a first one that is not a
    // handshake record, pass unchanged.
    if (count_ != 1 || b.size() <= kRecordHeader || b[0] != kHandshakeRecord) {
      return writer_->Write(b);
    }
    const std::size_t body_len = static_cast<std::size_t>(b[3] << 8 | b[4]);
    // The record has not arrived whole in this write, so it cannot be re-framed and goes out as it
    // is.
    if (b.size() < kRecordHeader + body_len) return writer_->Write(b);
    return WriteTlsHello(b, body_len);
  }
  // A lower bound of 0 splits every write. Otherwise the bounds count writes from 1, both
  // included: 1 to 3 splits the first three and passes the fourth.
  const bool split = fragment_.packets_from() == 0 ||
                     (fragment_.packets_from() <= count_ && count_ <= fragment_.packets_to());
  if (!split) return writer_->Write(b);
  return WriteSplit(b);
}

io::IOResult FragmentWriter::WriteTlsHello(std::span<const std::uint8_t> b, std::size_t body_len) {
  const std::int64_t limit = Between(fragment_.max_split_min(), fragment_.max_split_max());
  const auto body = b.subspan(kRecordHeader, body_len);
  const bool paced = fragment_.interval_max() != 0;
  std::vector<std::uint8_t> joined;
  std::vector<std::uint8_t> record;
  std::uint64_t piece = 0;
  for (std::size_t start = 0; start < body_len;) {
    const std::size_t end = PieceEnd(start, body_len, ++piece, limit);
    // With pauses configured each new record is written on its own; without them the records are
    // gathered in joined and leave in a single write.
    std::vector<std::uint8_t>& out = paced ? record : joined;
    if (paced) out.clear();
    out.insert(out.end(), b.begin(), b.begin() + 3);  // record type and version
    // The new record's length, high byte first. A body of 300 bytes cut at 100 and 200 gives three
    // records, each with length bytes 0 and 100.
    out.push_back(static_cast<std::uint8_t>((end - start) >> 8));
    out.push_back(static_cast<std::uint8_t>(end - start));
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(start),
               body.begin() + static_cast<std::ptrdiff_t>(end));
    if (paced) {
      io::IOResult w = writer_->Write(out);
      Pause();
      if (w.err) return {0, w.err};
    }
    start = end;
  }
  if (!paced) {
    if (error err = writer_->Write(joined).err) return {0, err};
  }
  const std::size_t record_len = kRecordHeader + body_len;
  // Whatever followed the first record in the same write is sent after it, not re-framed.
  if (b.size() > record_len) {
    io::IOResult w = writer_->Write(b.subspan(record_len));
    if (w.err) return {record_len + w.n, w.err};
  }
  return {b.size(), nullptr};
}

io::IOResult FragmentWriter::WriteSplit(std::span<const std::uint8_t> b) {
  const std::int64_t limit = Between(fragment_.max_split_min(), fragment_.max_split_max());
  std::size_t total = 0;
  std::uint64_t piece = 0;
  for (std::size_t start = 0; start < b.size();) {
    const std::size_t end = PieceEnd(start, b.size(), ++piece, limit);
    io::IOResult w = writer_->Write(b.subspan(start, end - start));
    total += w.n;
    if (w.err) return {total, w.err};
    Pause();
    if (total >= b.size()) break;
    start = end;
  }
  return {total, nullptr};
}

error NoisePacketWriter::WriteMultiBuffer(common::buf::MultiBuffer mb) {
  if (first_write_) {
    // Cleared before anything is sent, so a failure below does not make a later write send the
    // noise again.
    first_write_ = false;
    if (UDPOverride.Port.Value() != kDnsPort) {
      const bool v6 = remote_addr_ && remote_addr_.Family().IsIPv6();
      for (const Noise& n : noises_) {
        // An apply_to other than "ipv4" or "ipv6" suits both families. A missing remote address
        // counts as not IPv6.
        if ((n.apply_to() == "ipv4" && v6) || (n.apply_to() == "ipv6" && !v6)) continue;
        std::vector<std::uint8_t> content;
        if (!n.packet().empty()) {
          content.assign(n.packet().begin(), n.packet().end());
        } else {
          auto random = GenerateRandomBytes(static_cast<std::size_t>(Between(n.length_min(), n.length_max())));
          if (!random.ok()) {
            // On an early return the inner writer never receives mb, so it is released here.
            common::buf::ReleaseMulti(mb);
            return random.err();
          }
          content = std::move(*random);
        }
        auto b = common::buf::NewWithSize(static_cast<std::int32_t>(std::max<std::size_t>(content.size(), 1)));
        b->Write(content);
        if (error err = Writer->WriteMultiBuffer(common::buf::MultiBuffer(std::move(b)))) {
          common::buf::ReleaseMulti(mb);
          return err;
        }
        if (n.delay_min() != 0 || n.delay_max() != 0) PauseBetween(clock_, n.delay_min(), n.delay_max());
      }
    }
  }
  return Writer->WriteMultiBuffer(std::move(mb));
}

}  // namespace korrin::proxy::freedom
