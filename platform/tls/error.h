#pragma once

// One error vocabulary for the TLS client. Every failure carries a Code that
// tests compare against, a message for people, and the alert that goes with
// it (the one we sent, or for kPeerAlert the one the peer sent).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result/result.h"

namespace tivane::platform::tls {

enum class Code : uint8_t {
  kOk = 0,
  kEof,                 // the peer sent close_notify
  kIo,                  // the transport failed
  kTimeout,             // the deadline passed
  kCancelled,           // the caller cancelled
  kClosed,              // the connection was closed or shut down locally
  kDecode,              // a malformed message
  kUnexpectedMessage,   // a message out of order
  kBadRecordMac,        // a record failed authentication
  kRecordOverflow,      // a record longer than allowed
  kIllegalParameter,    // a well-formed but forbidden value
  kHandshakeFailure,    // no common parameters
  kProtocolVersion,     // no common version
  kPeerAlert,           // the peer sent a fatal alert
  kUntrustedChain,      // the chain does not end in a configured root
  kNameMismatch,        // the leaf does not name the server
  kCertificateExpired,  // a certificate outside its validity
  kPinMismatch,         // no certificate matches a pinned hash
  kBadCertificate,      // unparsable or otherwise unusable certificate
  kBadSignature,        // CertificateVerify or ServerKeyExchange signature
  kBadFinished,         // the server Finished does not match
  kUnsupported,         // the peer chose something we do not implement
  kConfig,              // the configuration is unusable
  kInternal,            // a library call failed
  kWouldBlock,          // QUIC: the handshake waits for more CRYPTO bytes
  kEchRejected,         // the server answered the outer hello of an ECH offer
};

std::string_view CodeName(Code code);

// Alert descriptions (RFC 8446 section 6).
namespace alert {
inline constexpr uint8_t kCloseNotify = 0;
inline constexpr uint8_t kUnexpectedMessage = 10;
inline constexpr uint8_t kBadRecordMac = 20;
inline constexpr uint8_t kRecordOverflow = 22;
inline constexpr uint8_t kHandshakeFailure = 40;
inline constexpr uint8_t kBadCertificate = 42;
inline constexpr uint8_t kCertificateExpired = 45;
inline constexpr uint8_t kIllegalParameter = 47;
inline constexpr uint8_t kUnknownCa = 48;
inline constexpr uint8_t kDecodeError = 50;
inline constexpr uint8_t kDecryptError = 51;
inline constexpr uint8_t kProtocolVersion = 70;
inline constexpr uint8_t kInternalError = 80;
inline constexpr uint8_t kUserCanceled = 90;
inline constexpr uint8_t kMissingExtension = 109;
inline constexpr uint8_t kUnsupportedExtension = 110;
inline constexpr uint8_t kNoApplicationProtocol = 120;
inline constexpr uint8_t kEchRequired = 121;
}  // namespace alert

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  Error(Code code, std::string message);
  Error(Code code, std::string message, uint8_t alert)
      : code_(code), alert_(alert), message_(std::move(message)) {}

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  uint8_t alert() const { return alert_; }
  const std::string& message() const { return message_; }
  std::string ToString() const;

 private:
  Code code_ = Code::kOk;
  uint8_t alert_ = 0;
  std::string message_;
};

using Status = Error;

inline Status Ok() { return Status(); }

// The RFC name of an alert description ("certificate_required"), or "alert N".
std::string AlertName(uint8_t description);
// "<who> sent alert <name> (<number>)", the text of a peer's fatal alert
// ("<who> sent alert <number>" for one without a name).
std::string PeerAlertText(std::string_view who, uint8_t description);

// The alert we send for a local failure of this code.
uint8_t AlertFor(Code code);

// A value or the error that prevented it.
template <typename T>
using Result = platform::Result<T, Error>;

}  // namespace tivane::platform::tls
