#include "platform/tls/handshake_io.h"

#include "platform/tls/quic_crypto.h"


namespace tivane::platform::tls::internal {

Error UnexpectedMessage(std::string_view want, uint8_t got) {
  return Error(Code::kUnexpectedMessage, "expected " + std::string(want) + ", got message type " + std::to_string(got));
}

Result<HandshakeMessage> HandshakeIo::NextMessage() {
  for (;;) {
    auto m = in_.Next();
    if (!m.ok()) return m.err();
    if (m->has_value()) return **m;
    if (s_.quic != nullptr) {
      Bytes& pending = s_.quic_in[s_.quic_read];
      if (pending.empty()) return Error(Code::kWouldBlock, "waiting for CRYPTO data");
      in_.Append(pending);
      pending.clear();
      continue;
    }
    auto rec = s_.records.ReadRecord();
    if (!rec.ok()) {
      if (rec.err().code() == Code::kEof) {
        return Error(Code::kIo, std::string(peer_) + " closed the connection during the handshake");
      }
      return rec.err();
    }
    switch (rec->type) {
      case ContentType::kHandshake:
        if (rec->data.empty()) return Error(Code::kDecode, "empty handshake record");
        in_.Append(rec->data);
        break;
      case ContentType::kChangeCipherSpec:
        if (!IsChangeCipherSpecBody(rec->data) || !in_.empty()) {
          return Error(Code::kUnexpectedMessage, "bad ChangeCipherSpec");
        }
        return HandshakeMessage{kChangeCipherSpecMessage, rec->data, rec->data};
      case ContentType::kAlert: {
        // During the handshake every alert ends it.
        uint8_t level, desc;
        if (!ParseAlert(rec->data, level, desc)) return Error(Code::kDecode, "bad alert");
        if (desc == alert::kCloseNotify) {
          return Error(Code::kIo, std::string(peer_) + " sent close_notify during the handshake");
        }
        return Error(Code::kPeerAlert, PeerAlertText(peer_, desc), desc);
      }
      case ContentType::kApplicationData:
        return Error(Code::kUnexpectedMessage, "application data during the handshake");
    }
  }
}

Error AcrossKeyChange() { return Error(Code::kUnexpectedMessage, "handshake data across a key change"); }

Status HandshakeIo::Emit(ContentType type, ByteSpan data) {
  if (s_.quic != nullptr) {
    // QUIC has no ChangeCipherSpec; alerts go through SendAlert.
    if (type != ContentType::kHandshake) return Ok();
    return s_.quic->WriteCrypto(static_cast<QuicLevel>(s_.quic_write), data);
  }
  return s_.records.SealRecords(type, data, flight_);
}

Status HandshakeIo::EmitHandshake(Transcript& transcript, ByteSpan message) {
  transcript.Add(message);
  return Emit(ContentType::kHandshake, message);
}

Status HandshakeIo::EmitChangeCipherSpec() {
  static const uint8_t kCcs[1] = {1};
  return Emit(ContentType::kChangeCipherSpec, kCcs);
}

Status HandshakeIo::Flush() {
  if (flight_.empty()) return Ok();
  Status s = s_.records.Flush(flight_);
  flight_.clear();
  return s;
}

Status DriveHandshake(RecordStream& stream, HandshakeIo& io, const HandshakeLimits& limits,
                      const std::function<bool()>& reads,
                      const std::function<Result<bool>(const HandshakeMessage*)>& step) {
  stream.transport.SetDeadline(limits.deadline);
  Status result;
  {
    std::stop_callback wake(limits.stop, [&stream] { stream.transport.Shutdown(); });
    for (bool done = false; !done;) {
      std::optional<HandshakeMessage> m;
      if (reads()) {
        result = io.Flush();
        if (!result.ok()) break;
        auto next = io.NextMessage();
        if (!next.ok()) {
          result = next.err();
          break;
        }
        m = *next;
      }
      auto r = step(m ? &*m : nullptr);
      if (!r.ok()) {
        result = r.err();
        break;
      }
      done = *r;
    }
    if (result.ok()) result = io.Flush();
  }
  if (limits.stop.stop_requested()) result = Error(Code::kCancelled, "the handshake was cancelled");
  stream.transport.SetDeadline(std::nullopt);
  if (!result.ok() && SendsAlert(result.code())) {
    Status ignored = stream.SendAlert(result.alert());
    (void)ignored;
  }
  return result;
}

}  // namespace tivane::platform::tls::internal
