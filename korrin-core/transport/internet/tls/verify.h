#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error_value.h"
#include "platform/sync/sync.h"
#include "platform/tls/cert_verifier.h"
#include "platform/tls/root_store.h"

namespace korrin::transport::internet::tls {

namespace ptls = tivane::platform::tls;

// SHA-256 of a certificate's DER encoding: what pins are made of.
std::array<std::uint8_t, 32> GenerateCertHash(std::span<const std::uint8_t> der);

// Which certificate of a chain a pin list matched.
enum class PinResult { kNotFound = 0, kLeaf = 1, kCA = 2 };
struct PinMatch {
  PinResult result = PinResult::kNotFound;
  const X509* ca = nullptr;  // for kCA: the pinned CA, inside the chain
};
// The leaf first; then the further certificates in order, a match counting
// only on a CA certificate.
PinMatch verifyChain(const ptls::PeerCertificates& chain,
                     const std::vector<std::string>& pinned);

// The verification inputs that travel with a finished configuration to the
// handshake. The name list may still be edited between the configuration
// and the handshake (the TCP transport does so); the callback reads it when
// the handshake runs.
class RandCarrier {
 public:
  RandCarrier(std::shared_ptr<const ptls::RootStore> roots, std::vector<std::string> names,
              std::vector<std::string> pinned)
      : roots_(std::move(roots)), names_(std::move(names)), pinned_(std::move(pinned)) {}

  void SetVerifyPeerCertByName(std::vector<std::string> names);
  std::vector<std::string> VerifyPeerCertByName() const;
  const std::vector<std::string>& PinnedPeerCertSha256() const { return pinned_; }
  const std::shared_ptr<const ptls::RootStore>& RootCAs() const { return roots_; }

  // The configuration's random source: cryptographic random bytes.
  void Read(std::span<std::uint8_t> out) const;

  // Runs after the library's own checks (which are off when names or pins
  // are set); an error refuses the chain. server_name is the configuration's.
  error verifyPeerCert(const ptls::PeerCertificates& chain, const std::string& server_name) const;

 private:
  const std::shared_ptr<const ptls::RootStore> roots_;
  mutable tivane::platform::sync::Mutex mu_;
  std::vector<std::string> names_ GUARDED_BY(mu_);
  const std::vector<std::string> pinned_;
};

}  // namespace korrin::transport::internet::tls
