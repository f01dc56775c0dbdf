/*
 * Runs a connection once records flow: sorts incoming records into application bytes, handshake
 * messages and alerts, installs new traffic keys and closes either direction. ReadApplication and
 * ReadAvailable wait in AwaitData, which hands each record to HandleRecord, and that calls the
 * caller's handlers. Bytes that don't fit the caller's buffer stay in pending, and a lasting read
 * error stays in `failed`, for later calls to meet. Reading needs read_mu; the read path here only
 * tries for write_mu, so a blocked writer can't stall it.
 */
#include "platform/tls/record_stream.h"

#include <cstring>

#include "platform/bytes/byte_reader.h"
#include "platform/sync/sync.h"
#include "platform/tls/constants.h"
#include "platform/tls/messages.h"
#include "platform/tls/quic_crypto.h"

namespace tivane::platform::tls::internal {

Result<std::optional<HandshakeMessage>> HandshakeBuffer::Next() {
  if (at_ > 0 && at_ == buf_.size()) {
    // Given back, not kept: a connection holds the few messages after its
    // handshake (a ticket) for its whole life otherwise.
    Bytes().swap(buf_);
    at_ = 0;
  }
  // at_ moves only past a whole message. A short header or body gives an empty optional, and the
  // same bytes are parsed again once more have been appended.
  bytes::ByteReader r(std::span<const uint8_t>(buf_).subspan(at_));
  uint8_t type;
  uint32_t len;
  if (!r.ReadU8(type) || !r.ReadU24(len)) return std::optional<HandshakeMessage>();
  // Tested before the body is complete, so an oversized length is refused at once instead of being
  // buffered for.
  if (len > kMaxHandshakeMessage) {
    return Error(Code::kDecode, "handshake message of " + std::to_string(len) + " bytes");
  }
  if (r.remaining() < len) return std::optional<HandshakeMessage>();
  HandshakeMessage m;
  m.type = type;
  // raw includes the 4-byte header: a body of 32 bytes gives a raw of 36, and at_ moves by 36.
  // Both spans point into buf_, so an Append can invalidate them as well.
  m.raw = std::span<const uint8_t>(buf_).subspan(at_, 4 + len);
  m.body = m.raw.subspan(4);
  at_ += 4 + len;
  return std::optional<HandshakeMessage>(m);
}

bool ParseAlert(ByteSpan data, uint8_t& level, uint8_t& description) {
  bytes::ByteReader r(data);
  return r.ReadU8(level) && r.ReadU8(description) && r.Done();
}

Status PeerAlert(ByteSpan data, bool warnings_pass, bool& close_notify) {
  uint8_t level, desc;
  if (!ParseAlert(data, level, desc)) return Error(Code::kDecode, "bad alert");
  // close_notify and user_canceled are known by their description, whatever level came with them.
  if (desc == alert::kCloseNotify) {
    close_notify = true;
    return Error(Code::kEof, "the peer sent close_notify");
  }
  if (desc == alert::kUserCanceled || (warnings_pass && level == 1)) return Ok();
  return Error(Code::kPeerAlert, PeerAlertText("the peer", desc), desc);
}

bool SendsAlert(Code code) {
  return code != Code::kWouldBlock && code != Code::kIo && code != Code::kTimeout && code != Code::kCancelled && code != Code::kClosed &&
         code != Code::kPeerAlert;
}

Status RecordStream::SendAlert(uint8_t description) {
  if (quic != nullptr) {
    quic->Alert(description);
    return Ok();
  }
  // Level 1 is a warning, 2 is fatal. No lock is taken here; Fail, Close and CloseWrite call this
  // with write_mu held.
  uint8_t body[2] = {static_cast<uint8_t>(description == alert::kCloseNotify ? 1 : 2), description};
  return records.WriteRecords(ContentType::kAlert, body);
}

static Status Install(RecordLayer& records, const CipherSuite& suite, ByteSpan secret, Aead::Direction d) {
  TrafficKeys k = DeriveTrafficKeys(suite.hash(), secret, suite.key_size);
  // A new RecordProtection starts at sequence 0, which TLS 1.3 requires after every key change.
  auto p = RecordProtection::Tls13(suite.aead, k.key, k.iv, d);
  if (!p.ok()) return p.err();
  if (d == Aead::Direction::kOpen) {
    records.SetReadProtection(std::move(*p));
  } else {
    records.SetWriteProtection(std::move(*p));
  }
  return Ok();
}

Result<bool> RecordStream::ApplyPeerKeyUpdate(ByteSpan body, Bytes& peer_secret) {
  auto requested = ParseKeyUpdate(body);
  if (!requested.ok()) return requested.err();
  // HandleRecord zeroes this count on application data, so kMaxKeyUpdatesInRow updates in a row
  // pass and the next one is refused.
  if (++key_updates_in_row > kMaxKeyUpdatesInRow) {
    return Error(Code::kUnexpectedMessage, "too many key updates without data");
  }
  // Called from the handshake handler, the KeyUpdate itself is already behind at_. Bytes left over
  // came under the old key, and a message must not begin under one key and end under the next.
  if (!post_handshake.empty()) return Error(Code::kUnexpectedMessage, "handshake data across a key change");
  // The successor overwrites the secret it came from, so the next update is derived from this one.
  peer_secret = NextTrafficSecret(suite->hash(), peer_secret);
  Status s = InstallRead13(peer_secret);
  if (!s.ok()) return s;
  return *requested;
}

Status RecordStream::InstallRead13(ByteSpan secret) {
  if (quic != nullptr) {
    // The first secret moves level 0 to 1 and the second 1 to 2. A third could only come from a
    // TLS key update, which QUIC forbids because it changes keys by its own means.
    if (quic_read >= 2) return Error(Code::kUnexpectedMessage, "a key update under QUIC");
    return quic->SetReadSecret(static_cast<QuicLevel>(++quic_read), *suite, secret);
  }
  return Install(records, *suite, secret, Aead::Direction::kOpen);
}
Status RecordStream::InstallWrite13(ByteSpan secret) {
  if (quic != nullptr) {
    if (quic_write >= 2) return Error(Code::kUnexpectedMessage, "a key update under QUIC");
    return quic->SetWriteSecret(static_cast<QuicLevel>(++quic_write), *suite, secret);
  }
  return Install(records, *suite, secret, Aead::Direction::kSeal);
}

size_t RecordStream::CopyPending(std::span<uint8_t> out) {
  // May be 0, when nothing is pending or out is empty; the copy is then skipped, as either pointer
  // may be null.
  size_t n = std::min(out.size(), pending.size() - pending_at);
  if (n > 0) std::memcpy(out.data(), pending.data() + pending_at, n);
  pending_at += n;
  return n;
}

Status RecordStream::HandleRecord(
    const Record& rec, size_t& empty_records, const std::function<void(const Record&)>& deliver,
    const std::function<Status(const HandshakeMessage&)>& on_handshake,
    const std::function<Status(ByteSpan)>& on_alert) {
  switch (rec.type) {
    case ContentType::kApplicationData:
      key_updates_in_row = 0;
      // A record opened straight into the room reports its length in in_room, so both must be zero
      // before it counts as empty. The limit keeps a peer from holding the reader in its loop with
      // records that bring nothing.
      if (rec.data.empty() && rec.in_room == 0) {
        if (++empty_records > kMaxEmptyRecordsInRow)
          return Error(Code::kUnexpectedMessage, "too many empty records");
        return Ok();
      }
      deliver(rec);
      return Ok();
    case ContentType::kHandshake:
      post_handshake.Append(rec.data);
      // One record can hold several messages or only part of one. Whole ones are handled in order;
      // a rest waits in post_handshake for the next record.
      for (;;) {
        auto m = post_handshake.Next();
        if (!m.ok()) return m.err();
        if (!m->has_value()) return Ok();
        Status s = on_handshake(**m);
        if (!s.ok()) return s;
      }
    case ContentType::kAlert:
      return on_alert(rec.data);
    default:
      return Error(Code::kUnexpectedMessage, "unexpected record type after the handshake");
  }
}

void RecordStream::ReleaseWriteIdle(void* self) {
  auto* s = static_cast<RecordStream*>(self);
  // Never waits: this runs on the worker with the reader parked, and a
  // writer holds the lock for the whole of its write.
  std::unique_lock<sync::Mutex> wl(s->write_mu, std::try_to_lock);
  if (wl.owns_lock()) s->records.ReleaseWriteKeys();
}

void RecordStream::Fail(const Status& s, Status& failed) {
  if (s.code() != Code::kPeerAlert && s.code() != Code::kIo) {
    // The reader must not wait for a writer that may be blocked on the same peer. Without the lock
    // the alert is dropped, but the failure is kept all the same.
    std::unique_lock<sync::Mutex> wl(write_mu, std::try_to_lock);
    if (wl.owns_lock()) {
      Status ignored = SendAlert(s.alert());
      (void)ignored;
    }
  }
  failed = s;
}

Status RecordStream::AwaitData(PlaintextRoom* room,
                               const std::function<void(const Record&)>& deliver, Status& failed,
                               const std::function<Status(const HandshakeMessage&)>& on_handshake,
                               const std::function<Status(ByteSpan)>& on_alert) {
  size_t empty_records = 0;
  bool delivered = false;
  // Marks that data arrived, which ends the loop; handshake messages, tolerated alerts and empty
  // records lead to another read.
  auto take = [&](const Record& rec) {
    deliver(rec);
    delivered = true;
  };
  while (!delivered) {
    // Looked at on every turn, before any read, since a handler can change the state while a
    // record is handled.
    if (peer_closed) return Error(Code::kEof, "the peer sent close_notify");
    if (!failed.ok()) return failed;
    auto rec = records.ReadRecord(room);
    if (!rec.ok()) {
      Error e = rec.err();
      // Without close_notify the data may have been cut short, so this must not look like an
      // orderly end.
      if (e.code() == Code::kEof) e = Error(Code::kIo, "the peer closed without close_notify");
      // A timeout isn't kept: the next call may read on.
      if (e.code() != Code::kTimeout) failed = e;
      return e;
    }
    Status s = HandleRecord(*rec, empty_records, take, on_handshake, on_alert);
    // An orderly close goes to the caller without being kept as a failure.
    if (s.code() == Code::kEof) return s;
    if (!s.ok()) {
      Fail(s, failed);
      return s;
    }
  }
  return Ok();
}

Result<size_t> RecordStream::ReadApplication(
    std::span<uint8_t> out, Status& failed,
    const std::function<Status(const HandshakeMessage&)>& on_handshake,
    const std::function<Status(ByteSpan)>& on_alert) {
  // Records are read only when pending is used up, because keep overwrites it.
  if (pending_at == pending.size()) {
    auto keep = [this](const Record& rec) REQUIRES(read_mu) {
      pending.assign(rec.data.begin(), rec.data.end());
      pending_at = 0;
    };
    Status s = AwaitData(nullptr, keep, failed, on_handshake, on_alert);
    if (!s.ok()) return s;
  }
  size_t n = CopyPending(out);
  records.SettleInput();
  return n;
}

namespace {

void CopyIntoRoom(PlaintextRoom& room, ByteSpan data) {
  size_t at = 0;
  for (std::span<uint8_t> p : room.Reserve(data.size())) {
    size_t n = std::min(p.size(), data.size() - at);
    if (n > 0) std::memcpy(p.data(), data.data() + at, n);
    at += n;
  }
  room.Commit(at);
}

}  // namespace

Result<size_t> RecordStream::ReadAvailable(
    PlaintextRoom& room, Status& failed,
    const std::function<Status(const HandshakeMessage&)>& on_handshake,
    const std::function<Status(ByteSpan)>& on_alert) {
  size_t total = 0;
  auto deliver = [&](const Record& rec) {
    // Content already opened into the room needs only a commit; otherwise it lies in rec.data and
    // is copied.
    if (rec.in_room > 0) {
      room.Commit(rec.in_room);
      total += rec.in_room;
    } else {
      CopyIntoRoom(room, rec.data);
      total += rec.data.size();
    }
  };
  // Left over from an earlier ReadApplication: these bytes precede any new record, and having them
  // means there is no need to wait.
  if (pending_at < pending.size()) {
    CopyIntoRoom(room, ByteSpan(pending).subspan(pending_at));
    total += pending.size() - pending_at;
    pending.clear();
    pending_at = 0;
  } else {
    // The first record straight into the room, waiting if none is buffered.
    Status s = AwaitData(&room, deliver, failed, on_handshake, on_alert);
    if (!s.ok()) return s;
  }
  // Then every record already here, without another transport read. An
  // error after records were handed out waits for the next call.
  size_t empty_records = 0;
  // Errors met here go into `failed` and end the loop, while total is still returned; AwaitData
  // reports them on the next call.
  while (!peer_closed && failed.ok()) {
    auto rec = records.ReadBufferedRecord(&room);
    if (!rec.ok()) {
      Fail(rec.err(), failed);
      break;
    }
    if (!rec->has_value()) break;
    Status s = HandleRecord(**rec, empty_records, deliver, on_handshake, on_alert);
    if (s.code() == Code::kEof) break;
    if (!s.ok()) Fail(s, failed);
  }
  records.SettleInput();
  return total;
}

Status RecordStream::Close(bool handshake_complete) {
  Status s;
  {
    // A writer blocked on a stuck peer must not hold Close up: then no alert.
    if (write_mu.try_lock()) {
      if (!suppress_close_notify.load() && !write_closed && handshake_complete) s = SendAlert(alert::kCloseNotify);
      write_closed = true;
      write_mu.unlock();
    }
  }
  // Runs even when the lock was busy, so a blocked writer can't keep the transport open.
  transport.Shutdown();
  return s;
}

Status RecordStream::CloseWrite(bool handshake_complete) {
  {
    sync::MutexLock lock(write_mu);
    if (write_closed) return Ok();
    if (!suppress_close_notify.load() && handshake_complete) {
      Status s = SendAlert(alert::kCloseNotify);
      // write_closed is still false here, so a later call tries the alert again.
      if (!s.ok()) return s;
    }
    write_closed = true;
  }
  return transport.CloseWrite();
}

Bytes RecordStream::TakePendingPlaintext() {
  sync::MutexLock lock(read_mu);
  // Only the unread part: with 10 bytes pending and 4 already copied out, the last 6 are returned.
  Bytes out(pending.begin() + static_cast<std::ptrdiff_t>(pending_at), pending.end());
  pending.clear();
  pending_at = 0;
  return out;
}

Bytes RecordStream::TakeBufferedRecords() {
  sync::MutexLock lock(read_mu);
  return records.TakeBufferedInput();
}

}  // namespace tivane::platform::tls::internal
