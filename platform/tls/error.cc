/*
 * Turns failure codes into text and into the TLS alert that reports them, and builds the Error
 * value that carries both. The two-argument constructor looks its alert up through AlertFor; the
 * three-argument one in the header takes the alert from the caller, for a failure whose usual
 * alert would be too coarse. PeerAlertText goes the other way and words an alert that came in,
 * relying on the fallback form AlertName gives a number it has no name for.
 */
#include "platform/tls/error.h"

namespace tivane::platform::tls {

std::string_view CodeName(Code code) {
  // There is no default, so a compiler that checks enum switches can point at a Code without a
  // name; a value outside the enum ends at "unknown".
  switch (code) {
    case Code::kOk: return "ok";
    case Code::kEof: return "eof";
    case Code::kIo: return "io";
    case Code::kTimeout: return "timeout";
    case Code::kCancelled: return "cancelled";
    case Code::kClosed: return "closed";
    case Code::kDecode: return "decode";
    case Code::kUnexpectedMessage: return "unexpected message";
    case Code::kBadRecordMac: return "bad record mac";
    case Code::kRecordOverflow: return "record overflow";
    case Code::kIllegalParameter: return "illegal parameter";
    case Code::kHandshakeFailure: return "handshake failure";
    case Code::kProtocolVersion: return "protocol version";
    case Code::kPeerAlert: return "peer alert";
    case Code::kUntrustedChain: return "untrusted chain";
    case Code::kNameMismatch: return "name mismatch";
    case Code::kCertificateExpired: return "certificate expired";
    case Code::kPinMismatch: return "pin mismatch";
    case Code::kBadCertificate: return "bad certificate";
    case Code::kBadSignature: return "bad signature";
    case Code::kBadFinished: return "bad finished";
    case Code::kUnsupported: return "unsupported";
    case Code::kConfig: return "config";
    case Code::kInternal: return "internal";
    case Code::kWouldBlock: return "would block";
    case Code::kEchRejected: return "ech rejected";
  }
  return "unknown";
}

// Several codes share an alert, so the code cannot be recovered from it: a name mismatch and a pin
// mismatch both become bad_certificate (42).
uint8_t AlertFor(Code code) {
  switch (code) {
    case Code::kDecode: return alert::kDecodeError;
    case Code::kUnexpectedMessage: return alert::kUnexpectedMessage;
    case Code::kBadRecordMac: return alert::kBadRecordMac;
    case Code::kRecordOverflow: return alert::kRecordOverflow;
    case Code::kIllegalParameter: return alert::kIllegalParameter;
    case Code::kHandshakeFailure: return alert::kHandshakeFailure;
    case Code::kProtocolVersion: return alert::kProtocolVersion;
    case Code::kUntrustedChain: return alert::kUnknownCa;
    case Code::kNameMismatch: return alert::kBadCertificate;
    case Code::kCertificateExpired: return alert::kCertificateExpired;
    case Code::kPinMismatch: return alert::kBadCertificate;
    case Code::kBadCertificate: return alert::kBadCertificate;
    // TLS has no separate alert for a failed signature or Finished check; decrypt_error (51)
    // covers both.
    case Code::kBadSignature: return alert::kDecryptError;
    case Code::kBadFinished: return alert::kDecryptError;
    case Code::kUnsupported: return alert::kHandshakeFailure;
    case Code::kCancelled: return alert::kUserCanceled;
    case Code::kEchRejected: return alert::kEchRequired;
    // Codes with no case, kIo and kPeerAlert among them, end up here as 80. To carry the number a
    // peer sent, an Error needs the three-argument constructor.
    default: return alert::kInternalError;
  }
}

std::string AlertName(uint8_t d) {
  switch (d) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 22: return "record_overflow";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 44: return "certificate_revoked";
    case 45: return "certificate_expired";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 49: return "access_denied";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 86: return "inappropriate_fallback";
    case 90: return "user_canceled";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case 113: return "bad_certificate_status_response";
    case 115: return "unknown_psk_identity";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    case 121: return "ech_required";
  }
  // A number without a case, such as 41, gives "alert 41".
  return "alert " + std::to_string(d);
}

std::string PeerAlertText(std::string_view who, uint8_t d) {
  std::string name = AlertName(d);
  std::string number = std::to_string(d);
  // Must match AlertName's fallback text exactly, so change the two together. For "the server", 40
  // gives "the server sent alert handshake_failure (40)" and 41 gives "the server sent alert 41".
  if (name == "alert " + number) return std::string(who) + " sent alert " + number;  // no name to give
  return std::string(who) + " sent alert " + name + " (" + number + ")";
}

Error::Error(Code code, std::string message)
    : code_(code), alert_(AlertFor(code)), message_(std::move(message)) {}

std::string Error::ToString() const {
  // A success drops its message; a failure reads like "tls: bad finished: the server's Finished
  // does not match".
  if (ok()) return "ok";
  return "tls: " + std::string(CodeName(code_)) + ": " + message_;
}

}  // namespace tivane::platform::tls
