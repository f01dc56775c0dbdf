#pragma once

// Certificate and key pairs from PEM, and short-lived certificates made on
// the spot: self-signed, or signed by a local CA for on-demand issuing.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/result.h"
#include "common/clock/clock.h"

namespace korrin::common::protocol::tls::cert {

struct Certificate {
  std::vector<std::uint8_t> Certificate;  // DER of one certificate
  // DER of the private key: PKCS#8 for generated keys, as found for parsed ones.
  std::vector<std::uint8_t> PrivateKey;

  // The certificate under "CERTIFICATE" and the key under "RSA PRIVATE KEY",
  // whatever the key's form; readers detect the form from the content.
  std::pair<std::string, std::string> ToPEM() const;
};

// What the options may set before signing.
struct Template {
  std::string CommonName;
  std::vector<std::string> DNSNames;
};
using Option = std::function<void(Template&)>;
Option CommonName(std::string name);
Option DNSNames(std::vector<std::string> names);

// The first PEM block of each text, labels not checked.
Result<Certificate> ParseCertificate(std::string_view certPEM, std::string_view keyPEM);

// A new P-256 certificate valid from an hour ago to an hour ahead (never
// beyond its issuer's validity), signed by parent, or self-signed when
// parent is null.
Result<Certificate> Generate(const Certificate* parent, const std::vector<Option>& options = {},
                             clock::Clock& clk = clock::System());

}  // namespace korrin::common::protocol::tls::cert
