#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/base/result.h"

namespace korrin::common::protocol::tls {

// The server name a ClientHello asks for.
struct SniffHeader {
  std::string domain;

  static constexpr const char* kProtocol = "tls";
  const char* Protocol() const { return kProtocol; }
  const std::string& Domain() const { return domain; }
};

// "not TLS header" and "not client hello"; compared by identity.
const error& ErrNotTLSHeader();
const error& ErrNotClientHello();

// Recognises a TLS handshake record that holds a ClientHello with a host
// name. ErrNotEnoughInfo while the record is incomplete; otherwise what
// ReadClientHello answers.
Result<SniffHeader> SniffTLS(std::span<const std::uint8_t> b);

// Reads the host name of one ClientHello handshake message whose extensions
// end exactly where data ends. Null with h.domain set on success; else
// ErrNotEnoughInfo (cut before the extensions), ErrNotClientHello (a length
// that does not fit, an empty or dot-ended name), ErrProtoNeedMoreData (a
// name holding a blank, control or zero byte, as a gap in reassembled bytes
// would), or ErrNotTLSHeader (no host name at all).
error ReadClientHello(std::span<const std::uint8_t> data, SniffHeader& h);

}  // namespace korrin::common::protocol::tls
