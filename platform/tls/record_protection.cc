/*
 * Turns plaintext into protected TLS records and back for one direction of a connection, in one of
 * three modes that decide the nonce, the additional data and the framing. The factories fix mode,
 * key and iv; the Seal and SealPieces overloads end in SealTo, and Open wraps OpenInto. Both paths
 * build on seq_ and advance it once per record the cipher accepts, so records must be opened in
 * the order they were sealed. The scratch vectors are reused from call to call, so one object
 * serves one call at a time.
 */
#include "platform/tls/record_protection.h"

#include <cstring>

#include <algorithm>

#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"

namespace tivane::platform::tls {

Result<std::unique_ptr<RecordProtection>> RecordProtection::Tls13(AeadKind kind,
                                                                   std::span<const uint8_t> key,
                                                                   std::span<const uint8_t> iv,
                                                                   Aead::Direction direction) {
  // The iv must fill iv_ exactly: the memcpy below copies iv.size() bytes and has no bound of its
  // own.
  if (iv.size() != kAeadNonceSize) return Error(Code::kInternal, "tls 1.3 iv size");
  auto aead = Aead::Create(kind, key, direction);
  if (!aead.ok()) return aead.err();
  std::unique_ptr<RecordProtection> p(new RecordProtection(Mode::kTls13, std::move(*aead)));
  std::memcpy(p->iv_.data(), iv.data(), iv.size());
  return p;
}

Result<std::unique_ptr<RecordProtection>> RecordProtection::Tls12(AeadKind kind,
                                                                   std::span<const uint8_t> key,
                                                                   std::span<const uint8_t> fixed_iv,
                                                                   Aead::Direction direction) {
  bool chacha = kind == AeadKind::kChaCha20Poly1305;
  // GCM brings only its 4-byte salt, which lands in iv_[0..3]; the other eight bytes stay zero,
  // and Nonce() fills them in its copy. ChaCha20-Poly1305 brings all 12.
  if (fixed_iv.size() != (chacha ? kAeadNonceSize : 4)) return Error(Code::kInternal, "tls 1.2 iv size");
  auto aead = Aead::Create(kind, key, direction);
  if (!aead.ok()) return aead.err();
  std::unique_ptr<RecordProtection> p(
      new RecordProtection(chacha ? Mode::kTls12ChaCha : Mode::kTls12Gcm, std::move(*aead)));
  std::memcpy(p->iv_.data(), fixed_iv.data(), fixed_iv.size());
  return p;
}

// What a record body gains over content and padding, the 5-byte header not counted. With a 16-byte
// tag, 100 content bytes without padding make a body of 117 in TLS 1.3 (inner type), 124 with GCM
// in 1.2 (explicit nonce) and 116 with ChaCha20 in 1.2.
size_t RecordProtection::Overhead() const {
  switch (mode_) {
    case Mode::kTls13: return kAeadTagSize + 1;
    case Mode::kTls12Gcm: return kAeadTagSize + 8;
    case Mode::kTls12ChaCha: return kAeadTagSize;
  }
  return 0;
}

// TLS 1.3 and ChaCha20 in 1.2 XOR the sequence into the iv's last 8 bytes;
// GCM in 1.2 puts the sequence as the explicit part after the 4-byte salt.
std::array<uint8_t, kAeadNonceSize> RecordProtection::Nonce() const {
  std::array<uint8_t, kAeadNonceSize> n = iv_;
  for (int i = 0; i < 8; ++i) {
    // Big-endian: i = 0 takes the top byte and i = 7 the lowest, so sequence 258 (0x0102) puts 1
    // at n[10] and 2 at n[11].
    uint8_t b = static_cast<uint8_t>(seq_ >> (8 * (7 - i)));
    if (mode_ == Mode::kTls12Gcm) {
      n[4 + i] = b;
    } else {
      n[4 + i] ^= b;
    }
  }
  return n;
}

namespace {

// Templates because out is a plain vector or a RecordOutput, two types that differ in their
// allocator.
template <class Out>
void PutU8(Out& out, uint8_t v) {
  out.push_back(v);
}
template <class Out>
void PutU16(Out& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
template <class Out>
void PutBytes(Out& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

Status RecordProtection::Seal(ContentType type, std::span<const uint8_t> plaintext,
                              std::vector<uint8_t>& out, size_t padding) {
  // The plaintext is viewed as a list of one piece; the view points at this parameter, which lives
  // until SealTo is done.
  return SealTo(type, std::span<const std::span<const uint8_t>>(&plaintext, 1), out, padding);
}

Status RecordProtection::Seal(ContentType type, std::span<const uint8_t> plaintext,
                              RecordOutput& out, size_t padding) {
  return SealTo(type, std::span<const std::span<const uint8_t>>(&plaintext, 1), out, padding);
}

Status RecordProtection::SealPieces(ContentType type,
                                    std::span<const std::span<const uint8_t>> pieces,
                                    std::vector<uint8_t>& out, size_t padding) {
  return SealTo(type, pieces, out, padding);
}

Status RecordProtection::SealPieces(ContentType type,
                                    std::span<const std::span<const uint8_t>> pieces,
                                    RecordOutput& out, size_t padding) {
  return SealTo(type, pieces, out, padding);
}

// Appends one record to whatever out already holds. If the cipher fails, out is cut back to start
// and seq_ stays, so earlier records survive. The pieces must not lie inside out, since growing it
// can move its buffer before they are read.
template <class Out>
Status RecordProtection::SealTo(ContentType type, std::span<const std::span<const uint8_t>> pieces,
                                Out& out, size_t padding) {
  size_t plain_len = 0;
  for (auto p : pieces) plain_len += p.size();
  if (plain_len + padding > kMaxPlaintext)
    return Error(Code::kInternal, "record plaintext too long");
  if (padding > 0 && mode_ != Mode::kTls13) return Error(Code::kInternal, "padding needs TLS 1.3");
  // The last number is never used, so ++seq_ cannot wrap to 0 and repeat a nonce under the same
  // key.
  if (seq_ == UINT64_MAX) return Error(Code::kInternal, "sequence number exhausted");
  auto nonce = Nonce();
  size_t start = out.size();
  size_t body = plain_len + padding + Overhead();
  // TLS 1.3 shows application data on the wire for every protected record; the real type travels
  // encrypted, at the head of tail13_.
  uint8_t outer = mode_ == Mode::kTls13 ? static_cast<uint8_t>(ContentType::kApplicationData)
                                        : static_cast<uint8_t>(type);
  PutU8(out, outer);
  PutU16(out, kTls12);
  // The final length goes in before sealing because the TLS 1.3 header is authenticated as it
  // stands here.
  PutU16(out, static_cast<uint16_t>(body));
  std::span<const uint8_t> header(out.data() + start, kRecordHeaderSize);
  std::array<uint8_t, 13> aad12{};
  std::span<const uint8_t> aad;
  size_t pt_at;
  if (mode_ == Mode::kTls13) {
    // Sealed from the pieces where they lie, then the type and the padding:
    // copying them in first costs about as much as the encryption.
    pt_at = out.size();
    // The inner type followed by zeros: a handshake record (22) with padding 3 gives 16 00 00 00
    // in hex.
    tail13_.assign(1 + padding, 0);
    tail13_[0] = static_cast<uint8_t>(type);
    // The bytes from pt_at on equal the body length in the header: 100 content bytes with padding
    // 3 and a 16-byte tag make 100 + 4 + 16 = 120.
    out.resize(pt_at + plain_len + tail13_.size() + kAeadTagSize);
    // Taken after the resize, which may have moved the buffer and left the earlier header span
    // dangling.
    std::span<const uint8_t> header13(out.data() + start, kRecordHeaderSize);
    Status s = aead_.SealGathered(nonce, header13, pieces, tail13_, out.data() + pt_at);
    if (!s.ok()) {
      out.resize(start);
      return s;
    }
    ++seq_;
    return Ok();
  } else {
    // TLS 1.2 authenticates the sequence, type, version and the plaintext length, not the body
    // length that the header carries.
    for (int i = 0; i < 8; ++i) aad12[i] = static_cast<uint8_t>(seq_ >> (8 * (7 - i)));
    aad12[8] = outer;
    aad12[9] = kTls12 >> 8;
    aad12[10] = kTls12 & 0xff;
    aad12[11] = static_cast<uint8_t>(plain_len >> 8);
    aad12[12] = static_cast<uint8_t>(plain_len);
    // The explicit eight bytes travel in clear before the ciphertext; the salt is not sent. pt_at
    // is taken after them, so they stay outside the in-place encryption.
    if (mode_ == Mode::kTls12Gcm) PutBytes(out, std::span<const uint8_t>(nonce).subspan(4));
    pt_at = out.size();
    for (auto p : pieces) PutBytes(out, p);
  }
  size_t pt_len = out.size() - pt_at;
  out.resize(out.size() + kAeadTagSize);
  // Re-take the header after the resize moved the buffer.
  header = std::span<const uint8_t>(out.data() + start, kRecordHeaderSize);
  aad = mode_ == Mode::kTls13 ? header : std::span<const uint8_t>(aad12);
  Status s = aead_.Seal(nonce, aad, std::span<const uint8_t>(out.data() + pt_at, pt_len),
                        out.data() + pt_at);
  if (!s.ok()) {
    out.resize(start);
    return s;
  }
  ++seq_;
  return Ok();
}

// Overhead() turned round. Padding can't be known before opening, so this is an upper bound: a TLS
// 1.3 body of 117 gives 100 with a 16-byte tag, and a body no longer than its framing gives 0.
size_t RecordProtection::RoomFor(size_t body) const {
  size_t framing =
      kAeadTagSize + (mode_ == Mode::kTls12Gcm ? 8 : 0) + (mode_ == Mode::kTls13 ? 1 : 0);
  return body > framing ? body - framing : 0;
}

Status RecordProtection::Open(std::span<const uint8_t> header, std::span<const uint8_t> body,
                              ContentType& type, std::vector<uint8_t>& out) {
  // Larger than any plaintext of this body, so a TLS 1.3 type byte and padding land in out too and
  // are cut off below. body must not point into out.
  out.resize(body.size());
  std::span<uint8_t> whole(out);
  size_t opened = 0;
  Status s = OpenInto(header, body, type, std::span<const std::span<uint8_t>>(&whole, 1), opened);
  out.resize(s.ok() ? opened : 0);
  return s;
}

Status RecordProtection::OpenInto(std::span<const uint8_t> header, std::span<const uint8_t> body,
                                  ContentType& type, std::span<const std::span<uint8_t>> room,
                                  size_t& opened) {
  opened = 0;
  if (seq_ == UINT64_MAX) return Error(Code::kInternal, "sequence number exhausted");
  auto nonce = Nonce();
  std::span<const uint8_t> sealed = body;
  std::array<uint8_t, 13> aad12{};
  std::span<const uint8_t> aad = header;
  bytes::ByteReader hr(header);
  uint8_t outer = 0;
  uint16_t version = 0;
  if (!hr.ReadU8(outer) || !hr.ReadU16(version)) return Error(Code::kInternal, "record header too short");
  if (mode_ == Mode::kTls13) {
    if (outer != static_cast<uint8_t>(ContentType::kApplicationData)) {
      return Error(Code::kUnexpectedMessage, "protected record of outer type " + std::to_string(outer));
    }
    if (body.size() > kMaxCiphertext13) return Error(Code::kRecordOverflow, "record too long");
  } else {
    if (mode_ == Mode::kTls12Gcm) {
      bytes::ByteReader br(body);
      std::span<const uint8_t> explicit_nonce;
      if (body.size() < 8 + kAeadTagSize || !br.ReadBytes(8, explicit_nonce)) {
        return Error(Code::kBadRecordMac, "record too short");
      }
      // The sender's explicit part replaces the sequence in the nonce. Order is still enforced,
      // because our own seq_ goes into aad12.
      std::copy(explicit_nonce.begin(), explicit_nonce.end(), nonce.begin() + 4);
      sealed = br.Rest();
    }
    if (sealed.size() < kAeadTagSize) return Error(Code::kBadRecordMac, "record too short");
    // The length the sender authenticated is rebuilt from the body: a GCM body of 124 leaves 116
    // after the explicit nonce and 100 without a 16-byte tag.
    size_t pt_len = sealed.size() - kAeadTagSize;
    for (int i = 0; i < 8; ++i) aad12[i] = static_cast<uint8_t>(seq_ >> (8 * (7 - i)));
    aad12[8] = outer;
    aad12[9] = static_cast<uint8_t>(version >> 8);
    aad12[10] = static_cast<uint8_t>(version);
    aad12[11] = static_cast<uint8_t>(pt_len >> 8);
    aad12[12] = static_cast<uint8_t>(pt_len);
    aad = aad12;
  }
  // Guards the unsigned subtraction below; in TLS 1.3 no earlier check has done so.
  if (sealed.size() < kAeadTagSize) return Error(Code::kBadRecordMac, "record shorter than its tag");
  const size_t plain = sealed.size() - kAeadTagSize;
  // The room takes the content; a TLS 1.3 record's type byte may fall past
  // it, into a byte of our own.
  pieces_.clear();
  size_t at = 0;
  for (std::span<uint8_t> p : room) {
    if (at == plain) break;
    // Each piece is trimmed so that together they hold no more than plain bytes, even when the
    // room is larger.
    size_t n = std::min(p.size(), plain - at);
    if (n > 0) pieces_.push_back(p.first(n));
    at += n;
  }
  if (plain - at > (mode_ == Mode::kTls13 ? 1u : 0u))
    return Error(Code::kInternal, "room short of a record");
  uint8_t type_byte = 0;
  if (at < plain) pieces_.push_back(std::span<uint8_t>(&type_byte, 1));
  Status s = aead_.OpenScattered(nonce, aad, sealed, pieces_);
  if (!s.ok()) return s;
  // Moves only once the tag has verified: a forged record leaves the sequence as it was.
  ++seq_;
  if (mode_ != Mode::kTls13) {
    type = static_cast<ContentType>(outer);
    if (plain > kMaxPlaintext) return Error(Code::kRecordOverflow, "plaintext too long");
    opened = plain;
    return Ok();
  }
  // Strip the zero padding; the last non-zero byte is the real type.
  size_t n = plain;
  // Walks back over the pieces, as padding may span several. With 100 content bytes, padding 3 and
  // a room of 103, plain is 104: the zero in type_byte leaves n at 103, two more zeros leave 101,
  // and the type byte is found there, so opened is 100.
  for (auto p = pieces_.rbegin(); p != pieces_.rend(); ++p) {
    auto nz = std::find_if(p->rbegin(), p->rend(), [](uint8_t b) { return b != 0; });
    n -= static_cast<size_t>(nz - p->rbegin());
    if (nz != p->rend()) {
      type = static_cast<ContentType>(*nz);
      break;
    }
  }
  // Nothing but zeros, so no type was found and n - 1 would wrap.
  if (n == 0) return Error(Code::kUnexpectedMessage, "record without a content type");
  opened = n - 1;
  if (opened > kMaxPlaintext) return Error(Code::kRecordOverflow, "plaintext too long");
  return Ok();
}

}  // namespace tivane::platform::tls
