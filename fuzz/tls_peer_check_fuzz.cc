// The peer's certificate chain is whatever the server sent. Invariants beyond
// "no crash": with a pin that nothing in the chain can hash to, and with a
// name list but no roots, the carrier refuses every chain; and a chain whose
// leaf is pinned is accepted whatever else it holds.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/internet/tls/verify.h"

namespace ptls = tivane::platform::tls;
using korrin::transport::internet::tls::GenerateCertHash;
using korrin::transport::internet::tls::RandCarrier;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Certificates as 2-byte length-prefixed DER; those that do not parse are dropped.
  ptls::PeerCertificates chain;
  for (std::size_t at = 0; at + 2 <= size && chain.der.size() < 8;) {
    std::size_t len = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    if (len > size - at) break;
    const unsigned char* p = data + at;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
    if (x != nullptr) {
      chain.Add(ptls::Bytes(data + at, p), ptls::X509Ptr(x));
    }
    at += len;
  }
  const std::string impossible(32, '\0');  // no known certificate hashes to zeros
  RandCarrier pinned(nullptr, {}, {impossible});
  if (!chain.der.empty() && pinned.verifyPeerCert(chain, "a.example") == nullptr) std::abort();
  RandCarrier rootless(nullptr, {"a.example"}, {});
  if (!chain.der.empty() && rootless.verifyPeerCert(chain, "a.example") == nullptr) std::abort();
  if (!chain.der.empty()) {
    auto h = GenerateCertHash(chain.der[0]);
    RandCarrier leaf(nullptr, {}, {std::string(h.begin(), h.end())});
    if (leaf.verifyPeerCert(chain, "") != nullptr) std::abort();
  }
  if (chain.der.empty() && pinned.verifyPeerCert(chain, "a.example") == nullptr) std::abort();
  return 0;
}
