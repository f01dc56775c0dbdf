#pragma once

#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "platform/tls/root_store.h"
#include "transport/internet/tls/config.pb.h"

namespace korrin::transport::internet::tls {

namespace ptls = tivane::platform::tls;

// A set of trust anchors and the DER of each, so that a shared pool can be
// copied and extended without being changed.
struct CertPool {
  std::shared_ptr<const ptls::RootStore> store;  // null for an empty pool
  std::vector<ptls::Bytes> der;
  // Roots trusted only up to a date; a copy of the pool keeps them.
  ptls::DistrustList distrust;
};

// A distrust-after date of the root bundle, RFC 3339 in UTC
// ("2024-11-30T23:59:59Z"); an error names the text.
Result<std::time_t> ParseDistrustAfter(std::string_view text);

// The operating system's trust store, loaded once; the built-in set when
// the system has none.
Result<std::shared_ptr<const CertPool>> SystemCertPool();
// The published root bundle this build trusts by default (Mozilla's, as the
// distribution ships it, without locally added roots), compiled into the
// program; parsed once.
Result<std::shared_ptr<const CertPool>> BuiltinCertPool();
// loadCA: the system pool when asked for, else the built-in one.
Result<std::shared_ptr<const CertPool>> loadCA(bool use_system);

// Every certificate of a PEM text as DER; an error when there is none, or a
// block does not parse. The text itself never appears in the error.
Result<std::vector<ptls::Bytes>> ParsePemCertificates(std::string_view pem);

// The root pool of a configuration. A pool that cannot be built is an error:
// a peer is never checked against other roots than those configured.
Result<std::shared_ptr<const CertPool>> getCertPool(const Config& c);

}  // namespace korrin::transport::internet::tls
