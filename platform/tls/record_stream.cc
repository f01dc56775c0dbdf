#include "platform/tls/record_stream.h"

#include <cstring>

#include "platform/tls/byte_reader.h"
#include "platform/tls/constants.h"

namespace tivane::platform::tls::internal {

Result<std::optional<HandshakeMessage>> HandshakeBuffer::Next() {
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  }
  ByteReader r(std::span<const uint8_t>(buf_).subspan(at_));
  uint8_t type;
  uint32_t len;
  if (!r.ReadU8(type) || !r.ReadU24(len)) return std::optional<HandshakeMessage>();
  if (len > kMaxHandshakeMessage) {
    return Error(Code::kDecode, "handshake message of " + std::to_string(len) + " bytes");
  }
  if (r.remaining() < len) return std::optional<HandshakeMessage>();
  HandshakeMessage m;
  m.type = type;
  m.raw = std::span<const uint8_t>(buf_).subspan(at_, 4 + len);
  m.body = m.raw.subspan(4);
  at_ += 4 + len;
  return std::optional<HandshakeMessage>(m);
}

bool ParseAlert(ByteSpan data, uint8_t& level, uint8_t& description) {
  ByteReader r(data);
  return r.ReadU8(level) && r.ReadU8(description) && r.Done();
}

bool SendsAlert(Code code) {
  return code != Code::kIo && code != Code::kTimeout && code != Code::kCancelled && code != Code::kClosed &&
         code != Code::kPeerAlert;
}

Status RecordStream::SendAlert(uint8_t description) {
  uint8_t body[2] = {static_cast<uint8_t>(description == alert::kCloseNotify ? 1 : 2), description};
  return records.WriteRecords(ContentType::kAlert, body);
}

static Status Install(RecordLayer& records, const CipherSuite& suite, ByteSpan secret, Aead::Direction d) {
  TrafficKeys k = DeriveTrafficKeys(suite.hash(), secret, suite.key_size);
  auto p = RecordProtection::Tls13(suite.aead, k.key, k.iv, d);
  if (!p.ok()) return p.error();
  if (d == Aead::Direction::kOpen) {
    records.SetReadProtection(std::move(*p));
  } else {
    records.SetWriteProtection(std::move(*p));
  }
  return Ok();
}

Status RecordStream::InstallRead13(ByteSpan secret) { return Install(records, *suite, secret, Aead::Direction::kOpen); }
Status RecordStream::InstallWrite13(ByteSpan secret) { return Install(records, *suite, secret, Aead::Direction::kSeal); }

size_t RecordStream::CopyPending(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), pending.size() - pending_at);
  std::memcpy(out.data(), pending.data() + pending_at, n);
  pending_at += n;
  return n;
}

Status RecordStream::Close(bool handshake_complete) {
  Status s;
  {
    // A writer blocked on a stuck peer must not hold Close up: then no alert.
    std::unique_lock<std::mutex> lock(write_mu, std::try_to_lock);
    if (lock.owns_lock()) {
      if (!suppress_close_notify.load() && !write_closed && handshake_complete) s = SendAlert(alert::kCloseNotify);
      write_closed = true;
    }
  }
  transport.Shutdown();
  return s;
}

Bytes RecordStream::TakePendingPlaintext() {
  std::lock_guard<std::mutex> lock(read_mu);
  Bytes out(pending.begin() + static_cast<std::ptrdiff_t>(pending_at), pending.end());
  pending.clear();
  pending_at = 0;
  return out;
}

Bytes RecordStream::TakeBufferedRecords() {
  std::lock_guard<std::mutex> lock(read_mu);
  return records.TakeBufferedInput();
}

}  // namespace tivane::platform::tls::internal
