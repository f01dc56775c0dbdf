#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/base/result.h"
#include "common/context/context.h"

namespace korrin::common::protocol::http {

// What the first bytes of an HTTP/1 request say.
struct SniffHeader {
  std::string host;  // the Host header's address in text form, lower case, no port

  static constexpr const char* kProtocol = "http1";
  const char* Protocol() const { return kProtocol; }
  const std::string& Domain() const { return host; }
};

// "not an HTTP method"; compared by identity.
const error& ErrNotHTTPMethod();

// Recognises an HTTP/1 request. Answers with the header, ErrNotEnoughInfo
// (too short to tell, or no Host header yet), ErrNotHTTPMethod, or the
// error of a Host value that does not parse. Only the request head counts:
// the walk stops at the first empty line and ignores a line that has not
// ended yet, so neither a body nor a cut header can supply the host. When
// the flow's content has no attributes yet, the headers, ":method" and
// ":path" are recorded there.
Result<SniffHeader> SniffHTTP(std::span<const std::uint8_t> b, const Context& ctx);

}  // namespace korrin::common::protocol::http
