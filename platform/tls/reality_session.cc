// Reading and authenticating the hello of a REALITY client.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/tls/aead.h"
#include "platform/tls/constants.h"
#include "platform/tls/reality_detect.h"
#include "platform/tls/reality_server.h"
#include "platform/tls/server_key_exchange.h"

namespace tivane::platform::tls {
namespace {

// Counted from the start of the handshake message, not the record: 4 bytes of header, 2 of
// version, 32 of random and 1 of session id length make 39.
constexpr size_t kSessionIdOffset = 39;
constexpr size_t kSessionIdSize = 32;

// Tickets as a stock OpenSSL server issues them: two hours, an 8-byte
// counter as nonce. Longer records are padded rather than carrying a
// ticket no server would issue.
constexpr uint32_t kTicketLifetime = 7200;
// Must match the U64 counter SendTicketRecords writes as the nonce, since the message overhead
// below (25 bytes in all) is computed from it.
constexpr size_t kTicketNonceSize = 8;
constexpr size_t kMaxTicketSize = 1024;
// The message around the ticket: header, lifetime, age_add, nonce, ticket
// and extensions length fields.
constexpr size_t kTicketMessageOverhead = 4 + 4 + 4 + 1 + kTicketNonceSize + 2 + 2;

Error Refuse(const std::string& why) { return Error(Code::kIllegalParameter, why); }

// The client's X25519 public value: its plain share, else the hybrid's X25519 half.
std::optional<ByteSpan> ClientX25519(const ParsedClientHello& hello) {
  // Two passes, so a plain share wins even when the client lists the hybrid first. The size tests
  // ensure that the span returned is exactly 32 bytes; it views the hello's data and must not
  // outlive it.
  for (const auto& s : hello.key_shares) {
    if (s.group == group::kX25519 && s.key.size() == 32) return s.key;
  }
  for (const auto& s : hello.key_shares) {
    // The hybrid share is the 1184-byte ML-KEM-768 key followed by the 32-byte X25519 value.
    if (s.group == group::kX25519MlKem768 && s.key.size() == 1184 + 32) return s.key.subspan(1184);
  }
  return std::nullopt;
}

}  // namespace

// Checks that need no key come first. Then the X25519 secret yields a key that opens the session
// id, and only the opened fields are held against the version, time and short id rules. `raw` must
// be the handshake message `hello` was parsed from, without record headers.
Result<RealitySession> AuthenticateHello(const RealityServerConfig& config, const ParsedClientHello& hello,
                                         ByteSpan raw) {
  if (!config.server_names.contains(hello.server_name)) return Refuse("server name \"" + hello.server_name + "\" not served");
  // The length test on `raw` also keeps the zeroing of bytes 39 to 70 below inside the copy.
  if (hello.session_id.size() != kSessionIdSize || raw.size() < kSessionIdOffset + kSessionIdSize) {
    return Refuse("no 32-byte session id");
  }
  auto peer = ClientX25519(hello);
  if (!peer) return Refuse("no X25519 key share");
  auto shared = X25519Agree(config.private_key, *peer);
  if (!shared.ok()) return Refuse("X25519 agreement failed: " + shared.err().message());
  RealitySession session;
  // The hello's 32-byte random is split: the first 20 bytes go into this derivation, the last 12
  // are the nonce when the session id is opened.
  Bytes key = HkdfExpand(EVP_sha256(), HkdfExtract(EVP_sha256(), hello.random.first(20), *shared),
                         ByteSpan(reinterpret_cast<const uint8_t*>("REALITY"), 7), 32);
  OPENSSL_cleanse(shared->data(), shared->size());
  std::copy(key.begin(), key.end(), session.auth_key.begin());
  OPENSSL_cleanse(key.data(), key.size());

  // The client seals the id over its hello with the id field still zero, so the same bytes are
  // rebuilt here. A change anywhere else in the hello makes the open fail.
  Bytes aad(raw.begin(), raw.end());
  std::fill_n(aad.begin() + kSessionIdOffset, kSessionIdSize, 0);
  auto aead = Aead::Create(AeadKind::kAes256Gcm, session.auth_key, Aead::Direction::kOpen);
  if (!aead.ok()) return aead.err();
  // The 32-byte session id is 16 bytes of ciphertext and a 16-byte tag; the plaintext splits as 3
  // + 1 + 4 + 8.
  uint8_t plain[16];
  if (!aead->Open(hello.random.subspan(20, 12), aad, hello.session_id, plain).ok()) {
    return Refuse("the session id does not open");
  }
  // Version x.y.z, a zero byte, the time, the short id.
  bytes::ByteReader id(plain);
  ByteSpan version, short_id;
  if (!id.ReadBytes(3, version) || !id.Skip(1) || !id.ReadU32(session.unix_time) || !id.ReadBytes(8, short_id) ||
      !id.Done()) {
    return Error(Code::kInternal, "session id of the wrong size");
  }
  std::copy(version.begin(), version.end(), session.client_version.begin());
  std::copy(short_id.begin(), short_id.end(), session.short_id.begin());

  // Both bounds are inclusive, and one that is not set is not checked.
  if ((config.min_client_ver && session.client_version < *config.min_client_ver) ||
      (config.max_client_ver && session.client_version > *config.max_client_ver)) {
    const ClientVersion& v = session.client_version;
    return Refuse("client version " + std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) +
                  " outside the accepted range");
  }
  // A limit of zero or less turns the clock check off.
  if (config.max_time_diff.count() > 0) {
    auto now = config.now ? config.now() : std::chrono::system_clock::now();
    // The field carries the low 32 bits of the Unix time; compare modulo 2^32.
    auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    // The signed cast keeps the distance short across the wrap: secs 5 against a client time of
    // 0xFFFFFFFB gives 10, not about 4 billion. Widening comes before the multiplication so that
    // it cannot overflow.
    int64_t diff_ms = static_cast<int64_t>(static_cast<int32_t>(secs - session.unix_time)) * 1000;
    if (diff_ms < 0) diff_ms = -diff_ms;
    if (diff_ms > config.max_time_diff.count()) {
      return Refuse("client time differs by " + std::to_string(diff_ms / 1000) + " s");
    }
  }
  if (!config.short_ids.contains(session.short_id)) return Refuse("short id not accepted");
  return session;
}

Status SendTicketRecords(Server& tls, std::span<const uint16_t> lens, const RandomSource& random) {
  RandomSource rand = random ? random : RandomSource(SystemRandom);
  for (size_t i = 0; i < lens.size(); ++i) {
    size_t record = std::clamp<size_t>(lens[i], kMinTicketRecord, kMaxTicketRecord);
    // Fixed costs are 16 + 1 + 25 = 42 bytes, so kMinTicketRecord must not be below that or the
    // subtraction wraps. With a record of 1200, room is 1158: a 1024-byte ticket and 134 bytes of
    // padding.
    size_t room = record - kAeadTagSize - 1 - kTicketMessageOverhead;  // ticket and padding
    size_t ticket_size = std::min(room, kMaxTicketSize);
    Bytes ticket(ticket_size), age_add(4);
    rand(ticket);
    rand(age_add);
    Bytes message;
    bytes::ByteWriter w(message);
    w.U8(hs::kNewSessionTicket);
    w.Prefixed(3, [&] {
      w.U32(kTicketLifetime);
      w.Bytes(age_add);
      // The index makes the nonces of one call's tickets distinct.
      w.Prefixed(1, [&] { w.U64(i); });
      w.Prefixed(2, [&] { w.Bytes(ticket); });
      w.U16(0);  // no extensions
    });
    Status s = tls.WritePostHandshake(message, room - ticket_size);
    if (!s.ok()) return s;
  }
  return Ok();
}

Result<size_t> ReplayTransport::Read(std::span<uint8_t> out) {
  // A read never mixes the two sources: it may return fewer bytes than asked while the prefix runs
  // out, and the next one goes to the inner transport.
  if (at_ < prefix_.size()) {
    size_t n = std::min(out.size(), prefix_.size() - at_);
    std::memcpy(out.data(), prefix_.data() + at_, n);
    at_ += n;
    // The swap frees the storage, which clear() would not; with at_ back at 0 the test above stays
    // false from then on.
    if (at_ == prefix_.size()) Bytes().swap(prefix_), at_ = 0;
    return n;
  }
  return inner_->Read(out);
}

// `read` collects every byte received, record headers included, and is never trimmed, even on
// error, so the caller can replay the stream. `message` holds only the joined record bodies. Bytes
// already in `read` are used before the transport is.
Result<Bytes> ReadClientHelloMessage(Transport& t, Bytes& read) {
  Bytes message;
  size_t at = 0;  // start of the next record in `read`
  for (;;) {
    // A whole message once the 4-byte header's length is there.
    bytes::ByteReader m(message);
    uint8_t type = 0;
    uint32_t len = 0;
    if (m.ReadU8(type) && m.ReadU24(len)) {
      if (type != hs::kClientHello) return Error(Code::kUnexpectedMessage, "not a ClientHello");
      if (4 + size_t{len} > kMaxRealityHello) return Error(Code::kDecode, "ClientHello too long");
      // A hello may span records: with len 1800 and a first record of 1000, 996 bytes follow the
      // header, so another record of 804 is needed.
      if (m.remaining() >= len) {
        if (m.remaining() > len) return Error(Code::kUnexpectedMessage, "data after the ClientHello");
        return message;
      }
    }
    // The next whole record, reading more from t as needed.
    ByteSpan fragment;
    for (;;) {
      // Rebuilt on each pass because the insert below may move the storage of `read`.
      bytes::ByteReader r(ByteSpan(read).subspan(at));
      uint8_t first = 0;
      // Peeks through a copy, leaving `r` at the header, so that a stream of another kind is
      // refused on its first byte.
      if (bytes::ByteReader(r).ReadU8(first) && first != static_cast<uint8_t>(ContentType::kHandshake)) {
        return Error(Code::kUnexpectedMessage, "not a handshake record");
      }
      RecordHeader h;
      if (ReadRecordHeader(r, h)) {
        if (h.length == 0 || h.length > kMaxPlaintext) return Error(Code::kDecode, "bad record length");
        if (r.ReadBytes(h.length, fragment)) break;
      }
      // Tested before the read, so `read` can end up to 4095 bytes over the limit.
      if (read.size() >= kMaxRealityHello) return Error(Code::kDecode, "ClientHello too long");
      uint8_t buf[4096];
      auto n = t.Read(buf);
      if (!n.ok()) return n.err();
      if (*n == 0) return Error(Code::kIo, "the client closed before its hello");
      read.insert(read.end(), buf, buf + *n);
    }
    message.insert(message.end(), fragment.begin(), fragment.end());
    at += kRecordHeaderSize + fragment.size();
  }
}

}  // namespace tivane::platform::tls
