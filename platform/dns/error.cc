/*
 * Turns error codes into text and builds Error objects whose message is complete once constructed.
 * The constructor puts the code's fixed text first and any detail after it. FromRCode goes through
 * that constructor, choosing the code from a server's rcode and then recording the rcode itself.
 */
#include "platform/dns/error.h"

namespace tivane::platform::dns {

std::string_view ErrcText(Errc code) {
  switch (code) {
    case Errc::kTruncated:
      return "message truncated";
    case Errc::kTrailingData:
      return "trailing data";
    case Errc::kLabelTooLong:
      return "label too long";
    case Errc::kNameTooLong:
      return "name too long";
    case Errc::kEmptyLabel:
      return "empty label";
    case Errc::kBadEscape:
      return "bad escape in name";
    case Errc::kNotFullyQualified:
      return "name is not fully qualified";
    case Errc::kPointerLoop:
      return "compression pointer loop";
    case Errc::kPointerForward:
      return "compression pointer points forward";
    case Errc::kPointerOutOfRange:
      return "compression pointer out of range";
    case Errc::kBadRData:
      return "bad record data";
    case Errc::kBadHeader:
      return "bad header field";
    case Errc::kTooLarge:
      return "message too large";
    case Errc::kBufferTooSmall:
      return "buffer too small";
    case Errc::kSectionDone:
      return "section done";
    case Errc::kWrongSection:
      return "parsing wrong section";
    case Errc::kBadConfig:
      return "bad resolver configuration";
    case Errc::kDial:
      return "dial failed";
    case Errc::kIo:
      return "i/o error";
    case Errc::kTimeout:
      return "timed out";
    case Errc::kMismatch:
      return "answer does not match query";
    case Errc::kResponseCode:
      return "server failure";
    case Errc::kNoSuchHost:
      return "no such host";
    case Errc::kNoAnswer:
      return "no such record";
  }
  // The switch has no default, so a compiler can warn when a new Errc lacks a case; this line
  // answers for values outside the enumerators.
  return "unknown error";
}

Error::Error(Errc code, std::string detail) : code_(code), message_(ErrcText(code)) {
  if (!detail.empty()) {
    message_ += ": ";
    message_ += detail;
  }
}

// Only kNameError becomes kNoSuchHost; other rcodes, kSuccess included, become kResponseCode. The
// mnemonic starts the detail, so the message reads as code text, colon, mnemonic, then the
// caller's detail after a space.
Error Error::FromRCode(RCode rcode, std::string detail) {
  Error e(rcode == RCode::kNameError ? Errc::kNoSuchHost : Errc::kResponseCode,
          RCodeMnemonic(rcode) + (detail.empty() ? "" : " " + detail));
  e.rcode_ = rcode;
  return e;
}

}  // namespace tivane::platform::dns
