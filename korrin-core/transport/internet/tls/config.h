#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/net/destination.h"
#include "transport/internet/config.h"
#include "transport/internet/tls/config.pb.h"
#include "transport/internet/tls/tls_config.h"

namespace korrin::transport::internet::tls {

// The TLS settings of a stream, or null when it has none or another security.
const Config* ConfigFromStreamSettings(const MemoryStreamConfig* settings);

// Applied to the configuration while GetTLSConfig builds it, in order.
using Option = std::function<void(TLSConfig&)>;
// The destination's address as the server name, when none is set yet; an
// IPv6 address is bracketed (no SNI then; the leaf must name the address).
Option WithDestination(const common::net::Destination& dest);
Option WithOverrideName(std::string name);
// The ALPN list, when none is set yet.
Option WithNextProto(std::vector<std::string> protocols);

bool IsFromMitm(std::string_view name);
// The configured server name; empty when it is to come from the options.
std::string parseServerName(const Config& c);

// Named-group codes for curve names (any case), in order; unknown names are
// logged at Warning and skipped.
std::vector<std::uint16_t> ParseCurveName(const std::vector<std::string>& names);
// "1.0".."1.3" as version codes; 0 for anything else.
std::uint16_t ParseVersion(std::string_view v);
// IANA cipher suite names separated by ":" (blanks trimmed) as codes, in
// order; names the library does not implement are skipped.
std::vector<std::uint16_t> ParseCipherSuites(std::string_view list);

// The ready configuration for a Config. Fails when the root pool cannot be
// built (a peer is never checked against wider roots than configured). A
// server side picks its certificates as ServerCertificates (served.h) says:
// invalid served pairs are logged and skipped, and the reload tasks live as
// long as the configuration. A key-log file is opened only when
// master_key_log names one; one that cannot be opened is logged and left off.
// ECH settings go through ApplyECH; its error is logged, and a client then
// carries a list no server takes. Every configuration
// shares the process-wide session cache; the plain client uses it only when
// enable_session_resumption turns session tickets on.
Result<std::shared_ptr<TLSConfig>> GetTLSConfig(const Config& c, const std::vector<Option>& options = {});

}  // namespace korrin::transport::internet::tls
