#pragma once

// Fetches the OCSP response for a served chain, to be stapled as it comes.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace korrin::common::ocsp {

using Bytes = std::vector<std::uint8_t>;

// The two requests the fetch makes. Either returns the whole reply body,
// whatever the HTTP status, or the transfer's error.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<Bytes> Get(const std::string& url) = 0;
  virtual Result<Bytes> Post(const std::string& url, const std::string& content_type, const Bytes& body) = 0;
};

// Plain libcurl: no redirects, no cookies, no proxies. A transfer that takes
// longer than kHTTPTimeout, or a body over kMaxBody, fails, so that one
// stuck responder cannot hold a reload task for good.
inline constexpr long kHTTPTimeoutSeconds = 30;
inline constexpr std::size_t kMaxBody = 1 << 20;
HTTPClient& DefaultHTTPClient();

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every "CERTIFICATE" block of a PEM text, in order; other blocks are skipped.
Result<std::vector<X509Ptr>> parsePEMBundle(std::string_view pem);

// chain: DER certificates of a served certificate, leaf first. The raw
// response bytes from the leaf's first OCSP server; the issuer is the second
// certificate, or is downloaded from the leaf's issuing-certificate URL.
Result<Bytes> GetOCSPForCert(const std::vector<Bytes>& chain, HTTPClient& http = DefaultHTTPClient());

}  // namespace korrin::common::ocsp
