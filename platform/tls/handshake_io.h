#pragma once

// What the client's and the server's handshakes share: reading records into
// handshake messages, the flight that goes out before the next read, the
// texts of a peer's alerts and of messages out of order, and the driver
// loop around a state machine. Both ends word every failure the same way,
// naming the peer ("the server", "the client") where it matters.

#include <functional>
#include <string>
#include <string_view>

#include "platform/tls/client.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/record_stream.h"

namespace tivane::platform::tls::internal {

// A ChangeCipherSpec record reaches TLS 1.2 handlers as a message of this type.
inline constexpr uint8_t kChangeCipherSpecMessage = 0xff;

// "expected <want>, got message type <got>".
Error UnexpectedMessage(std::string_view want, uint8_t got);
// Handshake bytes buffered where the keys change.
Error AcrossKeyChange();

class HandshakeIo {
 public:
  // `peer` names the other end in error texts: "the server" or "the client".
  HandshakeIo(RecordStream& stream, std::string_view peer) : s_(stream), peer_(peer) {}

  // Reads records until a whole handshake message (or a ChangeCipherSpec
  // record, as kChangeCipherSpecMessage) is there.
  Result<HandshakeMessage> NextMessage();
  // Whether handshake bytes past the last message are buffered (none may
  // straddle a key change: then AcrossKeyChange).
  bool buffered() const { return !in_.empty(); }

  // Seals into the flight, which the driver sends before the next read.
  Status Emit(ContentType type, ByteSpan data);
  // A handshake message: into the transcript and the flight.
  Status EmitHandshake(Transcript& transcript, ByteSpan message);
  Status EmitChangeCipherSpec();
  Status Flush();

 private:
  RecordStream& s_;
  std::string_view peer_;
  HandshakeBuffer in_;
  Bytes flight_;
};

// Runs a state machine to its end: `reads` says whether the current state
// waits for a message, `step` runs its handler (with the message, or null)
// and says whether the handshake is done. The driver sends the flight before
// every read and at the end, bounds everything by the limits, and answers a
// local failure with its alert.
Status DriveHandshake(RecordStream& stream, HandshakeIo& io, const HandshakeLimits& limits,
                      const std::function<bool()>& reads,
                      const std::function<Result<bool>(const HandshakeMessage*)>& step);

}  // namespace tivane::platform::tls::internal
