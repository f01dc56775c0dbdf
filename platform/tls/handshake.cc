#include "platform/tls/handshake.h"

#include "platform/bytes/byte_reader.h"

namespace tivane::platform::tls::internal {

Status RunHandshake(Connection& c, const HandshakeLimits& limits) {
  Handshaker h(c);
  return h.Run(limits);
}

bool Handshaker::Reads(HsState s) const {
  switch (s) {
    case HsState::kSendClientHello:
    case HsState::kSendClientFinished:
    case HsState::kSendClientFlight12:
    case HsState::kDone:
      return false;
    default:
      return true;
  }
}

Result<HsState> Handshaker::Step(const HandshakeMessage* m) {
  switch (state_) {
    case HsState::kSendClientHello: return SendClientHello();
    case HsState::kReadServerHello: return ReadServerHello(*m);
    case HsState::kReadEncryptedExtensions: return ReadEncryptedExtensions(*m);
    case HsState::kReadCertificateOrRequest: return ReadCertificateOrRequest(*m);
    case HsState::kReadCertificate: return ReadCertificate(*m);
    case HsState::kReadCertificateVerify: return ReadCertificateVerify(*m);
    case HsState::kReadFinished: return ReadFinished(*m);
    case HsState::kSendClientFinished: return SendClientFinished();
    case HsState::kReadCertificate12: return ReadCertificate12(*m);
    case HsState::kReadServerKeyExchange12: return ReadServerKeyExchange12(*m);
    case HsState::kReadServerHelloDone12: return ReadServerHelloDone12(*m);
    case HsState::kSendClientFlight12: return SendClientFlight12();
    case HsState::kReadChangeCipherSpec12: return ReadChangeCipherSpec12(*m);
    case HsState::kReadFinished12: return ReadFinished12(*m);
    case HsState::kDone: break;
  }
  return Error(Code::kInternal, "handshake stepped past its end");
}

Status Handshaker::Emit(ContentType type, ByteSpan data) { return c_.records.SealRecords(type, data, flight_); }

Status Handshaker::EmitHandshake(ByteSpan message) {
  transcript_.Add(message);
  return Emit(ContentType::kHandshake, message);
}

// Reads records until a whole handshake message (or a TLS 1.2 ChangeCipherSpec) is there.
Result<HandshakeMessage> Handshaker::NextMessage() {
  for (;;) {
    auto m = in_.Next();
    if (!m.ok()) return m.error();
    if (m->has_value()) return **m;
    auto rec = c_.records.ReadRecord();
    if (!rec.ok()) {
      if (rec.error().code() == Code::kEof) return Error(Code::kIo, "the server closed the connection during the handshake");
      return rec.error();
    }
    switch (rec->type) {
      case ContentType::kHandshake:
        if (rec->data.empty()) return Error(Code::kDecode, "empty handshake record");
        in_.Append(rec->data);
        break;
      case ContentType::kChangeCipherSpec:
        if (rec->data.size() != 1 || rec->data[0] != 1 || !in_.empty()) {
          return Error(Code::kUnexpectedMessage, "bad ChangeCipherSpec");
        }
        return HandshakeMessage{kChangeCipherSpecMessage, rec->data, rec->data};
      case ContentType::kAlert: {
        uint8_t level, desc;
        if (!ParseAlert(rec->data, level, desc)) return Error(Code::kDecode, "bad alert");
        if (desc == alert::kCloseNotify) return Error(Code::kIo, "the server sent close_notify during the handshake");
        return Error(Code::kPeerAlert, PeerAlertText("the server", desc), desc);
      }
      case ContentType::kApplicationData:
        return Error(Code::kUnexpectedMessage, "application data during the handshake");
    }
  }
}

Status Handshaker::Run(const HandshakeLimits& limits) {
  c_.transport.SetDeadline(limits.deadline);
  std::stop_callback wake(limits.stop, [this] { c_.transport.Shutdown(); });
  Status result;
  while (state_ != HsState::kDone) {
    std::optional<HandshakeMessage> m;
    if (Reads(state_)) {
      if (!flight_.empty()) {
        Status s = c_.records.Flush(flight_);
        flight_.clear();
        if (!s.ok()) {
          result = s;
          break;
        }
      }
      auto next = NextMessage();
      if (!next.ok()) {
        result = next.error();
        break;
      }
      m = *next;
    }
    auto step = Step(m ? &*m : nullptr);
    if (!step.ok()) {
      result = step.error();
      break;
    }
    state_ = *step;
  }
  if (result.ok() && !flight_.empty()) {
    result = c_.records.Flush(flight_);
    flight_.clear();
  }
  if (limits.stop.stop_requested()) result = Error(Code::kCancelled, "the handshake was cancelled");
  c_.transport.SetDeadline(std::nullopt);
  if (!result.ok()) {
    if (SendsAlert(result.code())) {
      Status ignored = c_.SendAlert(result.alert());
      (void)ignored;
    }
    return result;
  }
  c_.state.handshake_complete = true;
  return Ok();
}

}  // namespace tivane::platform::tls::internal
