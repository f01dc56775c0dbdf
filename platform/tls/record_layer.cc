#include "platform/tls/record_layer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "platform/bytes/byte_writer.h"
#include "platform/sync/park.h"

namespace tivane::platform::tls {
bool ReadRecordHeader(bytes::ByteReader& r, RecordHeader& out) {
  // With five bytes there, no read below can fail half way.
  if (r.remaining() < kRecordHeaderSize) return false;
  return r.ReadU8(out.type) && r.ReadU16(out.version) && r.ReadU16(out.length);
}

bool IsChangeCipherSpecBody(std::span<const uint8_t> body) {
  bytes::ByteReader r(body);
  uint8_t v = 0;
  return r.ReadU8(v) && v == 1 && r.Done();
}

RecordLayer::RecordLayer(Transport& transport) : transport_(transport) {}

std::span<const uint8_t> RecordLayer::buffered_input() const {
  return std::span<const uint8_t>(in_.get() + in_start_, in_end_ - in_start_);
}

std::vector<uint8_t> RecordLayer::TakeBufferedInput() {
  std::span<const uint8_t> rest = buffered_input();
  std::vector<uint8_t> out(rest.begin(), rest.end());
  Resize(0);
  return out;
}

namespace {

// Read buffers let go by connections that paused, kept by the thread for its
// next read. A busy flow pauses between most reads; handing its buffer back
// to the allocator each time had the pages returned to the kernel and
// faulted in again by the next read (a twentieth of a download's CPU). The
// largest block is kReadRoomMax + kReadRoomMin.
constexpr size_t kCachedReadBuffers = 4;

struct ReadBufferCache {
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };
  std::array<Block, kCachedReadBuffers> blocks;
  size_t count = 0;

  std::unique_ptr<uint8_t[]> Take(size_t cap, size_t& size) {
    for (size_t i = count; i-- > 0;) {
      if (blocks[i].size < cap) continue;
      size = blocks[i].size;
      std::unique_ptr<uint8_t[]> b = std::move(blocks[i].bytes);
      blocks[i] = std::move(blocks[--count]);
      return b;
    }
    size = cap;
    return std::make_unique_for_overwrite<uint8_t[]>(cap);
  }
  void Give(std::unique_ptr<uint8_t[]> b, size_t size) {
    if (b == nullptr || size > kReadRoomMax + kReadRoomMin) return;
    if (count == kCachedReadBuffers) {
      // The smallest goes: the next burst wants the large ones.
      size_t least = 0;
      for (size_t i = 1; i < count; ++i)
        if (blocks[i].size < blocks[least].size) least = i;
      if (blocks[least].size >= size) return;
      blocks[least] = {std::move(b), size};
      return;
    }
    blocks[count++] = {std::move(b), size};
  }
};

thread_local ReadBufferCache read_buffers;

}  // namespace

void RecordLayer::Resize(size_t cap) {
  size_t unread = in_end_ - in_start_;
  if (cap >= in_cap_ && cap <= in_block_) {
    // Growing within the block in hand (one taken from the cache may be
    // larger than asked); a shrink lets the block go.
    if (unread > 0 && in_start_ > 0) std::memmove(in_.get(), in_.get() + in_start_, unread);
    in_cap_ = cap;
    in_start_ = 0;
    in_end_ = unread;
    return;
  }
  std::unique_ptr<uint8_t[]> next;
  size_t block = 0;
  if (cap > 0) {
    next = read_buffers.Take(cap, block);
    if (unread > 0) std::memcpy(next.get(), in_.get() + in_start_, unread);
  }
  read_buffers.Give(std::move(in_), in_block_);
  in_ = std::move(next);
  in_block_ = block;
  in_cap_ = cap;
  in_start_ = 0;
  in_end_ = cap > 0 ? unread : 0;
}

Status RecordLayer::WaitReadable() {
  sync::IdleRelease idle(&RecordLayer::OnIdle, this);
  return transport_.WaitReadable();
}

void RecordLayer::OnIdle(void* self) {
  auto* l = static_cast<RecordLayer*>(self);
  if (l->read_) l->read_->Release();
  if (l->idle_fn_) l->idle_fn_(l->idle_arg_);
}

Status RecordLayer::Fill(size_t need) {
  // Nothing buffered: a buffer the last reads left (the handshake's, say)
  // goes before the wait, and so does the last record's plaintext (a
  // handshake message's, the reader has done with it), so that a quiet
  // connection holds neither.
  if (in_end_ == in_start_) {
    SettleInput();
    std::vector<uint8_t>().swap(plain_);
  }
  while (in_end_ - in_start_ < need) {
    if (in_cap_ == 0) {
      // No buffer while the peer is quiet: it is made once bytes are there.
      Status s = WaitReadable();
      if (!s.ok()) return s;
    }
    size_t unread = in_end_ - in_start_;
    size_t room = std::max(room_, need - unread);
    if (in_cap_ - in_end_ < room) {
      if (in_cap_ >= unread + room && in_start_ > 0) {
        std::memmove(in_.get(), in_.get() + in_start_, unread);
        in_start_ = 0;
        in_end_ = unread;
      } else {
        Resize(unread + room);
      }
    }
    std::span<uint8_t> free(in_.get() + in_end_, in_cap_ - in_end_);
    auto n = transport_.Read(free);
    if (!n.ok()) return n.err();
    in_end_ += *n;
    if (*n == 0) {
      if (in_end_ == in_start_) return Error(Code::kEof, "the peer closed the connection");
      return Error(Code::kDecode, "the connection ended inside a record");
    }
    // A read that filled its room asks for more next time; one that did not
    // falls back to what it got.
    last_read_full_ = *n == free.size();
    room_ = last_read_full_ ? std::min(room_ * 2, kReadRoomMax) : std::max(kReadRoomMin, *n);
  }
  return Ok();
}

void RecordLayer::EndFlight() {
  last_read_full_ = false;
  SettleInput();
}

void RecordLayer::SettleInput() {
  if (last_read_full_ || in_cap_ == 0) return;
  size_t unread = in_end_ - in_start_;
  if (unread == 0) {
    Resize(0);
    room_ = kReadRoomMin;
  } else if (in_cap_ > kReadRoomMin && unread <= kReadRoomMin) {
    Resize(kReadRoomMin);
  }
}

Status RecordLayer::CheckHeader(const RecordHeader& h) const {
  if (h.type < 20 || h.type > 23)
    return Error(Code::kUnexpectedMessage, "record of unknown type " + std::to_string(h.type));
  if ((h.version >> 8) != 3)
    return Error(Code::kProtocolVersion, "record version " + std::to_string(h.version));
  size_t max = read_ ? (tls13_ ? kMaxCiphertext13 : kMaxCiphertext12) : kMaxPlaintext;
  if (h.length > max)
    return Error(Code::kRecordOverflow, "record of " + std::to_string(h.length) + " bytes");
  return Ok();
}

size_t RecordLayer::NeededForRecord() const {
  bytes::ByteReader r(buffered_input());
  for (;;) {
    size_t at = r.offset();
    RecordHeader h;
    if (!ReadRecordHeader(r, h)) return at + kRecordHeaderSize;
    std::span<const uint8_t> body;
    if (!CheckHeader(h).ok()) return at + kRecordHeaderSize;
    if (!r.ReadBytes(h.length, body)) return at + kRecordHeaderSize + h.length;
    if (!(tls13_ && h.type == static_cast<uint8_t>(ContentType::kChangeCipherSpec) &&
          IsChangeCipherSpecBody(body))) {
      return r.offset();
    }
  }
}

bool RecordLayer::WholeRecordBuffered() const { return in_end_ - in_start_ >= NeededForRecord(); }

Status RecordLayer::OpenIntoRoom(std::span<const uint8_t> header, std::span<const uint8_t> body,
                                 PlaintextRoom& room, Record& out) {
  std::span<const std::span<uint8_t>> pieces = room.Reserve(read_->RoomFor(body.size()));
  size_t opened = 0;
  Status s = read_->OpenInto(header, body, out.type, pieces, opened);
  if (!s.ok()) return s;
  if (out.type == ContentType::kApplicationData) {
    out.in_room = opened;
    return Ok();
  }
  // A handshake message or an alert after the handshake (TLS 1.3 hides the
  // type until opened): rare and small, taken out of the room.
  plain_.clear();
  for (std::span<uint8_t> p : pieces) {
    size_t n = std::min(p.size(), opened - plain_.size());
    plain_.insert(plain_.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
  }
  out.data = plain_;
  return Ok();
}

Result<std::optional<Record>> RecordLayer::NextBuffered(Take take, PlaintextRoom* room) {
  const size_t from = in_start_;
  const uint64_t seq = read_ ? read_->sequence() : 0;
  // A failure before anything was opened leaves the bytes where they were.
  auto refuse = [&](Error e) -> Result<std::optional<Record>> {
    if (take == Take::kReport) return e;
    in_start_ = from;
    return std::optional<Record>();
  };
  // More bytes needed. ChangeCipherSpec records skipped on the way stay
  // taken when reporting, so that the peer's end after one is an end between records.
  auto more = [&]() -> Result<std::optional<Record>> {
    if (take == Take::kDefer) in_start_ = from;
    return std::optional<Record>();
  };
  for (;;) {
    bytes::ByteReader r(buffered_input());
    RecordHeader h;
    if (!ReadRecordHeader(r, h)) return more();
    if (Status s = CheckHeader(h); !s.ok()) return refuse(s);
    std::span<const uint8_t> body;
    if (!r.ReadBytes(h.length, body)) return more();
    std::span<const uint8_t> header = buffered_input().first(kRecordHeaderSize);
    ContentType ct = static_cast<ContentType>(h.type);
    // A 1.3 peer may send one plaintext ChangeCipherSpec for middlebox compatibility.
    if (tls13_ && ct == ContentType::kChangeCipherSpec) {
      if (!IsChangeCipherSpecBody(body))
        return refuse(Error(Code::kUnexpectedMessage, "bad ChangeCipherSpec"));
      in_start_ += kRecordHeaderSize + h.length;
      continue;
    }
    if (!read_ || ct == ContentType::kChangeCipherSpec) {
      if (h.length == 0 && ct != ContentType::kApplicationData)
        return refuse(Error(Code::kDecode, "empty plaintext record"));
      // Under 1.2 protection a ChangeCipherSpec is still plaintext: the
      // ciphertext's larger limit is not its own.
      if (h.length > kMaxPlaintext)
        return refuse(Error(Code::kRecordOverflow,
                            "plaintext record of " + std::to_string(h.length) + " bytes"));
      plain_.assign(body.begin(), body.end());
      in_start_ += kRecordHeaderSize + h.length;
      return std::optional<Record>(Record{ct, plain_, 0});
    }
    Record rec{ct, {}, 0};
    Status s;
    if (room != nullptr && ct == ContentType::kApplicationData) {
      s = OpenIntoRoom(header, body, *room, rec);
    } else {
      s = read_->Open(header, body, rec.type, plain_);
      rec.data = plain_;
    }
    if (!s.ok() && read_->sequence() == seq) return refuse(s);
    in_start_ += kRecordHeaderSize + h.length;
    if (!s.ok()) return s;
    return std::optional<Record>(rec);
  }
}

Result<Record> RecordLayer::ReadRecord(PlaintextRoom* room) {
  for (;;) {
    auto r = NextBuffered(Take::kReport, room);
    if (!r.ok()) return r.err();
    if (*r) return **r;
    Status s = Fill(NeededForRecord());
    if (!s.ok()) return s;
  }
}

Result<std::optional<Record>> RecordLayer::ReadBufferedRecord(PlaintextRoom* room) {
  if (!WholeRecordBuffered()) return std::optional<Record>();
  return NextBuffered(Take::kDefer, room);
}

Status RecordLayer::SealRecords(ContentType type, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  return SealRecordsTo(type, data, out);
}

template <class Out>
Status RecordLayer::SealRecordsTo(ContentType type, std::span<const uint8_t> data, Out& out) {
  do {
    size_t n = std::min(data.size(), kMaxPlaintext);
    std::span<const uint8_t> chunk = data.first(n);
    if (write_) {
      Status s = write_->Seal(type, chunk, out);
      if (!s.ok()) return s;
    } else {
      const uint8_t header[kRecordHeaderSize] = {
          static_cast<uint8_t>(type), static_cast<uint8_t>(record_version_ >> 8),
          static_cast<uint8_t>(record_version_), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
      out.insert(out.end(), std::begin(header), std::end(header));
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    data = data.subspan(n);
  } while (!data.empty());
  return Ok();
}

Status RecordLayer::Send() {
  Status s = transport_.Write(out_);
  // Not kept for the next write: an idle connection holds no records.
  RecordOutput().swap(out_);
  return s;
}

Status RecordLayer::WritePadded(ContentType type, std::span<const uint8_t> data, size_t padding) {
  if (!write_) return Error(Code::kInternal, "padding needs record protection");
  out_.clear();
  Status s = write_->Seal(type, data, out_, padding);
  if (!s.ok()) return s;
  return Send();
}

Status RecordLayer::WriteRecords(ContentType type, std::span<const uint8_t> data) {
  out_.clear();
  Status s = SealRecordsTo(type, data, out_);
  if (!s.ok()) return s;
  return Send();
}

Status RecordLayer::WriteGathered(ContentType type,
                                  std::span<const std::span<const uint8_t>> pieces, size_t limit) {
  if (!write_) return Error(Code::kInternal, "gathered records need record protection");
  limit = std::clamp<size_t>(limit, 1, kMaxPlaintext);
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total == 0) return Ok();
  out_.clear();
  out_.reserve(total + (total / limit + 1) * (kRecordHeaderSize + write_->Overhead() + 8));
  // One record's pieces: sub-spans of the callers' pieces, no copy.
  std::vector<std::span<const uint8_t>> record;
  size_t i = 0, at = 0;
  while (i < pieces.size()) {
    record.clear();
    size_t room = limit;
    while (room > 0 && i < pieces.size()) {
      size_t n = std::min(room, pieces[i].size() - at);
      if (n > 0) record.push_back(pieces[i].subspan(at, n));
      room -= n;
      at += n;
      if (at == pieces[i].size()) {
        ++i;
        at = 0;
      }
    }
    if (record.empty()) break;
    Status s = write_->SealPieces(type, record, out_);
    if (!s.ok()) {
      out_.clear();
      return s;
    }
  }
  return Send();
}

}  // namespace tivane::platform::tls
