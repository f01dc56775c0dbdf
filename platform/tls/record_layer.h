#pragma once

// Records over a Transport: framing, protection, and the two buffers a
// caller that takes the stream over must drain (bytes received but not yet
// opened). One thread reads and one writes at a time; the read and write
// halves share nothing but the transport.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/bytes/byte_reader.h"
#include "platform/tls/constants.h"
#include "platform/tls/error.h"
#include "platform/tls/record_protection.h"
#include "platform/tls/transport.h"

namespace tivane::platform::tls {

struct Record {
  ContentType type;
  std::span<const uint8_t> data;  // valid until the next ReadRecord
};

// The 5-byte header in front of every record.
struct RecordHeader {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t length = 0;
};
// Reads a header from `r`; false, with `r` unchanged, when fewer than 5 bytes remain.
bool ReadRecordHeader(bytes::ByteReader& r, RecordHeader& out);
// Whether a ChangeCipherSpec record's body is the one byte 1.
bool IsChangeCipherSpecBody(std::span<const uint8_t> body);

class RecordLayer {
 public:
  explicit RecordLayer(Transport& transport);

  // The next record, opened with the current read protection (or plaintext
  // before one is set). kEof when the transport ends between records.
  Result<Record> ReadRecord();
  // Sends data as records of at most kMaxPlaintext bytes (one empty record for empty data).
  Status WriteRecords(ContentType type, std::span<const uint8_t> data);
  // One TLS 1.3 record of data followed by `padding` zero bytes inside the protection.
  Status WritePadded(ContentType type, std::span<const uint8_t> data, size_t padding);
  // Appends records to `out` without sending them.
  Status SealRecords(ContentType type, std::span<const uint8_t> data, std::vector<uint8_t>& out);
  Status Flush(std::span<const uint8_t> bytes) { return transport_.Write(bytes); }

  void SetReadProtection(std::unique_ptr<RecordProtection> p) { read_ = std::move(p); }
  void SetWriteProtection(std::unique_ptr<RecordProtection> p) { write_ = std::move(p); }
  bool read_protected() const { return read_ != nullptr; }
  // TLS 1.3 ignores ChangeCipherSpec records during the handshake.
  void set_tls13(bool v) { tls13_ = v; }
  void set_record_version(uint16_t v) { record_version_ = v; }

  // Bytes received from the transport that no record has consumed yet.
  std::span<const uint8_t> buffered_input() const;
  std::vector<uint8_t> TakeBufferedInput();

  Transport& transport() { return transport_; }

 private:
  Status Fill(size_t need);

  Transport& transport_;
  std::unique_ptr<RecordProtection> read_, write_;
  std::vector<uint8_t> in_;  // received bytes; [in_start_, in_.size()) unread
  size_t in_start_ = 0;
  std::vector<uint8_t> plain_;
  std::vector<uint8_t> out_;
  bool tls13_ = false;
  uint16_t record_version_ = kTls10;  // of plaintext records: the first hello uses 1.0 like browsers
};

}  // namespace tivane::platform::tls
