#include "platform/tls/connection.h"

#include "platform/tls/byte_reader.h"
#include "platform/tls/byte_writer.h"

namespace tivane::platform::tls::internal {
namespace {

std::string Hex(ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

}  // namespace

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

void Connection::KeyLog(const char* label, ByteSpan secret) const {
  if (!config.key_log) return;
  std::string line = std::string(label) + " " + Hex(hello.random()) + " " + Hex(secret);
  config.key_log(line);
}

Status Connection::SendAlert(uint8_t description) {
  uint8_t body[2] = {static_cast<uint8_t>(description == alert::kCloseNotify ? 1 : 2), description};
  return records.WriteRecords(ContentType::kAlert, body);
}

Status Connection::InstallRead13(ByteSpan secret) {
  TrafficKeys k = DeriveTrafficKeys(suite->hash(), secret, suite->key_size);
  auto p = RecordProtection::Tls13(suite->aead, k.key, k.iv, Aead::Direction::kOpen);
  if (!p.ok()) return p.error();
  records.SetReadProtection(std::move(*p));
  return Ok();
}

Status Connection::InstallWrite13(ByteSpan secret) {
  TrafficKeys k = DeriveTrafficKeys(suite->hash(), secret, suite->key_size);
  auto p = RecordProtection::Tls13(suite->aead, k.key, k.iv, Aead::Direction::kSeal);
  if (!p.ok()) return p.error();
  records.SetWriteProtection(std::move(*p));
  return Ok();
}

Status Connection::UpdateWriteKeyLocked(bool request_peer) {
  Bytes msg;
  ByteWriter w(msg);
  w.U8(hs::kKeyUpdate);
  w.Prefixed(3, [&] { w.U8(request_peer ? 1 : 0); });
  Status s = records.WriteRecords(ContentType::kHandshake, msg);
  if (!s.ok()) return s;
  client_secret = NextTrafficSecret(suite->hash(), client_secret);
  return InstallWrite13(client_secret);
}

}  // namespace tivane::platform::tls::internal
