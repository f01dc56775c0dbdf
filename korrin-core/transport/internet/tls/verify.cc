/*
 * Judges a peer's chain by pinned SHA-256 hashes and by a list of accepted names, in addition to
 * the library's own check. In verifyPeerCert a pinned leaf is accepted at once, a pinned CA
 * becomes the only trust anchor for the name check that follows, and a chain matching no pin is
 * refused. With neither pins nor names, a nonempty chain passes here. The name list can be
 * replaced during handshakes, so it is copied out under mu_.
 */
#include "transport/internet/tls/verify.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "common/errors/errors.h"
#include "platform/sync/sync.h"

namespace korrin::transport::internet::tls {
namespace {

namespace errors = common::errors;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// A pin is 32 raw bytes; a hash written as 64 hex digits never matches. The size test also keeps
// the comparison inside the pin.
bool HashEquals(const std::array<std::uint8_t, 32>& h, const std::string& pin) {
  return pin.size() == h.size() && CRYPTO_memcmp(pin.data(), h.data(), h.size()) == 0;
}

}  // namespace

std::array<std::uint8_t, 32> GenerateCertHash(std::span<const std::uint8_t> der) {
  return ptls::CertificateSha256(der);
}

// The leaf is tried against the whole pin list first, so a leaf match wins over a CA match. The
// returned ca is borrowed from chain and must not outlive it.
PinMatch verifyChain(const ptls::PeerCertificates& chain, const std::vector<std::string>& pinned) {
  if (chain.der.empty()) return {};
  std::array<std::uint8_t, 32> leaf = GenerateCertHash(chain.der[0]);
  for (const std::string& pin : pinned) {
    if (HashEquals(leaf, pin)) return {PinResult::kLeaf, nullptr};
  }
  for (size_t i = 1; i < chain.der.size(); ++i) {
    std::array<std::uint8_t, 32> h = GenerateCertHash(chain.der[i]);
    for (const std::string& pin : pinned) {
      X509* ca = chain.parsed()[i].get();
      // A pinned certificate above the leaf counts only if it is a CA; otherwise the search goes
      // on.
      if (HashEquals(h, pin) && ca != nullptr && X509_check_ca(ca) > 0) {
        return {PinResult::kCA, ca};
      }
    }
  }
  return {};
}

void RandCarrier::SetVerifyPeerCertByName(std::vector<std::string> names) {
  tivane::platform::sync::MutexLock lock(mu_);
  names_ = std::move(names);
}

std::vector<std::string> RandCarrier::VerifyPeerCertByName() const {
  tivane::platform::sync::MutexLock lock(mu_);
  return names_;
}

void RandCarrier::Read(std::span<std::uint8_t> out) const {
  // Aborts on failure, since the caller has no way to learn that out was not filled.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

error RandCarrier::verifyPeerCert(const ptls::PeerCertificates& chain, const std::string& server_name) const {
  if (chain.der.empty()) return errors::New("unexpected certs");
  StorePtr pinned_ca;
  if (!pinned_.empty()) {
    PinMatch m = verifyChain(chain, pinned_);
    switch (m.result) {
      case PinResult::kNotFound:
        return errors::New("peer cert is unrecognized (against pinnedPeerCertSha256)");
      case PinResult::kLeaf:
        return nullptr;
      case PinResult::kCA:
        pinned_ca.reset(X509_STORE_new());
        // The store takes its own reference, so freeing it leaves the chain's certificate intact.
        if (!pinned_ca || X509_STORE_add_cert(pinned_ca.get(), const_cast<X509*>(m.ca)) != 1) {
          return errors::New("impossible pinnedPeerCertSha256 verify result");
        }
        break;
    }
  }
  std::vector<std::string> names = VerifyPeerCertByName();
  if (!names.empty()) {
    X509_STORE* store = pinned_ca ? pinned_ca.get() : (roots_ ? roots_->store() : nullptr);
    // One matching name is enough, and server_name plays no part on this path.
    for (const std::string& name : names) {
      if (ptls::VerifyChain(chain, store, name, std::nullopt).ok()) return nullptr;
    }
    if (pinned_ca) return errors::New("peer cert is invalid (against pinned CA and verifyPeerCertByName)");
    return errors::New("peer cert is invalid (against root CAs and verifyPeerCertByName)");
  }
  if (pinned_ca) {
    // Without a name, any certificate issued under the pinned CA would pass.
    if (server_name.empty()) return errors::New("Pinning CA needs a valid ServerName");
    ptls::Status s = ptls::VerifyChain(chain, pinned_ca.get(), server_name, std::nullopt);
    if (!s.ok()) return errors::New("peer cert is invalid (against pinned CA and serverName)");
  }
  return nullptr;
}

}  // namespace korrin::transport::internet::tls
