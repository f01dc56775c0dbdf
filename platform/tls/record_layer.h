#pragma once

// Records over a Transport: framing, protection, and the two buffers a
// caller that takes the stream over must drain (bytes received but not yet
// opened). One thread reads and one writes at a time; the read and write
// halves share nothing but the transport.

#include <cstdint>
#include <memory>
#include <optional>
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
  // Application data opened into the caller's room: that many bytes at the
  // start of its last Reserve, and `data` empty.
  size_t in_room = 0;
};

// Room outside the layer for the plaintext of application data (a flow's
// buffers), so that a record is opened once, straight where its reader
// takes it, and not copied out of the layer after.
class PlaintextRoom {
 public:
  virtual ~PlaintextRoom() = default;
  // Pieces adding up to at least n bytes, filled in order; valid until the
  // next Reserve. Bytes written there count only once committed, so the
  // same room may be handed out again.
  virtual std::span<const std::span<uint8_t>> Reserve(size_t n) = 0;
  // The first n bytes of the last Reserve are the reader's.
  virtual void Commit(size_t n) = 0;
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

// Read room: one record's worth at first, up to eight after reads that fill
// it. A bulk flow then hands on 128 KiB per read, two full segments for a
// TUN, where four records made one and a short one.
inline constexpr size_t kReadRoomMin = kRecordHeaderSize + kMaxCiphertext13;
inline constexpr size_t kReadRoomMax = 8 * kReadRoomMin;

class RecordLayer {
 public:
  explicit RecordLayer(Transport& transport);

  // The next record, opened with the current read protection (or plaintext
  // before one is set). kEof when the transport ends between records. Reads
  // the transport only while no whole record is buffered. With a room,
  // protected application data is opened into it (Record::in_room, nothing
  // committed); records of other types come in `data` as ever, the room's
  // bytes then meaning nothing.
  Result<Record> ReadRecord(PlaintextRoom* room = nullptr);
  // Whether ReadRecord can answer from the buffer alone: a whole record is
  // buffered, after any TLS 1.3 ChangeCipherSpec records it would skip, or a
  // header it rejects.
  bool WholeRecordBuffered() const;
  // The next record when a whole one is buffered, never reading the
  // transport. Nothing is consumed, and none returned, when no whole record
  // is buffered or the next one fails before it is opened (its header, its
  // authentication): ReadRecord reports those. Bytes after the last record
  // may be no TLS at all (a peer that left the stream to the layer above).
  Result<std::optional<Record>> ReadBufferedRecord(PlaintextRoom* room = nullptr);
  // After a read: a buffer grown for bursts, or one left empty by a read
  // that did not fill its room (the peer paused), is released.
  void SettleInput();
  // The end of the handshake's flights: a last read that filled its room
  // says nothing of the data to come, so the buffer goes as after a pause,
  // and a first read that finds the peer quiet waits without it.
  void EndFlight();
  // Sends data as records of at most kMaxPlaintext bytes (one empty record for empty data).
  Status WriteRecords(ContentType type, std::span<const uint8_t> data);
  // The pieces as one stream: records of up to `limit` bytes filled across
  // piece boundaries, all sent with one transport write. Nothing for no bytes.
  Status WriteGathered(ContentType type, std::span<const std::span<const uint8_t>> pieces,
                       size_t limit);
  // One TLS 1.3 record of data followed by `padding` zero bytes inside the protection.
  Status WritePadded(ContentType type, std::span<const uint8_t> data, size_t padding);
  // Appends records to `out` without sending them.
  Status SealRecords(ContentType type, std::span<const uint8_t> data, std::vector<uint8_t>& out);
  Status Flush(std::span<const uint8_t> bytes) { return transport_.Write(bytes); }

  // Waits until the transport is readable. A wait that lasts (on a fiber
  // parked long enough to have its stack trimmed) lets go of the read
  // side's cipher context meanwhile, and runs the idle release set below.
  Status WaitReadable();
  // What such a wait also gives back: set by the owner of the write side,
  // which takes its own lock for it and calls ReleaseWriteKeys.
  void SetIdleRelease(void (*fn)(void*), void* arg) {
    idle_fn_ = fn;
    idle_arg_ = arg;
  }
  // The write side's cipher context goes until the next record sealed; the
  // caller holds the write side.
  void ReleaseWriteKeys() {
    if (write_) write_->Release();
  }
  // Whether a side's cipher context is released now (tests).
  bool read_keys_released() const { return read_ && read_->released(); }
  bool write_keys_released() const { return write_ && write_->released(); }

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
  // The room of the next transport read and the two buffers' sizes (tests).
  size_t read_room() const { return room_; }
  size_t input_capacity() const { return in_cap_; }
  size_t output_capacity() const { return out_.capacity(); }
  size_t plaintext_capacity() const { return plain_.capacity(); }

 private:
  enum class Take { kReport, kDefer };
  Status Fill(size_t need);
  static void OnIdle(void* self);
  // Bytes from in_start_ the next record needs buffered (whole CCS skipped).
  size_t NeededForRecord() const;
  Result<std::optional<Record>> NextBuffered(Take take, PlaintextRoom* room);
  Status OpenIntoRoom(std::span<const uint8_t> header, std::span<const uint8_t> body,
                      PlaintextRoom& room, Record& out);
  Status CheckHeader(const RecordHeader& h) const;
  void Resize(size_t cap);
  Status Send();
  template <class Out>
  Status SealRecordsTo(ContentType type, std::span<const uint8_t> data, Out& out);

  Transport& transport_;
  std::unique_ptr<RecordProtection> read_, write_;
  std::unique_ptr<uint8_t[]> in_;  // received bytes; [in_start_, in_end_) unread
  size_t in_cap_ = 0, in_start_ = 0, in_end_ = 0;
  size_t in_block_ = 0;  // in_'s allocation, which may be larger than in_cap_
  size_t room_ = kReadRoomMin;
  bool last_read_full_ = false;
  std::vector<uint8_t> plain_;
  RecordOutput out_;
  bool tls13_ = false;
  uint16_t record_version_ = kTls10;  // of plaintext records: the first hello uses 1.0 like browsers
  void (*idle_fn_)(void*) = nullptr;
  void* idle_arg_ = nullptr;
};

}  // namespace tivane::platform::tls
