/*
 * Turns the text of a Host value into a TCP destination. The text is first split into host and
 * port; only a missing port is forgiven.
 */
#include "common/protocol/http/headers.h"

#include <string>

#include "common/errors/errors.h"

namespace korrin::common::protocol::http {

Result<net::Destination> ParseHost(std::string_view raw, net::Port default_port) {
  std::string_view host, port_text;
  net::Port port = default_port;
  if (error err = net::SplitHostPort(raw, &host, &port_text)) {
    if (err->Error().find("missing port") == std::string::npos) return err;
    // The split failed, so the whole text, brackets included, goes to ParseAddress.
    host = raw;
  } else {
    if (port_text.empty()) return errors::New("invalid port \"\": not a number");
    std::uint64_t v = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') {
        return errors::New("invalid port \"", std::string(port_text), "\": not a number");
      }
      // v is at most 0xffffffff before each step, so the multiplication cannot overflow 64 bits.
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Longer numbers only add digits beyond any port; refuse them as overflow.
      if (v > 0xffffffffULL) {
        return errors::New("invalid port \"", std::string(port_text), "\": out of range");
      }
    }
    port = net::Port(static_cast<std::uint16_t>(v));
  }
  return net::Destination{net::ParseAddress(host), port, net::TCP};
}

}  // namespace korrin::common::protocol::http
