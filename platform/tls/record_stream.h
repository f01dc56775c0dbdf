#pragma once

// What both ends of a TLS 1.3 connection keep once records flow: the record
// layer, the unread plaintext, the two locks and the close logic. The
// client's and the server's connection state build on it.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/sync/sync.h"
#include "platform/tls/cipher_suite.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/record_layer.h"

namespace tivane::platform::tls {
class QuicCrypto;
}

namespace tivane::platform::tls::internal {

struct HandshakeMessage {
  uint8_t type;
  ByteSpan body;
  ByteSpan raw;  // header and body, as hashed
};

// Reassembles handshake messages from record payloads.
class HandshakeBuffer {
 public:
  void Append(std::span<const uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // A whole message when one is buffered; valid until the next call.
  Result<std::optional<HandshakeMessage>> Next();
  bool empty() const { return at_ == buf_.size(); }

 private:
  Bytes buf_;
  size_t at_ = 0;
};

// An alert record's two bytes; false when malformed.
bool ParseAlert(ByteSpan data, uint8_t& level, uint8_t& description);

// An alert after the handshake: close_notify gives kEof (and sets
// close_notify), user_canceled and, where `warnings_pass`, any warning-level
// alert give Ok; anything else kPeerAlert with the alert's name.
Status PeerAlert(ByteSpan data, bool warnings_pass, bool& close_notify);

// Whether a failed handshake should tell the peer (not for its own alerts,
// I/O failures, time-outs and local cancels).
bool SendsAlert(Code code);

struct RecordStream {
  explicit RecordStream(Transport& t) : transport(t), records(t) {
    records.SetIdleRelease(&RecordStream::ReleaseWriteIdle, this);
  }

  Transport& transport;
  RecordLayer records;
  const CipherSuite* suite = nullptr;

  // Read side.
  sync::Mutex read_mu;
  HandshakeBuffer post_handshake GUARDED_BY(read_mu);
  Bytes pending GUARDED_BY(read_mu);
  size_t pending_at GUARDED_BY(read_mu) = 0;
  bool peer_closed GUARDED_BY(read_mu) = false;
  size_t key_updates_in_row GUARDED_BY(read_mu) = 0;

  // Write side.
  sync::Mutex write_mu;
  std::atomic<bool> key_update_owed{false};
  bool write_closed GUARDED_BY(write_mu) = false;

  std::atomic<bool> suppress_close_notify{false};

  // Under QUIC (quic_crypto.h): handshake bytes and secrets go to `quic`,
  // received CRYPTO bytes wait per level, and the levels in use are 0
  // Initial, 1 Handshake, 2 Application.
  QuicCrypto* quic = nullptr;
  Bytes quic_in[3];
  int quic_read = 0, quic_write = 0;
  Bytes quic_own_parameters, quic_peer_parameters;

  Status SendAlert(uint8_t description);
  // A reader parked long on a quiet peer: the write side's cipher context
  // goes too, unless a write is under way.
  static void ReleaseWriteIdle(void* self);
  // A peer's KeyUpdate (read_mu held): moves `peer_secret` and the read side
  // on; returns whether the peer asked for an update in return.
  Result<bool> ApplyPeerKeyUpdate(ByteSpan body, Bytes& peer_secret) REQUIRES(read_mu);
  Status InstallRead13(ByteSpan secret);
  Status InstallWrite13(ByteSpan secret);
  // Copies unread plaintext (read_mu held).
  size_t CopyPending(std::span<uint8_t> out) REQUIRES(read_mu);
  // Application bytes, reading records as needed (read_mu held). Handshake
  // messages and alerts go to the handlers; a failure is kept in `failed`
  // and, unless it came from the peer, answered with an alert.
  Result<size_t> ReadApplication(std::span<uint8_t> out, Status& failed,
                                 const std::function<Status(const HandshakeMessage&)>& on_handshake,
                                 const std::function<Status(ByteSpan)>& on_alert) REQUIRES(read_mu);
  // Like ReadApplication, then every whole record already buffered, without
  // reading the transport again: application data is opened straight into
  // `room` and committed there; returns the bytes committed (some, unless an
  // error is returned). A failure after some bytes comes with the next call.
  Result<size_t> ReadAvailable(PlaintextRoom& room, Status& failed,
                               const std::function<Status(const HandshakeMessage&)>& on_handshake,
                               const std::function<Status(ByteSpan)>& on_alert) REQUIRES(read_mu);
  // close_notify unless suppressed or already closed, then Shutdown.
  Status Close(bool handshake_complete);
  // close_notify unless suppressed or already closed, then the transport's
  // half close; reading goes on (TLS 1.3 closes each direction alone).
  Status CloseWrite(bool handshake_complete);
  Bytes TakePendingPlaintext();
  Bytes TakeBufferedRecords();

 private:
  // Reads records until one carries application data, which goes to
  // `deliver` (read_mu held); as ReadApplication for the rest. With a room,
  // records are opened into it.
  Status AwaitData(PlaintextRoom* room, const std::function<void(const Record&)>& deliver,
                   Status& failed,
                   const std::function<Status(const HandshakeMessage&)>& on_handshake,
                   const std::function<Status(ByteSpan)>& on_alert) REQUIRES(read_mu);
  Status HandleRecord(const Record& rec, size_t& empty_records,
                      const std::function<void(const Record&)>& deliver,
                      const std::function<Status(const HandshakeMessage&)>& on_handshake,
                      const std::function<Status(ByteSpan)>& on_alert) REQUIRES(read_mu);
  // A read failure (read_mu held): answered with an alert unless the peer
  // caused it, and kept in `failed`.
  void Fail(const Status& s, Status& failed) REQUIRES(read_mu);
};

}  // namespace tivane::platform::tls::internal
