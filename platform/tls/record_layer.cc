#include "platform/tls/record_layer.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_writer.h"

namespace tivane::platform::tls {
namespace {
constexpr size_t kReadChunk = 16 * 1024 + 512;
}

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
  return std::span<const uint8_t>(in_).subspan(in_start_);
}

std::vector<uint8_t> RecordLayer::TakeBufferedInput() {
  std::vector<uint8_t> out(in_.begin() + static_cast<std::ptrdiff_t>(in_start_), in_.end());
  in_.clear();
  in_start_ = 0;
  return out;
}

Status RecordLayer::Fill(size_t need) {
  while (in_.size() - in_start_ < need) {
    if (in_start_ > 0 && in_start_ * 2 >= in_.size()) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_start_));
      in_start_ = 0;
    }
    size_t at = in_.size();
    in_.resize(at + kReadChunk);
    auto n = transport_.Read(std::span<uint8_t>(in_).subspan(at));
    if (!n.ok()) {
      in_.resize(at);
      return n.error();
    }
    in_.resize(at + *n);
    if (*n == 0) {
      if (in_.size() == in_start_) return Error(Code::kEof, "the peer closed the connection");
      return Error(Code::kDecode, "the connection ended inside a record");
    }
  }
  return Ok();
}

Result<Record> RecordLayer::ReadRecord() {
  for (;;) {
    Status s = Fill(kRecordHeaderSize);
    if (!s.ok()) return s;
    bytes::ByteReader r(std::span<const uint8_t>(in_).subspan(in_start_));
    RecordHeader h;
    if (!ReadRecordHeader(r, h)) return Error(Code::kInternal, "record header not buffered");
    if (h.type < 20 || h.type > 23) return Error(Code::kUnexpectedMessage, "record of unknown type " + std::to_string(h.type));
    if ((h.version >> 8) != 3) return Error(Code::kProtocolVersion, "record version " + std::to_string(h.version));
    size_t len = h.length;
    size_t max = read_ ? (tls13_ ? kMaxCiphertext13 : kMaxCiphertext12) : kMaxPlaintext;
    if (len > max) return Error(Code::kRecordOverflow, "record of " + std::to_string(len) + " bytes");
    s = Fill(kRecordHeaderSize + len);
    if (!s.ok()) return s.code() == Code::kEof ? Error(Code::kDecode, "the connection ended inside a record") : s;
    // Fill may have moved the buffer: take the record from it anew.
    r = bytes::ByteReader(std::span<const uint8_t>(in_).subspan(in_start_));
    std::span<const uint8_t> record;
    if (!r.ReadBytes(kRecordHeaderSize + len, record)) return Error(Code::kInternal, "record not buffered");
    std::span<const uint8_t> header = record.first(kRecordHeaderSize), body = record.subspan(kRecordHeaderSize);
    in_start_ += record.size();
    ContentType ct = static_cast<ContentType>(h.type);
    // A 1.3 peer may send one plaintext ChangeCipherSpec for middlebox compatibility.
    if (tls13_ && ct == ContentType::kChangeCipherSpec) {
      if (!IsChangeCipherSpecBody(body)) return Error(Code::kUnexpectedMessage, "bad ChangeCipherSpec");
      continue;
    }
    if (!read_ || ct == ContentType::kChangeCipherSpec) {
      plain_.assign(body.begin(), body.end());
      if (len == 0 && ct != ContentType::kApplicationData) {
        return Error(Code::kDecode, "empty plaintext record");
      }
      return Record{ct, plain_};
    }
    s = read_->Open(header, body, ct, plain_);
    if (!s.ok()) return s;
    return Record{ct, plain_};
  }
}

Status RecordLayer::SealRecords(ContentType type, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  do {
    size_t n = std::min(data.size(), kMaxPlaintext);
    std::span<const uint8_t> chunk = data.first(n);
    if (write_) {
      Status s = write_->Seal(type, chunk, out);
      if (!s.ok()) return s;
    } else {
      bytes::ByteWriter w(out);
      w.U8(static_cast<uint8_t>(type));
      w.U16(record_version_);
      w.U16(static_cast<uint16_t>(n));
      w.Bytes(chunk);
    }
    data = data.subspan(n);
  } while (!data.empty());
  return Ok();
}

Status RecordLayer::WritePadded(ContentType type, std::span<const uint8_t> data, size_t padding) {
  if (!write_) return Error(Code::kInternal, "padding needs record protection");
  out_.clear();
  Status s = write_->Seal(type, data, out_, padding);
  if (!s.ok()) return s;
  return transport_.Write(out_);
}

Status RecordLayer::WriteRecords(ContentType type, std::span<const uint8_t> data) {
  out_.clear();
  Status s = SealRecords(type, data, out_);
  if (!s.ok()) return s;
  return transport_.Write(out_);
}

}  // namespace tivane::platform::tls
