#pragma once

// One error vocabulary for the DNS layer: message parsing and building, the
// resolver configuration and the stub resolver. An Error carries a code that
// callers and tests compare, and a text that says what was wrong and where.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dns/types.h"
#include "platform/result/result.h"

namespace tivane::platform::dns {

enum class Errc {
  // Wire format
  kTruncated,          // the data ends inside a field (counts larger than the data, short rdata)
  kTrailingData,       // bytes left after the last record, or inside a record's data
  kLabelTooLong,       // a label over 63 bytes (or a reserved label type on the wire)
  kNameTooLong,        // a name over 255 bytes in wire form
  kEmptyLabel,         // ".." or a leading dot in presentation form
  kBadEscape,          // a backslash escape that is not \X or \DDD (DDD <= 255)
  kNotFullyQualified,  // a presentation name without its trailing dot
  kPointerLoop,        // a compression pointer back into the name it belongs to
  kPointerForward,     // a compression pointer to itself or a later offset
  kPointerOutOfRange,  // a compression pointer into the header
  kBadRData,           // record data malformed for its type, or data of the wrong kind
  kBadHeader,          // a header field out of range (rcode or opcode over 15)
  kTooLarge,           // message over 65535 bytes, or a section over 65535 entries
  kBufferTooSmall,     // the caller's space cannot hold the packed message
  kSectionDone,        // the parser has no more entries in this section
  kWrongSection,       // a parser call out of section order
  // Resolver
  kBadConfig,     // unusable resolver configuration
  kDial,          // the dial function failed
  kIo,            // send or receive failed
  kTimeout,       // no usable answer in time
  kMismatch,      // an answer whose id or question does not match (only as a cause)
  kResponseCode,  // the server answered with a failure rcode (rcode() says which)
  kNoSuchHost,    // NXDOMAIN for every candidate name
  kNoAnswer,      // the name exists but has no record of that type
};

// Fixed text of each code, e.g. "name too long".
std::string_view ErrcText(Errc code);

class Error {
 public:
  Error(Errc code, std::string detail = {});
  static Error FromRCode(RCode rcode, std::string detail = {});

  Errc code() const { return code_; }
  // The response code behind kResponseCode and kNoSuchHost; kSuccess otherwise.
  RCode rcode() const { return rcode_; }
  // ErrcText(code) followed by ": " and the detail when there is one.
  const std::string& message() const { return message_; }

 private:
  Errc code_;
  RCode rcode_ = RCode::kSuccess;
  std::string message_;
};

// A value or an Error, never both.
template <class T>
using Result = platform::Result<T, Error>;

// Success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& err() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace tivane::platform::dns
