#include "transport/internet/tls/served.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "common/errors/errors.h"
#include "common/platform/filesystem/filesystem.h"
#include "common/protocol/tls/cert/cert.h"
#include "platform/sync/sync.h"

namespace korrin::transport::internet::tls {
namespace {

namespace errors = common::errors;
namespace certgen = common::protocol::tls::cert;
using common::clock::WallTime;

constexpr std::chrono::seconds kDefaultReload{3600};
constexpr std::chrono::seconds kExpiryMargin{120};

struct PemBlock {
  std::string name;
  std::vector<std::uint8_t> der;
};

// Every PEM block of a text, in order; stops at the first malformed one.
std::vector<PemBlock> PemBlocks(std::string_view pem) {
  std::vector<PemBlock> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::vector<std::uint8_t>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_cleanse(data, static_cast<size_t>(len));
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::shared_ptr<X509> ParseX509(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  ERR_clear_error();
  return x ? std::shared_ptr<X509>(x, X509_free) : nullptr;
}

WallTime EndOf(X509* leaf) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) != 1) return WallTime{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Rfc3339(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The subject common name and DNS names of a leaf.
std::vector<std::string> LeafNames(X509* leaf, std::string* common_name) {
  std::vector<std::string> dns;
  X509_NAME* subject = X509_get_subject_name(leaf);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    common_name->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                        static_cast<size_t>(ASN1_STRING_length(s)));
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = g->d.dNSName;
    dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  ERR_clear_error();
  return dns;
}

// A served certificate from an entry's bytes, or null after the Warning line.
std::shared_ptr<TLSCertificate> BuildServed(const CertEntry& entry) {
  auto [certificate, key] = entry.Bytes();
  auto pair = X509KeyPair(certificate, key);
  if (!pair.ok()) {
    errors::LogWarningInner(Context(), pair.err(), "ignoring invalid X509 key pair");
    return nullptr;
  }
  if (!(*pair)->Leaf) {
    errors::LogWarning(Context(), "ignoring invalid certificate");
    return nullptr;
  }
  return *pair;
}

Result<std::vector<std::uint8_t>> ReadWith(const CertificateServices& s, const std::string& path) {
  return s.readCert ? s.readCert(path) : common::platform::filesystem::ReadCert(path);
}

// An entry given only by its files starts from their contents; one that
// cannot be read starts empty and fails as an invalid pair.
std::shared_ptr<CertEntry> MakeEntry(const Certificate& cert, const CertificateServices& s) {
  auto entry = std::make_shared<CertEntry>(cert);
  auto [certificate, key] = entry->Bytes();
  if (certificate.empty() && !cert.certificate_path().empty()) {
    if (auto text = ReadWith(s, cert.certificate_path()); text.ok()) certificate.assign(text->begin(), text->end());
  }
  if (key.empty() && !cert.key_path().empty()) {
    if (auto text = ReadWith(s, cert.key_path()); text.ok()) key.assign(text->begin(), text->end());
  }
  entry->Update(std::move(certificate), std::move(key));
  return entry;
}

// The callback of a served certificate: a reload rebuilds it, OCSP refreshes
// its staple; either publishes a new object in its place.
void RefreshServed(const CertificateServices& services, ServedList& list, size_t place, const CertEntry& entry,
                   bool reloaded, bool ocsp) {
  std::shared_ptr<const TLSCertificate> current = list.At(place);
  if (reloaded) {
    std::shared_ptr<TLSCertificate> rebuilt = BuildServed(entry);
    if (!rebuilt) return;
    current = rebuilt;
  }
  std::shared_ptr<const TLSCertificate> next = current;
  if (ocsp) {
    auto staple = common::ocsp::GetOCSPForCert(current->Certificate, *services.http);
    if (!staple.ok()) {
      errors::LogWarningInner(Context(), staple.err(), "ignoring invalid OCSP");
    } else if (*staple != current->OCSPStaple) {
      auto stapled = std::make_shared<TLSCertificate>(*current);
      stapled->OCSPStaple = std::move(*staple);
      next = stapled;
    }
  }
  if (reloaded || next != current) list.Replace(place, next);
}

}  // namespace

Result<std::shared_ptr<TLSCertificate>> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto out = std::make_shared<TLSCertificate>();
  for (PemBlock& b : PemBlocks(certPEM)) {
    if (b.name == "CERTIFICATE") out->Certificate.push_back(std::move(b.der));
  }
  if (out->Certificate.empty()) return error(errors::New("tls: failed to find any PEM data in certificate input"));
  std::vector<PemBlock> keys = PemBlocks(keyPEM);
  auto key = std::find_if(keys.begin(), keys.end(), [](const PemBlock& b) {
    return b.name == "PRIVATE KEY" || EndsWith(b.name, " PRIVATE KEY");
  });
  if (key == keys.end()) return error(errors::New("tls: failed to find any PEM data in key input"));
  const unsigned char* p = key->der.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->der.size()));
  for (PemBlock& b : keys) OPENSSL_cleanse(b.der.data(), b.der.size());
  ERR_clear_error();
  if (!pkey) return error(errors::New("tls: failed to parse private key"));
  out->PrivateKey.reset(pkey, EVP_PKEY_free);
  for (size_t i = 0; i < out->Certificate.size(); ++i) {
    std::shared_ptr<X509> x = ParseX509(out->Certificate[i]);
    if (!x) return error(errors::New("tls: failed to parse certificate ", i + 1));
    if (i == 0) out->Leaf = std::move(x);
  }
  bool match = X509_check_private_key(out->Leaf.get(), pkey) == 1;
  ERR_clear_error();
  if (!match) return error(errors::New("tls: private key does not match public key"));
  return out;
}

std::pair<std::string, std::string> CertEntry::Bytes() const {
  tivane::platform::sync::MutexLock lock(mu_);
  return {certificate_, key_};
}

bool CertEntry::Update(std::string certificate, std::string key) {
  tivane::platform::sync::MutexLock lock(mu_);
  if (certificate == certificate_ && key == key_) return false;
  certificate_ = std::move(certificate);
  key_ = std::move(key);
  return true;
}

std::vector<std::shared_ptr<const TLSCertificate>> ServedList::Snapshot() const {
  tivane::platform::sync::MutexLock lock(mu_);
  return certs_;
}

std::shared_ptr<const TLSCertificate> ServedList::At(size_t i) const {
  tivane::platform::sync::MutexLock lock(mu_);
  return i < certs_.size() ? certs_[i] : nullptr;
}

size_t ServedList::Append(std::shared_ptr<const TLSCertificate> c) {
  tivane::platform::sync::MutexLock lock(mu_);
  certs_.push_back(std::move(c));
  return certs_.size() - 1;
}

void ServedList::Replace(size_t i, std::shared_ptr<const TLSCertificate> c) {
  tivane::platform::sync::MutexLock lock(mu_);
  if (i < certs_.size()) certs_[i] = std::move(c);
}

ReloadTasks::~ReloadTasks() {
  for (std::jthread& t : threads_) t.request_stop();
}

void ReloadTasks::setupOcspTicker(std::shared_ptr<CertEntry> entry, Callback callback) {
  if (entry->config().one_time_loading()) return;
  threads_.emplace_back([this, entry = std::move(entry), callback = std::move(callback)](std::stop_token stop) {
    Run(stop, entry, callback);
  });
}

void ReloadTasks::Run(std::stop_token stop, std::shared_ptr<CertEntry> entry, Callback callback) {
  const Certificate& c = entry->config();
  const bool ocsp = c.ocsp_stapling() != 0;
  const common::clock::Duration interval =
      ocsp ? common::clock::Duration(std::chrono::seconds(c.ocsp_stapling())) : common::clock::Duration(kDefaultReload);
  while (!stop.stop_requested()) {
    bool reloaded = false;
    if (!c.certificate_path().empty() && !c.key_path().empty()) {
      auto certificate = ReadWith(services_, c.certificate_path());
      if (!certificate.ok()) {
        errors::LogErrorInner(Context(), certificate.err(), "failed to parse certificate");
        return;
      }
      auto key = ReadWith(services_, c.key_path());
      if (!key.ok()) {
        errors::LogErrorInner(Context(), key.err(), "failed to parse key");
        return;
      }
      reloaded = entry->Update(std::string(certificate->begin(), certificate->end()), std::string(key->begin(), key->end()));
    }
    callback(reloaded, ocsp);

    struct Waiter {
      // Not sync::Mutex: the clock's thread takes it, and the wait takes a stop token.
      tivane::platform::sync::ThreadMutex mu;
      std::condition_variable_any cv;
      bool fired GUARDED_BY(mu) = false;
    };
    auto w = std::make_shared<Waiter>();
    auto timer = services_.clock->AfterFunc(interval, [w] {
      tivane::platform::sync::ThreadMutexLock lock(w->mu);
      w->fired = true;
      w->cv.notify_all();
    });
    {
      tivane::platform::sync::ThreadMutexLock lock(w->mu);
      lock.Wait(w->cv, stop, [&]() REQUIRES(w->mu) { return w->fired; });
    }
    timer->Stop();
  }
}

std::shared_ptr<ServedList> BuildCertificates(const Config& c, ReloadTasks& tasks) {
  auto list = std::make_shared<ServedList>();
  for (const Certificate& cert : c.certificate()) {
    if (cert.usage() != Certificate::ENCIPHERMENT) continue;
    auto entry = MakeEntry(cert, tasks.services());
    std::shared_ptr<TLSCertificate> served = BuildServed(*entry);
    if (!served) continue;
    size_t place = list->Append(served);
    tasks.setupOcspTicker(entry, [services = tasks.services(), list, place, entry](bool reloaded, bool ocsp) {
      RefreshServed(services, *list, place, *entry, reloaded, ocsp);
    });
  }
  return list;
}

GetCertificateFunc getNewGetCertificateFunc(std::shared_ptr<ServedList> certs, bool rejectUnknownSni,
                                            std::shared_ptr<const void> keep) {
  return [certs = std::move(certs), rejectUnknownSni, keep = std::move(keep)](
             const ClientHelloInfo& hello) -> Result<std::shared_ptr<const TLSCertificate>> {
    auto list = certs->Snapshot();
    if (list.empty()) return error(errors::New("no certificates configured"));
    std::string sni = hello.ServerName;
    for (char& ch : sni) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!rejectUnknownSni && (list.size() == 1 || sni.empty())) return list.front();
    size_t dot = sni.find('.');
    std::string wildcard = "*" + (dot == std::string::npos ? std::string() : sni.substr(dot));
    for (const auto& cert : list) {
      if (!cert->Leaf) continue;
      std::string cn;
      std::vector<std::string> dns = LeafNames(cert->Leaf.get(), &cn);
      if (cn == sni || cn == wildcard) return cert;
      for (const std::string& name : dns) {
        if (name == sni || name == wildcard) return cert;
      }
    }
    if (!rejectUnknownSni) return list.front();
    return error(errors::New("no certificates configured"));
  };
}

std::vector<std::shared_ptr<CertEntry>> getCustomCA(const Config& c, ReloadTasks& tasks) {
  std::vector<std::shared_ptr<CertEntry>> out;
  for (const Certificate& cert : c.certificate()) {
    if (cert.usage() != Certificate::AUTHORITY_ISSUE) continue;
    out.push_back(MakeEntry(cert, tasks.services()));
    tasks.setupOcspTicker(out.back(), [](bool, bool) {});
  }
  return out;
}

bool isCertificateExpired(const TLSCertificate& cert, WallTime now) {
  std::shared_ptr<X509> leaf = cert.Leaf;
  if (!leaf && !cert.Certificate.empty()) leaf = ParseX509(cert.Certificate.front());
  if (!leaf) return false;
  return EndOf(leaf.get()) < now + kExpiryMargin;
}

Result<std::shared_ptr<TLSCertificate>> issueCertificate(const CertEntry& ca, const std::string& serverName,
                                                         common::clock::Clock& clk) {
  auto [ca_cert, ca_key] = ca.Bytes();
  auto parent = certgen::ParseCertificate(ca_cert, ca_key);
  if (!parent.ok()) return error(errors::New("failed to parse raw certificate")->Base(parent.err()));
  auto made = certgen::Generate(&*parent, {certgen::CommonName(serverName), certgen::DNSNames({serverName})}, clk);
  if (!made.ok()) return error(errors::New("failed to generate new certificate for ", serverName)->Base(made.err()));
  auto [cert_pem, key_pem] = made->ToPEM();
  if (ca.config().build_chain()) cert_pem = cert_pem + "\n" + ca_cert;
  return X509KeyPair(cert_pem, key_pem);
}

GetCertificateFunc getGetCertificateFunc(std::shared_ptr<IssuedCertificates> issued,
                                         std::vector<std::shared_ptr<CertEntry>> issuers, common::clock::Clock& clk,
                                         std::shared_ptr<const void> keep) {
  return [issued = std::move(issued), issuers = std::move(issuers), &clk, keep = std::move(keep)](
             const ClientHelloInfo& hello) -> Result<std::shared_ptr<const TLSCertificate>> {
    const std::string& name = hello.ServerName;
    std::shared_ptr<const TLSCertificate> found;
    {
      tivane::platform::sync::ReaderLock lock(issued->mu);
      auto it = issued->nameToCert.find(name);
      if (it != issued->nameToCert.end()) found = it->second;
    }
    if (found && !isCertificateExpired(*found, clk.WallNow())) return found;
    if (found) {
      tivane::platform::sync::WriterLock lock(issued->mu);
      std::vector<std::shared_ptr<const TLSCertificate>> kept;
      for (auto& c : issued->certs) {
        if (!isCertificateExpired(*c, clk.WallNow())) {
          kept.push_back(std::move(c));
        } else if (c->Leaf) {
          errors::LogInfo(Context(), "old certificate for ", name, " (expire on ", Rfc3339(EndOf(c->Leaf.get())),
                          ") discarded");
        }
      }
      issued->certs = std::move(kept);
    }

    std::shared_ptr<const TLSCertificate> made;
    for (const auto& ca : issuers) {
      auto got = issueCertificate(*ca, name, clk);
      if (!got.ok()) {
        errors::LogInfoInner(Context(), got.err(), "failed to issue new certificate for ", name);
        continue;
      }
      std::shared_ptr<TLSCertificate> cert = *got;
      if (cert->Leaf) {
        errors::LogInfo(Context(), "new certificate for ", name, " (expire on ", Rfc3339(EndOf(cert->Leaf.get())),
                        ") issued");
      } else {
        errors::LogInfo(Context(), "failed to parse new certificate for ", name);
      }
      made = cert;
      break;
    }
    if (!made) return error(errors::New("failed to create a new certificate for ", name));
    tivane::platform::sync::WriterLock lock(issued->mu);
    issued->certs.push_back(made);
    issued->nameToCert.clear();
    for (const auto& c : issued->certs) {
      if (!c->Leaf) continue;
      std::string cn;
      std::vector<std::string> dns = LeafNames(c->Leaf.get(), &cn);
      if (!cn.empty()) issued->nameToCert[cn] = c;
      for (const std::string& d : dns) issued->nameToCert[d] = c;
    }
    return made;
  };
}

GetCertificateFunc ServerCertificates(const Config& c, CertificateServices services) {
  auto tasks = std::make_shared<ReloadTasks>(std::move(services));
  auto issuers = getCustomCA(c, *tasks);
  if (!issuers.empty()) {
    common::clock::Clock& clk = *tasks->services().clock;
    return getGetCertificateFunc(std::make_shared<IssuedCertificates>(), std::move(issuers), clk, tasks);
  }
  auto list = BuildCertificates(c, *tasks);
  return getNewGetCertificateFunc(std::move(list), c.reject_unknown_sni(), tasks);
}

}  // namespace korrin::transport::internet::tls
