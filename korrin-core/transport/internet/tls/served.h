#pragma once

// The server half of the TLS configuration: the served list and its SNI
// selector, the reload tasks that refresh certificates and OCSP staples
// from their files and responders, and on-demand issuing from local CAs.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/result.h"
#include "common/clock/clock.h"
#include "common/ocsp/ocsp.h"
#include "platform/sync/sync.h"
#include "transport/internet/tls/config.pb.h"
#include "transport/internet/tls/tls_config.h"

namespace korrin::transport::internet::tls {

// A certificate from PEM texts: every "CERTIFICATE" block of certPEM (leaf
// first) and the first block of keyPEM whose label ends in "PRIVATE KEY",
// its form (PKCS#1, PKCS#8, SEC 1) told by its content. The key must match
// the leaf. No error carries any part of the key.
Result<std::shared_ptr<TLSCertificate>> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// What the reload tasks and the issuing selector use; tests replace them.
struct CertificateServices {
  common::clock::Clock* clock = &common::clock::System();
  common::ocsp::HTTPClient* http = &common::ocsp::DefaultHTTPClient();
  std::function<Result<std::vector<std::uint8_t>>(const std::string&)> readCert;  // empty: ReadCert
};

// One configured certificate with its current bytes, which its reload task
// may replace.
class CertEntry {
 public:
  explicit CertEntry(const Certificate& c) : config_(c), certificate_(c.certificate()), key_(c.key()) {}
  const Certificate& config() const { return config_; }
  std::pair<std::string, std::string> Bytes() const;
  // True when either differs; both are then replaced.
  bool Update(std::string certificate, std::string key);

 private:
  const Certificate config_;
  mutable tivane::platform::sync::Mutex mu_;
  std::string certificate_ GUARDED_BY(mu_);
  std::string key_ GUARDED_BY(mu_);
};

// The served certificates in configuration order, read by the SNI selector
// while reload tasks replace places in it.
class ServedList {
 public:
  std::vector<std::shared_ptr<const TLSCertificate>> Snapshot() const;
  std::shared_ptr<const TLSCertificate> At(size_t i) const;
  size_t Append(std::shared_ptr<const TLSCertificate> c);
  void Replace(size_t i, std::shared_ptr<const TLSCertificate> c);

 private:
  mutable tivane::platform::sync::Mutex mu_;
  std::vector<std::shared_ptr<const TLSCertificate>> certs_ GUARDED_BY(mu_);
};

// The reload tasks of one configuration: one thread per entry, first round
// at once, then once per interval. They stop, and are joined, when this
// goes away (with the last configuration that holds it).
class ReloadTasks {
 public:
  using Callback = std::function<void(bool reloaded, bool ocsp)>;
  explicit ReloadTasks(CertificateServices services) : services_(std::move(services)) {}
  ~ReloadTasks();
  ReloadTasks(const ReloadTasks&) = delete;
  ReloadTasks& operator=(const ReloadTasks&) = delete;

  // Nothing when the entry is loaded once.
  void setupOcspTicker(std::shared_ptr<CertEntry> entry, Callback callback);
  const CertificateServices& services() const { return services_; }

 private:
  void Run(std::stop_token stop, std::shared_ptr<CertEntry> entry, Callback callback);

  const CertificateServices services_;
  std::vector<std::jthread> threads_;  // joined first in the destructor
};

// The served list from the ENCIPHERMENT entries (invalid ones are logged
// and skipped), with one reload task each in tasks.
std::shared_ptr<ServedList> BuildCertificates(const Config& c, ReloadTasks& tasks);

// The SNI selector over the served list. keep lives as long as the selector.
GetCertificateFunc getNewGetCertificateFunc(std::shared_ptr<ServedList> certs, bool rejectUnknownSni,
                                            std::shared_ptr<const void> keep = nullptr);

// The AUTHORITY_ISSUE entries in order, each with a reload task that only
// refreshes its bytes.
std::vector<std::shared_ptr<CertEntry>> getCustomCA(const Config& c, ReloadTasks& tasks);

// The certificates issued so far and the name map over them.
struct IssuedCertificates {
  tivane::platform::sync::SharedMutex mu;
  std::vector<std::shared_ptr<const TLSCertificate>> certs GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<const TLSCertificate>> nameToCert GUARDED_BY(mu);
};

// The on-demand issuing selector over the CAs.
GetCertificateFunc getGetCertificateFunc(std::shared_ptr<IssuedCertificates> issued,
                                         std::vector<std::shared_ptr<CertEntry>> issuers, common::clock::Clock& clk,
                                         std::shared_ptr<const void> keep = nullptr);

// A certificate for serverName signed by the CA entry.
Result<std::shared_ptr<TLSCertificate>> issueCertificate(const CertEntry& ca, const std::string& serverName,
                                                         common::clock::Clock& clk);
// True when the leaf ends within 2 minutes of now; no leaf: false.
bool isCertificateExpired(const TLSCertificate& cert, common::clock::WallTime now);

// The selector GetTLSConfig installs for c: issuing when c has an issuing
// CA, else SNI over the served certificates.
GetCertificateFunc ServerCertificates(const Config& c, CertificateServices services = {});

}  // namespace korrin::transport::internet::tls
