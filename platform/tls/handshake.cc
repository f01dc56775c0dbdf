/*
 * Moves the client handshake from state to state. Run gives DriveHandshake two callbacks: one says
 * whether the current state needs a message, the other runs that state's handler and stores the
 * state it returns. The handlers therefore choose the path, including the branch between TLS 1.2
 * and 1.3, and the walk ends at kDone or at the first error.
 */
#include "platform/tls/handshake.h"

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
    // A new state counts as reading unless it is listed above.
    default:
      return true;
  }
}

Result<HsState> Handshaker::Step(const HandshakeMessage* m) {
  switch (state_) {
    case HsState::kSendClientHello: return SendClientHello();
    // The read handlers dereference m, so it must be non-null wherever Reads returns true.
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

Status Handshaker::Run(const HandshakeLimits& limits) {
  Status s = DriveHandshake(
      c_, io_, limits, [this] { return Reads(state_); },
      [this](const HandshakeMessage* m) -> Result<bool> {
        auto next = Step(m);
        // On an error state_ keeps the state that failed.
        if (!next.ok()) return next.err();
        state_ = *next;
        return state_ == HsState::kDone;
      });
  if (s.ok()) c_.state.handshake_complete = true;
  return s;
}

}  // namespace tivane::platform::tls::internal
