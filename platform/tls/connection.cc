#include "platform/tls/connection.h"

#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"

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

void Connection::KeyLog(const char* label, ByteSpan secret) const {
  // Only the handshake logs, while the hello is there.
  if (!config || !config->key_log || !hello) return;
  std::string line = std::string(label) + " " + Hex(hello->random()) + " " + Hex(secret);
  config->key_log(line);
}

Status Connection::UpdateWriteKeyLocked(bool request_peer) {
  Bytes msg;
  bytes::ByteWriter w(msg);
  w.U8(hs::kKeyUpdate);
  w.Prefixed(3, [&] { w.U8(request_peer ? 1 : 0); });
  Status s = records.WriteRecords(ContentType::kHandshake, msg);
  if (!s.ok()) return s;
  client_secret = NextTrafficSecret(suite->hash(), client_secret);
  return InstallWrite13(client_secret);
}

}  // namespace tivane::platform::tls::internal
